/*
 * Plays the host's side of the two TCP channels. Outgoing messages are scrambled and written
 * whole; incoming bytes gather, still scrambled, in one buffer per channel until HeadMessageLength
 * says that a message is complete. Scrambling is an XOR that starts afresh with each message, so
 * decoding must begin at a message's first byte. A descriptor of -1 marks a closed link, on which
 * sending and waiting for bytes fail. The free functions build and read the little-endian fields.
 */
#include "HostClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include "HostProtocol.h"
#include "WaitUntil.h"

namespace {

int ConnectPort(const std::string& address, int port, const std::string& source, int receiveBuffer = 0,
                int segment = 0, int sendBuffer = 0)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // The sizes are set before connect because the handshake settles the window scale and the
    // segment size from them.
    if (receiveBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (sendBuffer > 0)
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    if (segment > 0)
        setsockopt(s, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
    // The source port stays 0, so the system picks one and only the address is fixed.
    if (!source.empty()) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
            close(s);
            return -1;
        }
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(s);
        return -1;
    }
    // Every message leaves in one write, so holding back its last segment
    // until the head acknowledges the one before only adds the head's
    // delayed acknowledgement (about 40 ms) to a download's last chunk.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return s;
}

// Word by word with the channel mask, the last word padded.
Bytes Unscramble(const Bytes& b, size_t length)
{
    // length must not exceed b.size(). The mask's lowest byte falls on the first byte of each
    // word: with a length of 6, the second word uses just the two low mask bytes.
    Bytes out(b.begin(), b.begin() + static_cast<long>(length));
    for (size_t i = 0; i < length; i += 4)
        for (size_t k = 0; k < 4 && i + k < length; ++k)
            out[i + k] ^= static_cast<uint8_t>(CHANNEL_SCRAMBLE_MASK >> (8 * k));
    return out;
}

}  // namespace

void AppendU16(Bytes* p, uint32_t v)
{
    p->push_back(static_cast<uint8_t>(v));
    p->push_back(static_cast<uint8_t>(v >> 8));
}

void AppendU32(Bytes* p, uint32_t v)
{
    // Low half first: 0x12345678 becomes 78 56 34 12.
    AppendU16(p, v & 0xFFFF);
    AppendU16(p, v >> 16);
}

void AppendF32(Bytes* p, float v)
{
    uint32_t bits;
    // Copies the bit pattern, not the number: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
    memcpy(&bits, &v, 4);
    AppendU32(p, bits);
}

// There is no range check: the caller must make sure that at + 1 lies inside b.
uint32_t ReadU16(const Bytes& b, size_t at) { return b[at] | (static_cast<uint32_t>(b[at + 1]) << 8); }

uint32_t ReadU32(const Bytes& b, size_t at) { return ReadU16(b, at) | (ReadU16(b, at + 2) << 16); }

CHostClient::~CHostClient() { Close(); }

bool CHostClient::Connect(const std::string& address, int timeoutMs)
{
    // The channels are opened one after the other, each with the full time, so this can take twice
    // timeoutMs. If the urgent one fails, the main one stays open.
    return ConnectMain(address, timeoutMs) && ConnectUrgent(address, timeoutMs);
}

bool CHostClient::ConnectMain(const std::string& address, int timeoutMs)
{
    return WaitUntil(
        [&] {
            // A link that is already open is kept; to connect anew, close it first.
            if (m_iMain < 0)
                m_iMain = ConnectPort(address, 35937, m_strSource, m_iMainReceiveBuffer, m_iMainSegment,
                                     m_iMainSendBuffer);
            return m_iMain >= 0;
        },
        std::chrono::milliseconds(timeoutMs));
}

bool CHostClient::ConnectUrgent(const std::string& address, int timeoutMs)
{
    return WaitUntil(
        [&] {
            if (m_iUrgent < 0)
                m_iUrgent = ConnectPort(address, 3473, m_strSource, m_iUrgentReceiveBuffer);
            return m_iUrgent >= 0;
        },
        std::chrono::milliseconds(timeoutMs));
}

