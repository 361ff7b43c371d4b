#include "NetworkMount.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>

#include "CommandRunner.h"
#include "Device.h"
#include "Log.h"
#include "MountSeam.h"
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

// "(null)" is what an unset setting reads back as: no value.
const char* Setting(const CString& s)
{
    const char* text = Text(s);
    return strcmp(text, "(null)") == 0 ? "" : text;
}

// "Jobs\2024" -> "/Jobs/2024".
std::string SharePath(const CString& share)
{
    std::string path = Text(share);
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty() || path[0] != '/')
        path.insert(0, 1, '/');
    return path;
}

// 0 on success, else an errno value. The desk head records the call with
// the password masked.
int MountShare(const CNetworkMount& m, const std::string& source)
{
    std::string options = m.MountOptions(Setting(m.m_strPassword));
    std::string shown = m.MountOptions(PASSWORD_MASK);
    unsigned long flags = m.m_bReadOnly ? MS_RDONLY : 0;
    if (SysMount(source.c_str(), MOUNT_POINT, "cifs", flags, options.c_str(), shown.c_str()) != 0)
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
    if (*Setting(m_strDomain))
        options += std::string(",domain=") + Setting(m_strDomain);
    return options;
}

bool CNetworkMount::HasPlainOptions() const
{
    // A ',' here would start an option of its own ("guest,uid=0").
    return !strchr(Text(m_strUser), ',') && !strchr(Setting(m_strDomain), ',');
}

// Only a mounted share needs the link test (and its message when the driver
// file is missing).
CNetworkMount::~CNetworkMount()
{
    if (m_bMounted)
        Unmount();
}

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
        return FALSE;
    if (m_bMounted && !Unmount())
        return FALSE;
    // Refused like a failed mount: the share that was mounted is gone.
    if (!HasPlainOptions()) {
        LogError("mount refused on %s: the share's user or domain holds a ','", MOUNT_POINT);
        m_bMounted = 0;
        return FALSE;
    }
    std::string source = "//" + std::string(Text(m_strServer)) + SharePath(m_strShare);
    if (!Ping(Text(m_strServer))) {
        m_bMounted = 0;
        return FALSE;
    }
    int err = MountShare(*this, source);
    if (err != 0) {
        LogError("mount failed on %s, errno:%d", source.c_str(), err);
        errno = err;
        perror("Network Share Mount");
    }
    m_bMounted = err == 0 ? 1 : 0;
    return m_bMounted;
}

BOOL CNetworkMount::Unmount()
{
    if (!IsEthernetLinkUp())
        return FALSE;
    if (!m_bMounted)
        return TRUE;
    RunCommand("umount -l /network");
    errno = 0;
    if (SysUmount2(MOUNT_POINT, MNT_FORCE) != 0 && errno != EINVAL) {
        int err = errno;
        perror("CNetworkMount::Unmount ");
        LogError("umount failed on %s, errno:%d", MOUNT_POINT, err);
        return FALSE;
    }
    m_bMounted = 0;
    return TRUE;
}
