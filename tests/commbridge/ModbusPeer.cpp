/*
 * Gives the bridge tests a plain socket client and the byte builders for both sides of the bridge.
 * A request goes out in one send, and a reply comes back through two exact reads: six header
 * bytes, then as many bytes as that header announces. UserRequest puts its two 16-bit fields
 * before the data and leaves the framing to Request, while FileMessage and EndOfMarkMessage lay
 * out what the tests send through the fake marker. The socket is -1 once closed.
 */
#include "ModbusPeer.h"

#include <chrono>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "BridgeProcess.h"
#include "HostProtocol.h"

// Digits are paired after the spaces are dropped, so "000 1" and "0001" give the same two bytes. A
// last digit without a partner is ignored.
Bytes Hex(const std::string& text)
{
    Bytes bytes;
    std::string digits;
    for (char c : text)
        if (c != ' ')
            digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string ToHex(const Bytes& bytes)
{
    std::string text;
    char buf[4];
    for (unsigned char b : bytes) {
        snprintf(buf, sizeof(buf), "%02X ", b);
        text += buf;
    }
    return text;
}

CModbusPeer::CModbusPeer(const std::string& address, unsigned short port, const char* fromAddress, int iConnectMs)
    : m_hSocket(ConnectTo(address, port, fromAddress, iConnectMs))
{
}

CModbusPeer::~CModbusPeer() { Close(); }

void CModbusPeer::Close()
{
    if (m_hSocket >= 0)
        close(m_hSocket);
    // The -1 makes a second Close harmless: a test may close early and the destructor still runs.
    m_hSocket = -1;
}

bool CModbusPeer::Send(const Bytes& bytes)
{
    // MSG_NOSIGNAL turns a send to a departed bridge into false instead of a SIGPIPE that would
    // end the test program.
    return send(m_hSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool CModbusPeer::ReadExactly(unsigned char* p, size_t n, int iMillis)
{
    // One deadline covers all the pieces, so bytes trickling in do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iMillis);
    size_t got = 0;
    while (got < n) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        struct pollfd pfd = {m_hSocket, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, left) != 1)
            return false;
        const ssize_t r = recv(m_hSocket, p + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

Bytes CModbusPeer::Receive(int iMillis)
{
    Bytes frame(6);
    if (!ReadExactly(frame.data(), 6, iMillis))
        return {};
    // The length is high byte first and counts what follows the header: 00 05 makes a frame of 11
    // bytes.
    const size_t length = (frame[4] << 8) | frame[5];
    frame.resize(6 + length);
    if (!ReadExactly(frame.data() + 6, length, iMillis))
        return {};
    return frame;
}

bool CModbusPeer::Silent(int iMillis)
{
    struct pollfd pfd = {m_hSocket, POLLIN, 0};
    // A connection closed by the bridge is readable too, so it does not count as silence.
    return poll(&pfd, 1, iMillis) == 0;
}

bool CModbusPeer::Closed(int iMillis) { return PeerClosed(m_hSocket, iMillis); }

Bytes Request(uint16_t transaction, int function, const Bytes& data)
{
    // The 2 stands for the unit and function bytes: four data bytes give a length of 6.
    const size_t length = 2 + data.size();
    Bytes frame = {static_cast<unsigned char>(transaction >> 8), static_cast<unsigned char>(transaction), 0, 0,
                   static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length), 1,
                   static_cast<unsigned char>(function)};
    frame.insert(frame.end(), data.begin(), data.end());
    return frame;
}

Bytes UserRequest(uint16_t transaction, int function, uint16_t sub, uint16_t param, const Bytes& data)
{
    Bytes body = {static_cast<unsigned char>(sub >> 8), static_cast<unsigned char>(sub),
                  static_cast<unsigned char>(param >> 8), static_cast<unsigned char>(param)};
    body.insert(body.end(), data.begin(), data.end());
    return Request(transaction, function, body);
}

Bytes FileMessage(uint16_t subtype, uint32_t result, uint32_t info, const Bytes& data)
{
    Bytes m(FILE_HEADER_SIZE);
    EncodeFileHeader(m.data(), SFileHeader{subtype, 0, 0, static_cast<uint16_t>(data.size()), result, info});
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

Bytes EndOfMarkMessage(const uint32_t (&words)[6])
{
    Bytes m(SAEOM_RECORD_SIZE);
    PutU16(m.data(), SAEOM_MAGIC_NUM);
    PutU16(m.data() + 2, SAEOM_CODE_RECORD);
    for (int i = 0; i < 6; ++i)
        PutU32(m.data() + 4 + 4 * i, words[i]);
    return m;
}
