/*
 * Gathers property records in a shared array as their constructors run, then moves them into a
 * hash map keyed by name. FillPropertyMap copies each name and id into g_PropertyMap and deletes
 * the record, so every record has to be created with new. Lookups then work on the map's own
 * copies of the names.
 */
#include "CProperty.h"

#include <cstdlib>
#include <cstring>

#include "PlatformAssert.h"
#include "general.h"

CProperty** CProperty::m_pInstances = nullptr;
int CProperty::m_iInstances = 0;

CPropertyMap g_PropertyMap;

CProperty::CProperty(const char* name, int id) : m_iID(id), m_pszName(name)
{
    // The first constructor to run allocates the array, as the order of static initialisation
    // across source files is not fixed.
    if (!m_pInstances)
        m_pInstances = static_cast<CProperty**>(calloc(PROPERTY_MAX, sizeof(CProperty*)));
    PLATFORM_ASSERT(m_pInstances && m_iInstances < 1024, "src/general");
    m_pInstances[m_iInstances++] = this;
}

void CPropertyMap::Resize(int buckets)
{
    // An entry's bucket depends on the bucket count, so Set hashes each one again and recounts
    // from zero.
    std::vector<std::vector<SEntry>> old;
    old.swap(m_Buckets);
    m_Buckets.resize(buckets > 0 ? buckets : 1);
    m_iCount = 0;
    for (const auto& bucket : old)
        for (const SEntry& e : bucket)
            Set(e.strName.c_str(), e.iID);
}

const std::vector<CPropertyMap::SEntry>* CPropertyMap::Bucket(const char* name) const
{
    if (m_Buckets.empty())
        return nullptr;
    unsigned crc = CalcCRC32(0, name, static_cast<int>(strlen(name)));
    return &m_Buckets[crc % m_Buckets.size()];
}

void CPropertyMap::Set(const char* name, int id)
{
    if (m_Buckets.empty())
        Resize(PROPERTY_MAX);
    auto* bucket = const_cast<std::vector<SEntry>*>(Bucket(name));
    for (SEntry& e : *bucket) {
        if (e.strName == name) {
            e.iID = id;
            return;
        }
    }
    bucket->push_back(SEntry{name, id});
    ++m_iCount;
}

int CPropertyMap::Lookup(const char* name, int* pID) const
{
    if (!name)
        return 0;
    const auto* bucket = Bucket(name);
    if (!bucket)
        return 0;
    for (const SEntry& e : *bucket) {
        if (e.strName == name) {
            *pID = e.iID;
            return 1;
        }
    }
    return 0;
}

void FillPropertyMap()
{
    g_PropertyMap.Resize(PROPERTY_MAX);
    for (int i = 0; i < CProperty::m_iInstances; ++i) {
        CProperty* p = CProperty::m_pInstances[i];
        if (!p)
            continue;
        g_PropertyMap.Set(p->m_pszName, p->m_iID);
        delete p;
        // The cleared slot makes a further call skip this record.
        CProperty::m_pInstances[i] = nullptr;
    }
}
