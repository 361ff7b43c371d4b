// A raw Modbus TCP peer for the bridge tests: whole frames over a socket,
// and the marking program's answers as it writes them.
#pragma once

#include <cstdint>
#include <string>

#include "FakeMarker.h"
#include "WaitUntil.h"

// The bytes of a hex text such as "0001 0000 0003 01 81 01" (spaces ignored).
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

class CModbusPeer {
public:
    // fromAddress: the local address to connect from (any when null);
    // iConnectMs: how long the connect is tried again while refused.
    CModbusPeer(const std::string& address, unsigned short port = 502, const char* fromAddress = nullptr,
                int iConnectMs = kWaitMs);
    ~CModbusPeer();
    bool Connected() const { return m_hSocket >= 0; }
    bool Send(const Bytes& bytes);
    // One whole frame (MBAP length rule) within iMillis; empty when none.
    Bytes Receive(int iMillis = kWaitMs);
    // Whether nothing at all arrives within iMillis.
    bool Silent(int iMillis);
    bool Closed(int iMillis);
    void Close();

private:
    bool ReadExactly(unsigned char* p, size_t n, int iMillis);
    int m_hSocket;
};

// A request: transaction, unit 1, function and data; the length is filled in.
Bytes Request(uint16_t transaction, int function, const Bytes& data);
// A user-function request: sub-command, parameter and data.
Bytes UserRequest(uint16_t transaction, int function, uint16_t sub, uint16_t param, const Bytes& data);

// The marking program's answers.
Bytes FileMessage(uint16_t subtype, uint32_t result, uint32_t info, const Bytes& data = {});
Bytes EndOfMarkMessage(const uint32_t (&words)[6]);
