// The share server's reachability test: one ICMP echo request and its reply.
#include "NetworkMount.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "CommandRunner.h"
#include "Log.h"
#include "SysPath.h"

namespace {

enum { ECHO_BYTES = 192, ICMP_ECHO_REPLY = 0, ICMP_ECHO_REQUEST = 8, WAIT_MS = 1000 };

// The one's complement sum of big-endian 16-bit words. The caller must leave the checksum field
// zero while summing and store the result high byte first.
uint16_t InternetChecksum(const unsigned char* p, int n)
{
    uint32_t sum = 0;
    for (int i = 0; i + 1 < n; i += 2)
        sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n & 1)
        sum += static_cast<uint32_t>(p[n - 1] << 8);
    // Carries go back into the low 16 bits. One fold can carry again, hence the loop: 0x1FFFF
    // gives 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

bool IsLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

// Only our own reply counts: an echo reply from that address, identifier
// and sequence 0 as sent.
bool IsOurReply(const unsigned char* p, ssize_t n, const sockaddr_in& from, const in_addr& to)
{
    if (n < 20 || from.sin_addr.s_addr != to.s_addr)
        return false;
    // A raw IPv4 socket delivers the IP header too, and its length field counts 4-byte words: 0x45
    // gives 20, so the ICMP part starts at byte 20.
    int ipLength = (p[0] & 0x0F) * 4;
    if (n < ipLength + 8)
        return false;
    const unsigned char* icmp = p + ipLength;
    return icmp[0] == ICMP_ECHO_REPLY && icmp[4] == 0 && icmp[5] == 0 && icmp[6] == 0 && icmp[7] == 0;
}

// The raw socket also receives ICMP messages meant for others, so whatever does not match is
// skipped. The deadline is fixed once, so such traffic cannot extend the wait.
bool WaitForReply(int fd, const in_addr& to)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(WAIT_MS);
    // Room for the longest IP header, 60 bytes, before the 192 echoed ones.
    unsigned char packet[ECHO_BYTES + 64];
    for (;;) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            return false;
        pollfd pfd = {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the time left decides.
        if (poll(&pfd, 1, left) <= 0)
            continue;
        sockaddr_in from = {};
        socklen_t fromLength = sizeof(from);
        ssize_t n = recvfrom(fd, packet, sizeof(packet), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n > 0 && IsOurReply(packet, n, from, to))
            return true;
    }
}

// IPv4 only, which is what makes the sockaddr_in cast valid. The name is for the log line; both
// outputs stay untouched on failure.
bool Resolve(const char* pszServer, in_addr* pAddress, std::string* pName)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(pszServer, nullptr, &hints, &result) != 0 || !result)
        return false;
    *pAddress = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
    *pName = result->ai_canonname ? result->ai_canonname : pszServer;
    freeaddrinfo(result);
    return true;
}

}  // namespace

BOOL CNetworkMount::Ping(const char* pszServer)
{
    if (!pszServer || !*pszServer)
        return FALSE;
    in_addr address = {};
    bool bNumeric = inet_aton(pszServer, &address) != 0;
    // A host name, even localhost, is not numeric and so is recorded here, not echoed.
    if (IsDeskHead() && !(bNumeric && IsLoopback(address))) {
        std::string line = std::string("ping ") + pszServer;
        RecordCommand(line.c_str());
        return TRUE;
    }
    protoent* proto = getprotobyname("icmp");
    // 1 is ICMP's protocol number, for a system without a protocols database.
    int fd = socket(AF_INET, SOCK_RAW, proto ? proto->p_proto : 1);
    if (fd < 0) {
        LogStdout(errno == EPERM ? "Permission Denied\n" : "Cannot create raw socket\n");
        return FALSE;
    }
    // Non-blocking, so that recvfrom cannot outlast the deadline should poll's packet be gone.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string name = pszServer;
    // The lookup comes before the reply wait and is not bounded by WAIT_MS.
    if (!bNumeric && !Resolve(pszServer, &address, &name)) {
        close(fd);
        return FALSE;
    }
    unsigned char echo[ECHO_BYTES] = {};
    echo[0] = ICMP_ECHO_REQUEST;
    // Only the type byte is set so far, so the sum is 0x0800 and the checksum 0xF7FF.
    uint16_t sum = InternetChecksum(echo, ECHO_BYTES);
    echo[2] = static_cast<unsigned char>(sum >> 8);
    echo[3] = static_cast<unsigned char>(sum);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    ssize_t sent = sendto(fd, echo, ECHO_BYTES, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    if (sent != ECHO_BYTES) {
        LogStdout("packet send failure\n");
        close(fd);
        return FALSE;
    }
    bool answered = WaitForReply(fd, address);
    close(fd);
    if (!answered)
        LogStdout("No response from %s\n", name.c_str());
    return answered ? TRUE : FALSE;
}
