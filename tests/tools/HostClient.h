// A host of our own for tests: connects to a running talvexmarker's main and
// urgent ports over loopback, sends messages scrambled as the host
// application does, and reads the head's messages back unscrambled, framed
// by their own length rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

class CHostClient {
public:
    CHostClient() = default;
    ~CHostClient();

    // The address the client's sockets bind before connecting (IP
    // security tests); empty: the system picks.
    void SetSourceAddress(const std::string& address) { m_strSource = address; }
    // The main channel's receive buffer, set before connecting (a host that
    // takes its bytes slowly); 0: the system's.
    void SetMainReceiveBuffer(int bytes) { m_iMainReceiveBuffer = bytes; }
    // The same for the urgent channel.
    void SetUrgentReceiveBuffer(int bytes) { m_iUrgentReceiveBuffer = bytes; }
    // The main channel's send buffer, set before connecting: how much of a
    // stream the host's own system holds once the head reads no more; 0:
    // the system's, which grows to megabytes on loopback.
    void SetMainSendBuffer(int bytes) { m_iMainSendBuffer = bytes; }
    // The main channel's segment size (TCP_MAXSEG), set before connecting:
    // an Ethernet-sized segment instead of loopback's own; 0: the system's.
    void SetMainSegmentSize(int bytes) { m_iMainSegment = bytes; }
    // Bytes the main channel has received and the test not yet read.
    int MainUnread() const { return Unread(m_iMain); }
    // Both channels; retries until the program listens or the time is up.
    bool Connect(const std::string& address, int timeoutMs);
    // The main channel only, as a host that never opens the urgent one.
    bool ConnectMain(const std::string& address, int timeoutMs);
    // The urgent channel alone.
    bool ConnectUrgent(const std::string& address, int timeoutMs);
    void Close();
    // Leaves the urgent link only: a host that keeps just its main link.
    void CloseUrgent();
    // Leaves the main link only.
    void CloseMain();
    // Shuts the sending side of both links and reads on: a host that has
    // left but still takes what the head sends it.
    void ShutSending();

    bool SendMain(const Bytes& message) { return Send(m_iMain, Scrambled(message)); }
    bool SendUrgent(const Bytes& message) { return Send(m_iUrgent, Scrambled(message)); }
    // Already scrambled bytes, e.g. part of a message.
    bool SendMainRaw(const Bytes& bytes) { return Send(m_iMain, bytes); }
    bool SendUrgentRaw(const Bytes& bytes) { return Send(m_iUrgent, bytes); }
    // As much of the scrambled bytes as the urgent channel takes now,
    // without waiting for room: the count taken (a host that floods).
    size_t SendUrgentNow(const Bytes& bytes);
    // Closes with a reset instead of an orderly end.
    void Reset();

    // The next whole message of the channel; false on time-out.
    bool ReceiveMain(Bytes* pMessage, int timeoutMs) { return Receive(m_iMain, &m_MainIn, pMessage, timeoutMs); }
    bool ReceiveUrgent(Bytes* pMessage, int timeoutMs) { return Receive(m_iUrgent, &m_UrgentIn, pMessage, timeoutMs); }
    // A directory reply of the main channel: its entries form one message
    // (scrambled as one), up to and with the record without a path.
    bool ReceiveListing(Bytes* pListing, int timeoutMs);
    // The next urgent message that is not a status frame.
    bool ReceiveUrgentReply(Bytes* pMessage, int timeoutMs);
    // Every byte the main channel still brings, as sent (scrambled), up to
    // the head's close; false when it is still open after the time.
    bool ReceiveMainUntilClosed(Bytes* pRaw, int timeoutMs);

    static Bytes Scrambled(const Bytes& message);
    // Bytes of a message the head sends: 0 while the header is incomplete.
    static size_t HeadMessageLength(const Bytes& unscrambledHeader);

private:
    CHostClient(const CHostClient&) = delete;
    CHostClient& operator=(const CHostClient&) = delete;
    bool Send(int fd, const Bytes& bytes);
    static int Unread(int fd);
    bool Receive(int fd, Bytes* pPending, Bytes* pMessage, int timeoutMs);

    std::string m_strSource;
    int m_iMainReceiveBuffer = 0;
    int m_iUrgentReceiveBuffer = 0;
    int m_iMainSegment = 0;
    int m_iMainSendBuffer = 0;
    int m_iMain = -1;
    int m_iUrgent = -1;
    Bytes m_MainIn;
    Bytes m_UrgentIn;
};

// Little-endian message building.
void AppendU16(Bytes* p, uint32_t v);
void AppendU32(Bytes* p, uint32_t v);
void AppendF32(Bytes* p, float v);
uint32_t ReadU16(const Bytes& b, size_t at);
uint32_t ReadU32(const Bytes& b, size_t at);

// A 12-byte DATA message: its code and two words.
Bytes DataMessage(uint16_t code, uint32_t word1, uint32_t word2);
// Code 36: a setting's key and its text, each ended by a NUL.
Bytes SetParam(const std::string& name, const std::string& value);
// One ENTITY_TESTMARK_CHUNK message of a test-mark download.
Bytes TestMarkChunk(uint16_t chunk, uint16_t last, uint32_t total, const std::string& bytes);
