#include "NetworkMount.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>

#include "CommandRunner.h"
#include "Device.h"
#include "Log.h"
#include "SysPath.h"

namespace {

const char* const MOUNT_POINT = "/network";
const char* const LINK_STATE_PATH = "/proc/driver/talvex";
const char* const PASSWORD_MASK = "********";

const char* Text(const CString& s) { return s.m_pData ? s.m_pData : ""; }

}  // namespace

// The driver reports "none", "ethernet", "usb" or "both", each with its line feed.
BOOL IsEthernetLinkUp()
{
    int fd = DevOpen(LINK_STATE_PATH, O_RDONLY);
    if (fd < 0) {
        LogError("Could not open %s for link detection", LINK_STATE_PATH);
        return FALSE;
    }
    char state[11] = {};
    ssize_t n = DevRead(fd, state, sizeof(state) - 1);
    DevClose(fd);
    if (n <= 0)
        return FALSE;
    return strcmp(state, "ethernet\n") == 0 || strcmp(state, "both\n") == 0;
}

namespace {

// One shell word, whatever the text holds: settings come from the host.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// 0 on success, else an errno value.
int MountShare(const CNetworkMount& m)
{
    std::string source = std::string("//") + Text(m.m_strServer) + "/" + Text(m.m_strShare);
    if (IsDeskHead()) {
        // The desk head records the request; the password stays masked there.
        std::string line = "mount -t cifs";
        if (m.m_bReadOnly)
            line += " -r";
        line += " -o " + Quote(m.MountOptions(PASSWORD_MASK)) + " " + Quote(source) + " " + MOUNT_POINT;
        return RunCommand(line.c_str()) == 0 ? 0 : EIO;
    }
    std::string options = m.MountOptions(Text(m.m_strPassword));
    unsigned long flags = m.m_bReadOnly ? MS_RDONLY : 0;
    if (mount(source.c_str(), MapPath(MOUNT_POINT).c_str(), "cifs", flags, options.c_str()) != 0)
        return errno;
    return 0;
}

int ForceUnmount()
{
    if (IsDeskHead()) {
        std::string line = std::string("umount -f ") + MOUNT_POINT;
        return RunCommand(line.c_str()) == 0 ? 0 : EIO;
    }
    if (umount2(MapPath(MOUNT_POINT).c_str(), MNT_FORCE) != 0)
        return errno;
    return 0;
}

}  // namespace

CNetworkMount::CNetworkMount() : m_bMounted(0), m_bReadOnly(0) {}

std::string CNetworkMount::MountOptions(const char* pszPassword) const
{
    // In the option list a doubled comma is a comma of the password.
    std::string options = std::string("user=") + Text(m_strUser) + ",pass=";
    for (const char* p = pszPassword; *p; ++p)
        options += *p == ',' ? std::string(",,") : std::string(1, *p);
    if (m_strDomain.m_iLength > 0)
        options += std::string(",domain=") + Text(m_strDomain);
    return options;
}

bool CNetworkMount::HasPlainOptions() const
{
    // A ',' here would start an option of its own ("guest,uid=0").
    return !strchr(Text(m_strUser), ',') && !strchr(Text(m_strDomain), ',');
}

CNetworkMount::~CNetworkMount() { Unmount(); }

BOOL CNetworkMount::IsSameShare(const CString& domain, const CString& share, const CString& server,
                                const CString& user, const CString& password, int bReadOnly) const
{
    return domain == m_strDomain && share == m_strShare && server == m_strServer && user == m_strUser &&
           password == m_strPassword && (bReadOnly != 0) == (m_bReadOnly != 0);
}

void CNetworkMount::SetShare(const CString& domain, const CString& share, const CString& server,
                             const CString& user, const CString& password, int bReadOnly)
{
    m_strDomain = domain;
    m_strShare = share;
    m_strServer = server;
    m_strUser = user;
    m_strPassword = password;
    m_bReadOnly = bReadOnly ? 1 : 0;
}

BOOL CNetworkMount::Mount()
{
    if (!IsEthernetLinkUp() || m_strShare.m_iLength == 0 || m_strServer.m_iLength == 0 || m_strUser.m_iLength == 0)
        return 0;
    if (m_bMounted && !Unmount())
        return 0;
    // Refused like a failed mount: the share that was mounted is gone.
    if (!HasPlainOptions()) {
        LogError("mount refused on %s: the share's user or domain holds a ','", MOUNT_POINT);
        return 0;
    }
    // One echo first: the server may need waking before the mount's own timeout.
    std::string ping = "ping -c 1 " + Quote(Text(m_strServer));
    RunCommand(ping.c_str());
    int err = MountShare(*this);
    if (err != 0)
        LogError("mount failed on %s, errno:%d", MOUNT_POINT, err);
    m_bMounted = err == 0 ? 1 : 0;
    return m_bMounted;
}

BOOL CNetworkMount::Unmount()
{
    if (!m_bMounted)
        return TRUE;
    std::string lazy = std::string("umount -l ") + MOUNT_POINT;
    RunCommand(lazy.c_str());
    int err = ForceUnmount();
    if (err != 0 && err != EINVAL) {
        LogError("umount failed on %s, errno:%d", MOUNT_POINT, err);
        return FALSE;
    }
    m_bMounted = 0;
    return TRUE;
}
