#include "TestMarkReceiver.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "HostProtocol.h"
#include "Log.h"
#include "SysPath.h"

namespace {

const char* const TEMPORARY_PATH = "/home/testmark.tmp";
const char* const TESTMARK_PATH = "/home/testmark.dat";

}  // namespace

CTestMarkReceiver::CTestMarkReceiver()
    : m_pCallback(nullptr), m_nReceived(0), m_hFile(-1), m_pChunkBuffer(new unsigned char[CHUNK_BUFFER_BYTES]),
      m_pWritePos(nullptr), m_bCollecting(false), m_bOverflow(false)
{
    m_pWritePos = m_pChunkBuffer;
}

CTestMarkReceiver::~CTestMarkReceiver()
{
    if (m_hFile != -1)
        close(m_hFile);
    delete[] m_pChunkBuffer;
}

void CTestMarkReceiver::ReceiveChunk(HostSendCallback callback, const unsigned char* payload, int dataSize)
{
    m_pCallback = callback;
    if (dataSize < ENTITY_TESTMARK_HEAD)
        return;
    const uint32_t chunkWord = GetU32(payload);
    const int chunk = static_cast<int>(chunkWord & 0xFFFF);
    const int last = static_cast<int>(chunkWord >> 16);
    const int total = static_cast<int>(GetU32(payload + 4));
    if (chunk == 1) {
        m_pWritePos = m_pChunkBuffer;
        m_nReceived = 0;
        memset(m_pChunkBuffer, 0, CHUNK_BUFFER_BYTES);
        m_bCollecting = true;
        m_bOverflow = false;
    }
    // Bytes without their chunk 1 belong to no test mark.
    if (!m_bCollecting)
        return;
    const int n = dataSize - ENTITY_TESTMARK_HEAD;
    if (n > CHUNK_BUFFER_BYTES - m_nReceived) {
        m_bOverflow = true;
    } else if (!m_bOverflow) {
        memcpy(m_pWritePos, payload + ENTITY_TESTMARK_HEAD, static_cast<size_t>(n));
        m_pWritePos += n;
        m_nReceived += n;
    }
    if (chunk != last)
        return;
    m_bCollecting = false;
    SendResult(Install(total));
}

bool CTestMarkReceiver::Install(int total)
{
    if (m_bOverflow) {
        LogError("TestMark larger than %d bytes, not installed", CHUNK_BUFFER_BYTES);
        return false;
    }
    if (m_nReceived != total)
        LogError("TestMark size received: %d, expected: %d", m_nReceived, total);
    if (!WriteTemporary() || m_nReceived != total)
        return false;
    // The old test mark stays until the new one is whole on disk.
    if (SysRename(TEMPORARY_PATH, TESTMARK_PATH) != 0) {
        LogError("Error Renaming new TestMark File");
        return false;
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "New TestMark File in place.\n");
    return true;
}

bool CTestMarkReceiver::WriteTemporary()
{
    m_hFile = open(MapPath(TEMPORARY_PATH).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (m_hFile < 0) {
        m_hFile = -1;
        LogError("Could not create %s", TEMPORARY_PATH);
        return false;
    }
    const unsigned char* p = m_pChunkBuffer;
    int left = m_nReceived;
    bool ok = true;
    while (ok && left > 0) {
        ssize_t n = write(m_hFile, p, static_cast<size_t>(left));
        ok = n > 0;
        if (ok) {
            p += n;
            left -= static_cast<int>(n);
        }
    }
    ok = fsync(m_hFile) == 0 && ok;
    ok = close(m_hFile) == 0 && ok;
    m_hFile = -1;
    if (!ok)
        LogError("Could not write %s", TEMPORARY_PATH);
    return ok;
}

void CTestMarkReceiver::SendResult(bool bInstalled)
{
    if (!m_pCallback)
        return;
    unsigned char reply[DATA_HEADER_SIZE];
    EncodeDataHeader(reply, SDataHeader{DATA_CODE_TESTMARK_RESULT, bInstalled ? 1u : 0u, 0u});
    m_pCallback(reply, DATA_HEADER_SIZE, 1, 1);
}
