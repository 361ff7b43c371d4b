/*
 * Makes a CProperty record for each entry of a name table and looks ids up in g_PropertyMap, null
 * names as empty.
 */
#include "PropertyIds.h"

#include "CProperty.h"
#include "CString.h"

int RegisterPropertyNames(const SPropertyName* pTable, int count)
{
    for (int i = 0; i < count; ++i)
        new CProperty(pTable[i].pszName, pTable[i].iID);  // FillPropertyMap deletes the records
    return count;
}

int LookupPropertyId(const CString& name, int* pID)
{
    return g_PropertyMap.Lookup(name.m_pData ? name.m_pData : "", pID);
}