void CHostClient::Close()
{
    for (int* fd : {&m_iMain, &m_iUrgent}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    // What the old links brought is no answer to a request of the next ones.
    m_MainIn.clear();
    m_UrgentIn.clear();
}

void CHostClient::CloseMain()
{
    if (m_iMain >= 0)
        close(m_iMain);
    m_iMain = -1;
    m_MainIn.clear();
}

void CHostClient::ShutSending()
{
    for (int fd : {m_iMain, m_iUrgent})
        if (fd >= 0)
            shutdown(fd, SHUT_WR);
}

void CHostClient::CloseUrgent()
{
    if (m_iUrgent >= 0)
        close(m_iUrgent);
    m_iUrgent = -1;
}

Bytes CHostClient::Scrambled(const Bytes& message)
{
    // The same XOR both ways.
    return Unscramble(message, message.size());
}

size_t CHostClient::HeadMessageLength(const Bytes& h)
{
    // The longest look into the header is the 32-bit size at offset 8, which ends at byte 12.
    if (h.size() < 12)
        return 0;
    switch (ReadU16(h, 0)) {
    case 0x3473: {
        const uint32_t code = ReadU16(h, 2);
        // Code 35 carries data behind its 12-byte header, with the size in the second word: 100
        // there makes a message of 112 bytes.
        if (code == 35)
            return 12 + ReadU32(h, 8);
        return code == 66 ? 124 : code == 67 ? 28 : 12;
    }
    case 0x3474: return 32;
    // This length field is taken as the whole message, header included, unlike the next two, which
    // count only what follows the header.
    case 0x3268: return ReadU16(h, 6);
    case 0x3453: return 20 + ReadU16(h, 10);
    case 0x5647: return 12 + ReadU16(h, 10);
    // The top bit of the second field chooses between the long and the short form.
    case 0x8463: return (ReadU16(h, 2) & 0x8000) ? 68 : 20;
    case 0xCB8C: return 12;
    case 0x8378: return 8;
    default: return 8;
    }
}

int CHostClient::Unread(int fd)
{
    int n = 0;
    // Counts what waits in the socket; bytes already moved to the pending buffer by a receive are
    // not in it. A closed link gives 0.
    return fd >= 0 && ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
}

bool CHostClient::Send(int fd, const Bytes& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part, so the loop goes on from there. MSG_NOSIGNAL turns a link
        // closed by the head into an error instead of a SIGPIPE that would end the test program.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

size_t CHostClient::SendUrgentNow(const Bytes& bytes)
{
    const ssize_t n = m_iUrgent >= 0 ? send(m_iUrgent, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
    // A full buffer, an error and a closed link all give 0.
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool CHostClient::Receive(int fd, Bytes* pPending, Bytes* pMessage, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The buffer is looked at before any wait, so a message that came along with an earlier
        // one is returned even with a time of 0. From 12 bytes on the length rules apply; with 8
        // to 11, only the 0x8378 message can be complete, and waiting for more could hold it back
        // until the time-out.
        if (pPending->size() >= 12) {
            Bytes header = Unscramble(*pPending, 12);
            size_t length = HeadMessageLength(header);
            if (length > 0 && pPending->size() >= length) {
                *pMessage = Unscramble(*pPending, length);
                // Only this message leaves the buffer; what follows it belongs to the next call.
                pPending->erase(pPending->begin(), pPending->begin() + static_cast<long>(length));
                return true;
            }
        } else if (pPending->size() >= 8 && ReadU16(Unscramble(*pPending, 8), 0) == 0x8378) {
            *pMessage = Unscramble(*pPending, 8);
            pPending->erase(pPending->begin(), pPending->begin() + 8);
            return true;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The time left is worked out anew in each round, so a message that trickles in cannot
        // stretch the wait.
        if (left <= 0 || fd < 0)
            return false;
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            return false;
        uint8_t chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        // The head's close and an error look like a time-out to the caller; an incomplete message
        // stays in the buffer.
        if (n <= 0)
            return false;
        pPending->insert(pPending->end(), chunk, chunk + n);
    }
}

bool CHostClient::ReceiveListing(Bytes* pListing, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The mask runs on across the records, whose sizes need not be multiples of four, so the
        // listing is decoded from its start in every round rather than record by record.
        const Bytes plain = Unscramble(m_MainIn, m_MainIn.size());
        size_t at = 0;
        while (at + 20 <= plain.size()) {
            const size_t length = ReadU16(plain, at + 10);
            // A record is 20 bytes and its data. With 30 bytes of data in the first and none in
            // the second, the walk goes from 0 to 50 and the listing is 70 bytes long.
            if (length == 0) {
                pListing->assign(plain.begin(), plain.begin() + static_cast<long>(at + 20));
                m_MainIn.erase(m_MainIn.begin(), m_MainIn.begin() + static_cast<long>(at + 20));
                return true;
            }
            at += 20 + length;
        }
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || m_iMain < 0)
            return false;
        pollfd pfd = {m_iMain, POLLIN, 0};
        if (poll(&pfd, 1, left) <= 0)
            return false;
        uint8_t chunk[4096];
        ssize_t n = recv(m_iMain, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        m_MainIn.insert(m_MainIn.end(), chunk, chunk + n);
    }
}

void CHostClient::Reset()
{
    // Lingering for zero seconds makes close drop unsent data and send a reset, so it must be set
    // before Close.
    linger hard = {1, 0};
    for (int fd : {m_iMain, m_iUrgent})
        if (fd >= 0)
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    Close();
}

bool CHostClient::ReceiveUrgentReply(Bytes* pMessage, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Skipped status frames use up the same time, so a steady stream of them cannot keep the
        // call waiting past its deadline.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0 || !ReceiveUrgent(pMessage, left))
            return false;
        // Code 25 under this magic number is the status frame; anything else is the reply.
        if (!(ReadU16(*pMessage, 0) == 0x3473 && ReadU16(*pMessage, 2) == 25))
            return true;
    }
}

Bytes DataMessage(uint16_t code, uint32_t word1, uint32_t word2)
{
    Bytes m;
    AppendU16(&m, DATA_MAGIC_NUM);
    AppendU16(&m, code);
    AppendU32(&m, word1);
    AppendU32(&m, word2);
    return m;
}

Bytes SetParam(const std::string& name, const std::string& value)
{
    // Both NULs count in the size: the name "ab" with the value "1" gives 5 bytes behind the
    // 12-byte header.
    const std::string texts = name + std::string(1, '\0') + value + std::string(1, '\0');
    Bytes m = DataMessage(DATA_CODE_SET_SYSTEM_PARAM, 0, static_cast<uint32_t>(texts.size()));
    m.insert(m.end(), texts.begin(), texts.end());
    return m;
}

Bytes TestMarkChunk(uint16_t chunk, uint16_t last, uint32_t total, const std::string& bytes)
{
    Bytes m;
    AppendU16(&m, ENTITY_MAGIC_NUM);
    AppendU16(&m, ENTITY_TESTMARK_CHUNK);
    // The size covers the two words that follow as well as the chunk's bytes.
    AppendU32(&m, static_cast<uint32_t>(bytes.size() + 8));
    // The last chunk's number fills the upper half and this chunk's the lower: chunk 1 with last 3
    // gives 0x00030001.
    AppendU32(&m, static_cast<uint32_t>(last) << 16 | chunk);
    AppendU32(&m, total);
    m.insert(m.end(), bytes.begin(), bytes.end());
    return m;
}

bool CHostClient::ReceiveMainUntilClosed(Bytes* pRaw, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    *pRaw = m_MainIn;
    // Bytes that earlier receives left over come first in the result, and are taken out so that no
    // later call sees them again.
    m_MainIn.clear();
    while (m_iMain >= 0) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        pollfd pfd = {m_iMain, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) <= 0)
            return false;
        uint8_t chunk[4096];
        ssize_t n = recv(m_iMain, chunk, sizeof(chunk), 0);
        // An orderly close and a failed read, such as after a reset, both count as the end.
        if (n <= 0)
            return true;
        pRaw->insert(pRaw->end(), chunk, chunk + n);
    }
    // Reached only when the main link was not open at the start.
    return false;
}
