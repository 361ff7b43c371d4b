// Drives the configuration store from outside: TALVEX_ROOT names the root.
//   sys_params_probe set KEY VALUE   change one value and save at once
//   sys_params_probe get KEY         print the value as text
#include <cstdio>
#include <cstring>

#include "CString.h"
#include "SysParams.h"

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "set") == 0) {
        CSysParams* store = GetSysParams();
        if (store->SetValueFromText(argv[2], CString(argv[3])) != 1)
            return 2;
        return store->Save() > 0 ? 0 : 3;
    }
    if (argc == 3 && strcmp(argv[1], "get") == 0) {
        CString text;
        if (GetSysParams()->GetValueAsText(argv[2], text) != SYSPARAM_OK)
            return 2;
        printf("%s\n", text.m_pData ? text.m_pData : "");
        return 0;
    }
    fprintf(stderr, "usage: %s set KEY VALUE | get KEY\n", argv[0]);
    return 1;
}
