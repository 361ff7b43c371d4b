// The firmware updater: receives the package into /tmp/Update.tar.gz, checks
// its signature, unpacks it with the unpack script, compares the unpacked
// tree with the root file system on /mnt and applies what differs; after the
// commit the head always reboots.
#pragma once

#include <initializer_list>
#include <string>
#include <sys/stat.h>

#include "Types.h"

class CUpdater {
public:
    enum { SCRIPT_ARGS = 3 };

    // One external program and what is logged about it. Paths are kept
    // whole, whatever their length.
    struct SScript {
        int nArgs = 0;
        std::string strProgram;
        std::string astrArgs[SCRIPT_ARGS];
        std::string strStart;
        std::string strError;
    };

    CUpdater();
    ~CUpdater();

    BOOL Begin(int expectedSize);
    BOOL Write(unsigned char* pData, int length);
    int End();
    BOOL Unpack(HostSendCallback callback);
    void Commit(HostSendCallback callback);
    void Unmount(HostSendCallback callback);

    BOOL PrepareFileSystems();
    BOOL BuildDirTree(const std::string& source, const std::string& destination);
    BOOL UpdateSpecialFile(const char* name, const std::string& source, const std::string& destination, int type);
    BOOL FilesEqual(const std::string& a, const std::string& b);
    BOOL LinksEqual(const std::string& a, const std::string& b);
    BOOL DevicesEqual(const std::string& source, const std::string& destination, struct stat* pSource);
    // The index of the library pair the file replaces, or -1.
    int UpdateLibrary(const char* name, const std::string& source, const std::string& destination);
    BOOL ReplaceLibrary(int pair, const char* name, const std::string& source, const std::string& destination);
    BOOL UpdateExecutable(const char* program, const char* name, const std::string& source,
                          const std::string& destination);
    BOOL CopyUpdateFile(const char* name, const std::string& source, const std::string& destination);
    BOOL CopyKernel(const std::string& path);
    BOOL DeleteFile(const std::string& path);
    // Starts the record's program in a child: its id, 0 when only recorded, -1 on failure.
    int SpawnChild(const SScript& script);
    // Runs the record's program and waits: TRUE when it ended with status 0.
    BOOL RunScriptChild(const SScript& script);
    BOOL CommitChild();

    int m_nPackageSize;
    int m_hPackage;
    int m_bTmpRemounted;
    // /mnt holds the root file system that PrepareFileSystems mounted.
    int m_bMntMounted;
    // The package passed its check and unpacked: only then may Commit install.
    int m_bUnpacked;
    // A program, executable, library or kernel of the package that the walk
    // could not put in place: the update is then not answered as installed.
    int m_bInstallFailed;

private:
    CUpdater(const CUpdater&) = delete;
    CUpdater& operator=(const CUpdater&) = delete;
    BOOL CheckSignature();
    BOOL CopyFile(const std::string& from, const std::string& to, const char* pszError);
    BOOL MoveFile(const std::string& from, const std::string& to);
    enum EInstall { INSTALL_DONE, INSTALL_COPY_FAILED, INSTALL_MOVE_FAILED };
    EInstall InstallFile(const std::string& from, const std::string& to, const char* pszCopyError);
    // fsync of a file (O_RDONLY) or a folder (O_RDONLY | O_DIRECTORY).
    static void FlushPath(const std::string& path, int flags);
    // Puts the link back on the library's name when it points elsewhere.
    static bool LinkOnName(const std::string& dir, const char* link, const char* name);
};

// A script record; at most three arguments are kept.
CUpdater::SScript MakeScript(const std::string& program, std::initializer_list<std::string> args,
                             const std::string& start, const std::string& error);

// Switches the head-ready output off and runs /sbin/reboot, waiting for it.
void RebootSystem();

// The package check: the package at path (mapped) may carry a trailer of the
// 64-byte Ed25519 signature and "TVXSIG01". With the key file present the
// signature must verify; the package is then cut to the signed bytes.
enum EPackageCheck { PACKAGE_VERIFIED, PACKAGE_UNCHECKED, PACKAGE_REFUSED };
EPackageCheck VerifyUpdatePackage(const char* pszPackage, const char* pszKeyFile);
