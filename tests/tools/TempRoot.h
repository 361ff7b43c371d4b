// A fresh desk-head root for one test: TALVEX_ROOT points at a new temporary
// folder for the test's lifetime, and the folder is removed afterwards.
// It starts with the folders every head has: /home, /etc, /tmp, /var/run, /var/log.
#pragma once

#include <gtest/gtest.h>
#include <string>

class CTempRoot {
public:
    CTempRoot();
    ~CTempRoot();

    const std::string& Path() const { return m_strPath; }
    // Where a system path ("/home/x") lives below the root.
    std::string HostPath(const std::string& sysPath) const { return m_strPath + sysPath; }
    std::string SimFile(const std::string& name) const { return m_strPath + "/sim/" + name; }

    void WriteFile(const std::string& sysPath, const std::string& content) const;
    std::string ReadFile(const std::string& sysPath) const;
    bool Exists(const std::string& sysPath) const;
    void MakeDir(const std::string& sysPath) const;
    // Temporaries of files being replaced (".~tmp...") lying in a folder.
    int CountTemporaries(const std::string& sysFolder) const;

private:
    CTempRoot(const CTempRoot&) = delete;
    CTempRoot& operator=(const CTempRoot&) = delete;
    std::string m_strPath;
};

class CTempRootTest : public ::testing::Test {
protected:
    CTempRoot m_Root;
};

// Reads a whole host file; empty when it cannot be read.
std::string ReadHostFile(const std::string& hostPath);
// How often `what` stands in `text`.
size_t CountOf(const std::string& text, const std::string& what);
