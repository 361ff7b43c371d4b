// The configuration store's built-in knowledge: the type of every key the
// program uses, and the text that stands in for a missing or broken file.
#pragma once

struct SSysParamType {
    const char* pszName;
    int iType;
};

extern const SSysParamType g_SysParamTypes[];
extern const int g_nSysParamTypes;

extern const char g_szDefaultSysParams[];
extern const int g_nDefaultSysParamsLength;
