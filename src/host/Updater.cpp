// The updater's stages: receiving the package, unpacking, commit and cancel,
// and the programs it runs.
#include "Updater.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CommandRunner.h"
#include "Device.h"
#include "FpgaCodes.h"
#include "HostProtocol.h"
#include "Log.h"
#include "MountSeam.h"
#include "ProgramFlags.h"
#include "Scrambler.h"
#include "SysPath.h"
#include "general.h"

namespace {

// Unpack hands the script the name and the folder separately, so its arguments must change
// together with this path.
const char* const PACKAGE_PATH = "/tmp/Update.tar.gz";
const char* const UPDATE_KEY_PATH = "/home/update.pub";
const long JFFS2_MAGIC = 0x72B6;
const long EXT2_MAGIC = 0xEF53;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The two words carry the state: Unpack sends 0, 1 while the script runs and 0, 0 on failure;
// Commit sends 1, 0 when installed and 0, 0 when not. Without a callback nothing is sent.
void Reply(HostSendCallback callback, int subtype, uint32_t word1, uint32_t word2)
{
    if (!callback)
        return;
    unsigned char reply[UPDATE_HEADER_SIZE];
    EncodeUpdateHeader(reply, SUpdateHeader{static_cast<uint16_t>(subtype), word1, word2});
    callback(reply, UPDATE_HEADER_SIZE, 0, 0);
}

void LogNotice(const std::string& text) { LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "%s\n", text.c_str()); }

// A path whose device number differs from the root's has a file system of its own mounted there.
// That answer goes to pbOther; the return value only tells whether lstat worked.
bool OnOtherDevice(const char* path, const struct stat& root, bool* pbOther)
{
    struct stat st;
    if (SysLstat(path, &st) != 0) {
        LogError("lstat failed, errno:%d", errno);
        return false;
    }
    *pbOther = st.st_dev != root.st_dev;
    return true;
}

bool ForceUnmount(const char* path)
{
    if (SysUmount2(path, MNT_FORCE) == 0)
        return true;
    LogError("umount failed on %s, errno:%d", path, errno);
    return false;
}

bool MountAt(const char* source, const char* target, const char* fstype)
{
    if (SysMount(source, target, fstype, 0, nullptr) == 0)
        return true;
    LogError("mount failed on %s, errno:%d", target, errno);
    return false;
}

}  // namespace

CUpdater::SScript MakeScript(const std::string& program, std::initializer_list<std::string> args,
                             const std::string& start, const std::string& error)
{
    CUpdater::SScript script;
    script.strProgram = program;
    for (const std::string& a : args) {
        // A fourth argument is logged and dropped, and the record is still returned with the first
        // three.
        if (script.nArgs == CUpdater::SCRIPT_ARGS) {
            LogError("Trying to pass too many args to script!");
            break;
        }
        script.astrArgs[script.nArgs++] = a;
    }
    script.strStart = start;
    script.strError = error;
    return script;
}

void RebootSystem()
{
    if (g_bHeadReadyOutput)
        SetHeadReadyOutput(fdXil, 0);
    const char* const argv[] = {"/sbin/reboot", nullptr};
    RunProgram(argv);
}

CUpdater::CUpdater()
    : m_nPackageSize(0), m_hPackage(-1), m_bTmpRemounted(0), m_bMntMounted(0), m_bUnpacked(0), m_bInstallFailed(0)
{
}

CUpdater::~CUpdater()
{
    if (m_hPackage >= 0)
        close(m_hPackage);
}

// Readies /tmp for the package and mounts the flash root on /mnt, depending on what / runs from.
// On JFFS2, /tmp becomes a fresh ramfs; on ext2 it is left as it is. Platform 0 mounts nothing and
// succeeds. After a failure the mounts already made stay, and their flags let Unmount undo them.
BOOL CUpdater::PrepareFileSystems()
{
    // Only what was really mounted here is unmounted at a cancel.
    m_bTmpRemounted = 0;
    if (g_Platform == 0)
        return TRUE;
    long magic = SysStatfsMagic("/");
    if (magic < 0)
        return FALSE;
    struct stat root;
    if (SysLstat("/", &root) != 0) {
        LogError("lstat failed, errno:%d", errno);
        return FALSE;
    }
    bool other = false;
    if (magic == JFFS2_MAGIC) {
        LogStdout("running on a jffs2 Flash!\n");
        if (!OnOtherDevice("/tmp", root, &other))
            return FALSE;
        if (other) {
            LogNotice("unmounting /tmp");
            if (!ForceUnmount("/tmp"))
                return FALSE;
            Pause(50);
        }
        if (!MountAt("none", "/tmp", "ramfs"))
            return FALSE;
        // Set at once, so that Unmount can still release /tmp if a later step on /mnt fails.
        m_bTmpRemounted = 1;
        Pause(50);
        if (!OnOtherDevice("/mnt", root, &other))
            return FALSE;
        if (other) {
            LogNotice("unmounting /mnt");
            if (!ForceUnmount("/mnt"))
                return FALSE;
            Pause(50);
        }
    } else if (magic == EXT2_MAGIC) {
        LogStdout("running on an ext2fs RamDrive!\n");
        if (!OnOtherDevice("/mnt", root, &other))
            return FALSE;
        if (other && !ForceUnmount("/mnt"))
            return FALSE;
    } else {
        LogError("Dont know what we are running on SUPER_MAGIC:0x%lx!", magic);
        return FALSE;
    }
    if (!MountAt("/dev/mtdblock2", "/mnt", "jffs2"))
        return FALSE;
    m_bMntMounted = 1;
    return TRUE;
}

