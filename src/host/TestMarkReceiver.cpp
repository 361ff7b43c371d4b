/*
 * Gathers a test mark sent in numbered chunks and replaces the stored file only when the transfer
 * checks out. ReceiveChunk starts afresh at chunk 1, appends each payload at m_pWritePos and, at
 * the last chunk, passes the announced total to Install; SendResult returns the outcome through
 * the latest chunk's callback. Chunks are stored in order of arrival without comparing their
 * numbers, so a lost one shows up as a wrong size.
 */
#include "TestMarkReceiver.h"

#include <cstring>

#include "HostProtocol.h"
#include "Log.h"
#include "ReplaceFile.h"

namespace {

const char* const TESTMARK_PATH = "/home/testmark.dat";

}  // namespace

CTestMarkReceiver::CTestMarkReceiver()
    : m_pCallback(nullptr), m_nReceived(0), m_pChunkBuffer(new unsigned char[CHUNK_BUFFER_BYTES]),
      m_pWritePos(nullptr), m_bCollecting(false), m_bOverflow(false)
{
    m_pWritePos = m_pChunkBuffer;
}

CTestMarkReceiver::~CTestMarkReceiver()
{
    delete[] m_pChunkBuffer;
}

void CTestMarkReceiver::ReceiveChunk(HostSendCallback callback, const unsigned char* payload, int dataSize)
{
    m_pCallback = callback;
    if (dataSize < ENTITY_TESTMARK_HEAD)
        return;
    // The low half is the chunk's number, the high half the last number: 0x00030001 is chunk 1 of
    // 3.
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
    // Comparing with the room left avoids an overflowing sum: with 130000 bytes held, 944 more fit
    // and 945 do not. Once m_bOverflow is set, later chunks are not stored even if they would fit,
    // so no gap is hidden.
    if (n > CHUNK_BUFFER_BYTES - m_nReceived) {
        m_bOverflow = true;
    } else if (!m_bOverflow) {
        memcpy(m_pWritePos, payload + ENTITY_TESTMARK_HEAD, static_cast<size_t>(n));
        m_pWritePos += n;
        m_nReceived += n;
    }
    if (chunk != last)
        return;
    // Cleared whatever Install returns: the next transfer has to begin with a chunk 1.
    m_bCollecting = false;
    SendResult(Install(total));
}

bool CTestMarkReceiver::Install(int total)
{
    if (m_bOverflow) {
        LogError("TestMark larger than %d bytes, not installed", CHUNK_BUFFER_BYTES);
        return false;
    }
    if (m_nReceived != total) {
        LogError("TestMark size received: %d, expected: %d", m_nReceived, total);
        return false;
    }
    // The old test mark stays until the new one is whole on disk; a failed
    // write leaves no partial copy taking the space.
    const int error = CReplaceFile::Replace(TESTMARK_PATH, m_pChunkBuffer, static_cast<size_t>(m_nReceived), 0644);
    if (error != 0) {
        LogError("Could not write %s: %s", TESTMARK_PATH, strerror(error));
        return false;
    }
    LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "New TestMark File in place.\n");
    return true;
}

void CTestMarkReceiver::SendResult(bool bInstalled)
{
    if (!m_pCallback)
        return;
    unsigned char reply[DATA_HEADER_SIZE];
    EncodeDataHeader(reply, SDataHeader{DATA_CODE_TESTMARK_RESULT, bInstalled ? 1u : 0u, 0u});
    m_pCallback(reply, DATA_HEADER_SIZE, 1, 1);
}
