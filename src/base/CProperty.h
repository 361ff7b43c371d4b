// Registration of property names with numeric ids. Each source file that
// defines properties registers them in its static initialisation; main moves
// them into g_PropertyMap before anything else runs.
#pragma once

#include <string>
#include <vector>

class CProperty {
public:
    CProperty(const char* name, int id);

    int m_iID;
    const char* m_pszName;

    static CProperty** m_pInstances;
    static int m_iInstances;
};

enum { PROPERTY_MAX = 1024 };

// Hash map from property name to id, bucketed by CalcCRC32 of the name.
class CPropertyMap {
public:
    void Resize(int buckets);
    // Creates the entry when absent, then sets its id.
    void Set(const char* name, int id);
    // FALSE when the name is unknown.
    int Lookup(const char* name, int* pID) const;
    int GetCount() const { return m_iCount; }

private:
    struct SEntry {
        std::string strName;
        int iID;
    };
    const std::vector<SEntry>* Bucket(const char* name) const;

    std::vector<std::vector<SEntry>> m_Buckets;
    int m_iCount = 0;
};

extern CPropertyMap g_PropertyMap;

// Start-up: sizes the map, enters every registered record and deletes the
// records (the array and its count are left as they are).
void FillPropertyMap();