BOOL CUpdater::Begin(int)
{
    // Cleared first, so an earlier unpack cannot be committed once a new package has begun.
    m_bUnpacked = 0;
    // Comes before the package is created: a ramfs mounted on /tmp afterwards would hide the file.
    if (!PrepareFileSystems())
        return FALSE;
    if (m_hPackage >= 0)
        close(m_hPackage);
    // A new file of our own: whatever was planted at the name, a link
    // included, goes first and is never written through.
    if (SysUnlink(PACKAGE_PATH) != 0 && errno != ENOENT)
        LogError("Could not remove %s, errno:%d", PACKAGE_PATH, errno);
    // O_EXCL refuses a name that still exists, so a failed removal above ends here as a failed
    // create.
    m_hPackage = open(MapPath(PACKAGE_PATH).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0770);
    if (m_hPackage < 0) {
        LogError("Could not create %s, errno:%d", PACKAGE_PATH, errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CUpdater::Write(unsigned char* pData, int length)
{
    if (m_hPackage < 0 || length < 0)
        return FALSE;
    // Works on the caller's buffer itself: afterwards pData holds the bytes that go to the file,
    // not those received.
    ScrambleBuffer(pData, ScrambleWordsOf(static_cast<uint32_t>(length)));
    int done = 0;
    // write may take fewer bytes than asked: of 1000 bytes with 600 taken, the next round writes
    // 400 from offset 600. On failure the part already written stays in the file.
    while (done < length) {
        ssize_t n = write(m_hPackage, pData + done, static_cast<size_t>(length - done));
        if (n <= 0)
            return FALSE;
        done += static_cast<int>(n);
    }
    return TRUE;
}

// Closes the package and measures it by seeking to its end. With no package open, as on a second
// call, the size is 0; a failed seek gives 0 too.
int CUpdater::End()
{
    if (m_hPackage < 0)
        return m_nPackageSize = 0;
    off_t size = lseek(m_hPackage, 0, SEEK_END);
    close(m_hPackage);
    m_hPackage = -1;
    m_nPackageSize = size > 0 ? static_cast<int>(size) : 0;
    return m_nPackageSize;
}

// Only PACKAGE_REFUSED stops the update; an unchecked package goes on with a notice. Call it once
// for a received package: the check cuts the trailer off, so with a key file present a second
// check would refuse the same file.
BOOL CUpdater::CheckSignature()
{
    EPackageCheck check = VerifyUpdatePackage(PACKAGE_PATH, UPDATE_KEY_PATH);
    if (check == PACKAGE_REFUSED) {
        LogError("Update signature check failed");
        return FALSE;
    }
    if (check == PACKAGE_UNCHECKED)
        LogNotice("Update not verified: no key configured");
    return TRUE;
}

BOOL CUpdater::Unpack(HostSendCallback callback)
{
    // Both pid and status stay -1 when the check refuses the package or the script does not start,
    // so these cases share the failure reply below.
    int pid = -1;
    if (CheckSignature()) {
        SScript script = MakeScript("/home/updateScripts/unpack", {"Update.tar.gz", "/tmp"}, "Starting Unpack",
                                    "Problem with execv() in update unpack, errno");
        pid = SpawnChild(script);
    }
    int status = -1;
    if (pid >= 0) {
        using Clock = std::chrono::steady_clock;
        Clock::time_point last = Clock::now();
        // Polls about every 100 ms instead of blocking, so that the host hears roughly twice a
        // second that the unpack is still running. The steady clock keeps that interval free of
        // changes to the system time.
        while (!WaitProgram(pid, true, &status)) {
            if (Clock::now() - last >= std::chrono::milliseconds(500)) {
                Reply(callback, UPDATE_SUBTYPE_DATA, 0, 1);
                last = Clock::now();
            }
            Pause(100);
        }
    }
    if (status != 0) {
        Reply(callback, UPDATE_SUBTYPE_DATA, 0, 0);
        LogError("Update Unpack failed.");
        return FALSE;
    }
    LogNotice("Update Unpack appears successful.");
    // Opens the way for Commit. No reply is sent on success; the caller learns it from the return
    // value.
    m_bUnpacked = 1;
    return TRUE;
}

// Only a package that was verified and unpacked is installed; a confirmation
// of anything else cancels the update and the package goes.
void CUpdater::Commit(HostSendCallback callback)
{
    if (!m_bUnpacked) {
        LogError("Update confirmed without a verified unpack, update cancelled");
        if (SysUnlink(PACKAGE_PATH) != 0 && errno != ENOENT)
            LogError("DeleteFile of %s failed", PACKAGE_PATH);
        Unmount(callback);
        return;
    }
    // One unpack allows one commit. m_bInstallFailed starts clean because it is to describe this
    // installation alone.
    m_bUnpacked = 0;
    m_bInstallFailed = 0;
    DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_COMMIT_RUNNING);
    // The tree is compared and applied before the commit script runs. If this fails, the script is
    // skipped, but the head still reboots.
    if (!BuildDirTree("/tmp", "/mnt")) {
        LogError("BuildDirTree failed.");
        Reply(callback, UPDATE_SUBTYPE_INSTALLED, 0, 0);
        RebootSystem();
        return;
    }
    // The rest of the package is committed all the same: the head keeps a
    // whole old program or library for the one that could not be copied.
    BOOL ok = CommitChild();
    DevIoctl(fdXil, FPGA_HW_PHASE, HW_PHASE_COMMIT_DONE);
    if (ok && m_bInstallFailed)
        LogError("Update incomplete: a program, a library or the kernel was not installed");
    // A failed script and a file that was not installed give the host the same answer; only the
    // log tells them apart.
    if (!ok || m_bInstallFailed) {
        Reply(callback, UPDATE_SUBTYPE_INSTALLED, 0, 0);
    } else {
        LogNotice("Commit appears successful");
        Reply(callback, UPDATE_SUBTYPE_INSTALLED, 1, 0);
        // Leaves the reply a second to go out before the reboot ends the link.
        Pause(1000);
    }
    RebootSystem();
}

BOOL CUpdater::CommitChild()
{
    SScript script = MakeScript("/home/updateScripts/commit", {"/tmp", "/mnt"}, "Committing update",
                                "Problem with execv() in update commit, errno");
    int pid = SpawnChild(script);
    // Stays -1 when the script could not be started, so that counts as a failed commit.
    int status = -1;
    if (pid >= 0)
        WaitProgram(pid, false, &status);
    if (status != 0)
        LogError("Failed update on commit stage, status:0x%x", static_cast<unsigned>(status));
    return status == 0;
}

void CUpdater::Unmount(HostSendCallback)
{
    // The trees are about to go, so a later Commit must not find the package marked as unpacked.
    m_bUnpacked = 0;
    // Each flag is cleared only when its unmount worked, so another call tries again what failed.
    // A file system not mounted here is left alone.
    if (m_bTmpRemounted && SysUmount2("/tmp", MNT_FORCE) == 0)
        m_bTmpRemounted = 0;
    if (m_bMntMounted && SysUmount2("/mnt", MNT_FORCE) == 0)
        m_bMntMounted = 0;
}

int CUpdater::SpawnChild(const SScript& script)
{
    if (!script.strStart.empty())
        LogNotice(script.strStart);
    std::vector<const char*> argv;
    // The list holds pointers into the script's own strings, so the record must stay unchanged
    // until StartProgram returns.
    argv.push_back(script.strProgram.c_str());
    for (int i = 0; i < script.nArgs; ++i)
        argv.push_back(script.astrArgs[i].c_str());
    // StartProgram gets no count; the null entry marks the end of the list.
    argv.push_back(nullptr);
    int pid = StartProgram(argv.data());
    if (pid < 0)
        LogError("%s:%d", script.strError.c_str(), errno);
    return pid;
}

// A program that could not be started leaves status at -1 and gives FALSE, just as a non-zero exit
// does. The exit status is not logged here.
BOOL CUpdater::RunScriptChild(const SScript& script)
{
    int pid = SpawnChild(script);
    int status = -1;
    if (pid >= 0)
        WaitProgram(pid, false, &status);
    return status == 0;
}
