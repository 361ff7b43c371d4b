// The comparison of the unpacked tree with the installed system: identical
// entries leave /tmp, special programs and devices get their own handling,
// everything else stays for the commit script.
#include "Updater.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "CommandRunner.h"
#include "Log.h"
#include "MountSeam.h"
#include "ProgramFlags.h"
#include "ProgramStartup.h"
#include "SysPath.h"

namespace {

// COMPARE_BLOCK is how much of each file one compare step reads; LINK_TEXT is the link text buffer
// with its terminating zero.
enum { COMPARE_BLOCK = 4096, LINK_TEXT = 100 };

std::string Join(const std::string& dir, const char* name) { return dir + "/" + name; }

void LogNotice(const std::string& text) { LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s\n", text.c_str()); }

std::string Format(const char* fmt, const std::string& a)
{
    // The text is cut at 599 characters, so a long path shortens the message and cannot overrun
    // the buffer. The format must hold exactly one %s.
    char text[600];
    snprintf(text, sizeof(text), fmt, a.c_str());
    return text;
}

// The pid in /var/run/<program>.pid, 0 when there is none.
int ReadPid(const char* program)
{
    std::string path = MapPath(std::string("/var/run/") + program + ".pid");
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return 0;
    // At most 100 bytes are read into 101, which leaves room for the terminator at text[n]. An
    // empty or non-numeric file gives 0, the same as a missing one.
    char text[101] = {};
    size_t n = fread(text, 1, 100, f);
    fclose(f);
    text[n] = '\0';
    return atoi(text);
}

// "/home/boa" gives "/home", "/boa" gives "/" and a bare "boa" gives ".", so the result can be
// opened as a directory in each case.
std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Some file systems leave d_type unset, so the type then comes from the inode. A link is not
// followed and stays DT_LNK; an entry that cannot be examined stays DT_UNKNOWN, which ends the
// walk of its folder in BuildDirTree.
int EntryType(const std::string& path, const dirent* entry)
{
    if (entry->d_type != DT_UNKNOWN)
        return entry->d_type;
    struct stat st;
    if (SysLstat(path.c_str(), &st) != 0)
        return DT_UNKNOWN;
    return IFTODT(st.st_mode);
}

}  // namespace

// A failed flush leaves what the copy wrote; the rename still decides.
void CUpdater::FlushPath(const std::string& path, int flags)
{
    int fd = open(MapPath(path).c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    fsync(fd);
    close(fd);
}

// A failure is only logged here. The callers in the tree walk go on, and the entry then stays in
// the unpacked tree.
BOOL CUpdater::DeleteFile(const std::string& path)
{
    if (SysUnlink(path.c_str()) == 0)
        return TRUE;
    LogError("DeleteFile of %s failed", path.c_str());
    return FALSE;
}

// A file that cannot be opened counts as different, so a new file without an installed counterpart
// is kept. Lengths are compared first, which spares reading the contents of files of unequal size.
BOOL CUpdater::FilesEqual(const std::string& a, const std::string& b)
{
    int fa = open(MapPath(a).c_str(), O_RDONLY | O_CLOEXEC);
    int fb = fa >= 0 ? open(MapPath(b).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    bool equal = fa >= 0 && fb >= 0 && lseek(fa, 0, SEEK_END) == lseek(fb, 0, SEEK_END);
    if (equal) {
        lseek(fa, 0, SEEK_SET);
        lseek(fb, 0, SEEK_SET);
    }
    // Both blocks are static and shared by all calls, so two comparisons must not run at the same
    // time.
    static char blockA[COMPARE_BLOCK];
    static char blockB[COMPARE_BLOCK];
    while (equal) {
        ssize_t na = read(fa, blockA, sizeof(blockA));
        ssize_t nb = read(fb, blockB, sizeof(blockB));
        // A read error or unequal counts end in "different", the answer that keeps the unpacked
        // file. Two zero counts mean both files ended without a difference.
        if (na != nb || na < 0)
            equal = false;
        else if (na == 0)
            break;
        else
            equal = memcmp(blockA, blockB, static_cast<size_t>(na)) == 0;
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return equal;
}

BOOL CUpdater::LinksEqual(const std::string& a, const std::string& b)
{
    char ta[LINK_TEXT] = {};
    char tb[LINK_TEXT] = {};
    ssize_t na = readlink(MapPath(a).c_str(), ta, sizeof(ta) - 1);
    ssize_t nb = readlink(MapPath(b).c_str(), tb, sizeof(tb) - 1);
    return na >= 0 && nb >= 0 && strcmp(ta, tb) == 0;
}

// Fills *pSource also when the answer is FALSE, because BuildDirTree creates the missing node from
// its mode and device number.
BOOL CUpdater::DevicesEqual(const std::string& source, const std::string& destination, struct stat* pSource)
{
    struct stat dst;
    // Zeroed first, so that a source that cannot be examined leaves mode 0, which the caller takes
    // as "create nothing".
    memset(pSource, 0, sizeof(*pSource));
    if (SysLstat(source.c_str(), pSource) != 0 || SysLstat(destination.c_str(), &dst) != 0)
        return FALSE;
    // The kind must match as well as the number: block 8:0 and character 8:0 are different
    // devices.
    bool sameKind = (S_ISBLK(pSource->st_mode) && S_ISBLK(dst.st_mode)) ||
                    (S_ISCHR(pSource->st_mode) && S_ISCHR(dst.st_mode));
    return sameKind && pSource->st_rdev == dst.st_rdev;
}

// Pass a null pszError to keep a failure silent, as UpdateExecutable does when it logs the failure
// itself.
BOOL CUpdater::CopyFile(const std::string& from, const std::string& to, const char* pszError)
{
    const char* const argv[] = {"/bin/cp", from.c_str(), to.c_str(), nullptr};
    int status = RunProgram(argv);
    if (status != 0 && pszError)
        LogError("%s:%d", pszError, status);
    return status == 0;
}

BOOL CUpdater::MoveFile(const std::string& from, const std::string& to)
{
    const char* const argv[] = {"/bin/mv", from.c_str(), to.c_str(), nullptr};
    return RunProgram(argv) == 0;
}

// A name that gets run is never left half written: the copy goes to
// "<to>.NEW", is flushed and then renamed onto the name, so a copy stopped
// half-way leaves the old file. The name keeps the mode it has; a new name
// takes the source's, as the copy gives it.
CUpdater::EInstall CUpdater::InstallFile(const std::string& from, const std::string& to, const char* pszCopyError)
{
    // The temporary name lies in the target's own folder, so the final move is normally a rename
    // within one file system and not a second copy.
    const std::string temp = to + ".NEW";
    // A leftover of a stopped run has to go first: cp onto an existing file would keep that file's
    // mode instead of giving the source's.
    SysUnlink(temp.c_str());
    if (!CopyFile(from, temp, pszCopyError)) {
        SysUnlink(temp.c_str());
        return INSTALL_COPY_FAILED;
    }
    struct stat old;
    // The mask drops the file type and keeps the permission and set-id bits: 0100755 becomes 0755.
    if (SysStat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode))
        SysChmod(temp.c_str(), old.st_mode & 07777);
    // The data must reach the disk before the rename does, or a power cut could leave the name
    // pointing at an incomplete file.
    FlushPath(temp, O_RDONLY);
    if (!MoveFile(temp, to)) {
        SysUnlink(temp.c_str());
        return INSTALL_MOVE_FAILED;
    }
    // The rename is a change to the folder, so the folder is flushed too.
    FlushPath(FolderOf(to), O_RDONLY | O_DIRECTORY);
    return INSTALL_DONE;
}

// The new program is put beside the installed one as "<name>.update"; the installed file itself is
// left as it is. The outcome is logged either way.
BOOL CUpdater::CopyUpdateFile(const char* name, const std::string& source, const std::string& destination)
{
    std::string from = Join(source, name);
    std::string error = Format("Problem with execv() in copying %s, errno", from);
    BOOL ok = InstallFile(from, Join(destination, name) + ".update", error.c_str()) == INSTALL_DONE;
    LogNotice(Format(ok ? "Copy of %s appears successful." : "Copy of %s failed.", from));
    return ok;
}

BOOL CUpdater::CopyKernel(const std::string& path)
{
    BOOL ok = RunScriptChild(MakeScript("/home/updateScripts/kernelcopy", {path}, "",
                                        "Problem with execv() in kernel copy, errno"));
    LogNotice(Format(ok ? "Copy of kernel from %s appears successful." : "Copy of kernel from %s failed.", path));
    return ok;
}

BOOL CUpdater::UpdateExecutable(const char* program, const char* name, const std::string& source,
                                const std::string& destination)
{
    std::string from = Join(source, name);
    std::string to = Join(destination, name);
    // Only the program itself is stopped: a stale pid file may name another process.
    int pid = ReadPid(program);
    // Pids up to 1 are never signalled: kill() takes 0 and negative values as process groups, and
    // 1 is init.
    if (pid > 1 && !IsProcessNamed(pid, program)) {
        LogError("/var/run/%s.pid names no %s process: %d", program, program, pid);
        pid = 0;
    }
    if (pid > 1) {
        // Success means only that the signal was sent, not that the process has ended. The install
        // need not wait for that: the rename replaces the name, while a running process keeps its
        // old file. SIGKILL is tried a second later only if SIGTERM could not be sent.
        bool delivered = kill(pid, SIGTERM) == 0;
        if (!delivered) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            delivered = kill(pid, SIGKILL) == 0;
        }
        if (delivered) {
            LogNotice(Format("Updating %s", program));
            const std::string error = Format("Problem with execv() in updating %s, errno", program);
            BOOL ok = InstallFile(from, to, error.c_str()) == INSTALL_DONE;
            LogNotice(Format(ok ? "Updating %s appears successful." : "Updating %s failed.", program));
            return ok;
        }
        // The install below is still tried, as it is when no process was found.
        LogError("Could not terminate %s, pid:%d", program, pid);
    }
    switch (InstallFile(from, to, nullptr)) {
    case INSTALL_COPY_FAILED:
        LogError("Could not copy executable %s to %s", from.c_str(), (to + ".NEW").c_str());
        return FALSE;
    case INSTALL_MOVE_FAILED:
        LogError("Could not move executable %s to %s", (to + ".NEW").c_str(), to.c_str());
        return FALSE;
    case INSTALL_DONE:
        break;
    }
    return TRUE;
}

// TRUE tells BuildDirTree that the entry is dealt with; FALSE leaves it to the handling by type.
// The name alone decides, at any depth of the tree.
BOOL CUpdater::UpdateSpecialFile(const char* name, const std::string& source, const std::string& destination,
                                 int type)
{
    // "." and ".." count as handled, otherwise the walk would descend into them without end. Other
    // directories are walked even if they bear a special name.
    if (type == DT_DIR)
        return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
    const std::string from = Join(source, name);
    const std::string to = Join(destination, name);
    BOOL installed = TRUE;
    if (strcmp(name, "talvexmarker") == 0 || strcmp(name, "korvanecommserver") == 0) {
        if (!FilesEqual(from, to))
            installed = CopyUpdateFile(name, source, destination);
    } else if (strcmp(name, "uImage") == 0) {
        // On other platforms the kernel is not copied, yet it still leaves the tree below and
        // counts as no failure.
        if (g_Platform == 1 || g_Platform == 2)
            installed = CopyKernel(from);
    } else if (strcmp(name, "busybox") == 0 || strcmp(name, "boa") == 0 || strcmp(name, "commit") == 0) {
        if (!FilesEqual(from, to))
            installed = UpdateExecutable(name, name, source, destination);
    } else if (strcmp(name, "testmark.dat") != 0) {
        // testmark.dat passes this test and is deleted below without being installed.
        return FALSE;
    }
    // Handled even when it failed, so the program never goes to the commit
    // script: the failure goes only into the commit's answer.
    if (!installed)
        m_bInstallFailed = 1;
    DeleteFile(from);
    return TRUE;
}

// Walks one folder and calls itself for subfolders. Folders themselves are not removed, even when
// nothing is left in them.
BOOL CUpdater::BuildDirTree(const std::string& source, const std::string& destination)
{
    DIR* dir = SysOpendir(source.c_str());
    if (!dir) {
        LogError("Problem with BuildDirTree, could not open %s dir", source.c_str());
        return FALSE;
    }
    BOOL result = TRUE;
    while (result) {
        dirent* entry = readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        const std::string from = Join(source, name);
        const std::string to = Join(destination, name);
        const int type = EntryType(from, entry);
        if (UpdateSpecialFile(name, source, destination, type))
            continue;
        struct stat st;
        switch (type) {
        // The subfolder's result is not used: an unreadable one is logged and the walk of this
        // folder continues.
        case DT_DIR: BuildDirTree(from, to); break;
        case DT_REG:
            if (FilesEqual(from, to)) {
                DeleteFile(from);
            } else {
                // A file that differs stays in the tree unless UpdateLibrary returns 0 or more,
                // which hands it to ReplaceLibrary.
                int pair = UpdateLibrary(name, source, destination);
                if (pair >= 0 && !ReplaceLibrary(pair, name, source, destination))
                    m_bInstallFailed = 1;
            }
            break;
        case DT_LNK:
            if (LinksEqual(from, to))
                DeleteFile(from);
            break;
        case DT_CHR:
        case DT_BLK:
            // DevicesEqual has filled st by now. A node is created only from a source that could
            // be examined and has a device number.
            if (!DevicesEqual(from, to, &st) && st.st_mode != 0 && st.st_rdev != 0) {
                LogError("Creating device file %s", to.c_str());
                if (SysMknod(to.c_str(), st.st_mode, st.st_rdev) != 0)
                    LogError("Could not create device file, errno:%d", errno);
            }
            DeleteFile(from);
            break;
        // Sockets, FIFOs and unknown types end the walk of this folder, so its remaining entries
        // stay uncompared.
        default:
            LogStdout("skipping type %d of %s\n", type, from.c_str());
            result = FALSE;
            break;
        }
    }
    closedir(dir);
    return result;
}
