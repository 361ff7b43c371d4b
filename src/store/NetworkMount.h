// The CIFS network share that the configuration names, mounted on /network.
// The share's password reaches only the kernel: it is never logged and never
// put on a command line.
#pragma once

#include <string>

#include "CString.h"
#include "Types.h"

class CNetworkMount {
public:
    CNetworkMount();
    ~CNetworkMount();

    // TRUE when all six equal the stored settings, so no remount is needed.
    BOOL IsSameShare(const CString& domain, const CString& share, const CString& server,
                     const CString& user, const CString& password, int bReadOnly) const;
    void SetShare(const CString& domain, const CString& share, const CString& server,
                  const CString& user, const CString& password, int bReadOnly);
    // The mounted flag: 1 when //server/share is mounted on /network.
    BOOL Mount();
    BOOL Unmount();
    // One ICMP echo of 192 bytes and its reply, waited for at most 1 s.
    // The desk head echoes only loopback addresses for real; any other
    // server is recorded as "ping <server>" and counts as answered.
    BOOL Ping(const char* pszServer);
    // The CIFS option list with the given password text, escaped as the
    // option syntax wants it.
    std::string MountOptions(const char* pszPassword) const;

    int m_bMounted;
    int m_bReadOnly;
    CString m_strShare;
    CString m_strServer;
    CString m_strUser;
    CString m_strPassword;
    CString m_strDomain;

private:
    CNetworkMount(const CNetworkMount&) = delete;
    CNetworkMount& operator=(const CNetworkMount&) = delete;
    bool HasPlainOptions() const;
};

// TRUE while the link-state file reports the Ethernet link up.
BOOL IsEthernetLinkUp();
