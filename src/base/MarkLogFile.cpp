/*
 * Keeps log lines in a ring of text buffers and hands some of them to the host through a callback.
 * WriteToLog copies the level and callback under the lock, sends without it, then takes it again
 * so that Store can append the line. When a line does not fit, the ring moves on and wipes the
 * oldest buffer, so old text goes a whole buffer at a time. GetLogText joins what is left.
 */
#include "ByteOrder.h"
#include "MarkLogFile.h"

#include <cstdlib>
#include <cstring>

#include "CString.h"
#include "HostProtocol.h"
#include "Log.h"

CMarkLogFile* g_pMarkLog = nullptr;

namespace {

enum { LINE_HEADER = 20 };

}  // namespace

CMarkLogFile::CMarkLogFile(int sizeKiB, int count)
    : m_nBuffers(0), m_iBufferSize(sizeKiB * 1024), m_iCurrent(0), m_iUsed(0), m_iLogLevel(2),
      m_pfnSendCallback(nullptr), m_ppBuffers(nullptr), m_pUsedLengths(nullptr)
{
    // With no buffers m_nBuffers stays 0: lines are then not stored, and GetLogText returns a
    // block of size 0.
    if (count <= 0 || sizeKiB <= 0)
        return;
    m_ppBuffers = static_cast<char**>(calloc(count, sizeof(char*)));
    m_pUsedLengths = static_cast<int*>(calloc(count, sizeof(int)));
    if (!m_ppBuffers || !m_pUsedLengths) {
        LogError("Could not allocate %d bytes for the mark log tables", static_cast<int>(count * sizeof(char*)));
        return;
    }
    for (int i = 0; i < count; ++i) {
        m_ppBuffers[i] = static_cast<char*>(calloc(1, m_iBufferSize));
        if (!m_ppBuffers[i]) {
            LogError("Could not allocate %d bytes for a mark log buffer", m_iBufferSize);
            return;
        }
        // Only buffers that exist take part in the ring.
        m_nBuffers = i + 1;
    }
}

CMarkLogFile::~CMarkLogFile()
{
    if (m_ppBuffers)
        for (int i = 0; i < m_nBuffers; ++i)
            free(m_ppBuffers[i]);
    free(m_ppBuffers);
    free(m_pUsedLengths);
}

int CMarkLogFile::SetLogLevel(int level)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    int old = m_iLogLevel;
    m_iLogLevel = level;
    return old;
}

void CMarkLogFile::SetSendCallback(HostSendCallback callback)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    m_pfnSendCallback = callback;
}

int CMarkLogFile::SendToHost(HostSendCallback callback, int level, const char* text, int length)
{
    // Counts the text and its zero byte: a line of 5 characters gives 6, a message of 26 bytes and
    // a copy of 5, the last byte staying zero from calloc.
    int textBytes = (length + 1) & 0xFFFF;
    int total = textBytes + LINE_HEADER;
    unsigned char* msg = static_cast<unsigned char*>(calloc(1, total));
    if (!msg) {
        LogError("Could not allocate memory for CMarkLogFile::WriteToLog!");
        return 0;
    }
    PutU16(msg, FILE_MAGIC_NUM);
    PutU16(msg + 2, FILE_SUBTYPE_MARKLOG_LINE);
    PutU16(msg + 8, 1);
    PutU16(msg + 10, static_cast<unsigned>(length + 1));
    PutU32(msg + 12, static_cast<unsigned>(level));
    // The text is cut with the 16-bit length; the terminator stays.
    memcpy(msg + LINE_HEADER, text, textBytes > 0 ? textBytes - 1 : 0);
    int sent = 0;
    if (callback) {
        callback(msg, total, 0, 1);
        sent = 1;
    }
    free(msg);
    return sent;
}

void CMarkLogFile::Store(const char* text, int length)
{
    if (m_nBuffers == 0)
        return;
    // A line longer than a buffer keeps its start; nothing is written past it.
    if (length > m_iBufferSize - 1)
        length = m_iBufferSize - 1;
    // The newline needs room too: with 1024-byte buffers and 1000 used, 23 characters still fit,
    // while 24 would need 1025 bytes and open the next buffer.
    if (m_iUsed + length + 1 > m_iBufferSize)
        MoveToNextBuffer();
    char* buffer = m_ppBuffers[m_iCurrent];
    memcpy(buffer + m_iUsed, text, length);
    buffer[m_iUsed + length] = '\n';
    m_iUsed += length + 1;
}

int CMarkLogFile::WriteToLog(int level, const CString& text, int send)
{
    const char* data = text.m_pData ? text.m_pData : "";
    int length = text.m_iLength;
    int threshold;
    HostSendCallback callback;
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        threshold = m_iLogLevel;
        callback = m_pfnSendCallback;
    }
    // The host send runs outside the lock: it may wait on the link.
    int sent = 0;
    if (send && level <= threshold)
        sent = SendToHost(callback, level, data, length);
    // The level filters only the send; the line is stored either way. As the lock was free
    // meanwhile, two threads' lines may reach the host in another order than the ring.
    std::lock_guard<std::mutex> guard(m_Lock);
    Store(data, length);
    return sent;
}

void CMarkLogFile::NextBuffer()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    MoveToNextBuffer();
}

void CMarkLogFile::MoveToNextBuffer()
{
    if (m_nBuffers == 0)
        return;
    int next = (m_iCurrent + 1) % m_nBuffers;
    memset(m_ppBuffers[next], 0, m_iBufferSize);
    // With a single buffer next equals m_iCurrent, so the zero below must come after this line, or
    // GetLogText would count wiped text.
    m_pUsedLengths[m_iCurrent] = m_iUsed;
    m_iCurrent = next;
    m_pUsedLengths[next] = 0;
    m_iUsed = 0;
}

char* CMarkLogFile::GetLogText(int* size)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    int total = m_iUsed;
    for (int i = 0; i < m_nBuffers; ++i)
        total += m_pUsedLengths[i];
    // One byte more, so that an empty log is still a block the caller frees.
    char* out = static_cast<char*>(malloc(total + 1));
    if (!out)
        return nullptr;
    int at = 0;
    // The buffer after the current one is the oldest: with 3 buffers and m_iCurrent 1 the order is
    // 2, 0, then 1.
    for (int step = 1; step < m_nBuffers; ++step) {
        int i = (m_iCurrent + step) % m_nBuffers;
        memcpy(out + at, m_ppBuffers[i], m_pUsedLengths[i]);
        at += m_pUsedLengths[i];
    }
    if (m_nBuffers > 0)
        memcpy(out + at, m_ppBuffers[m_iCurrent], m_iUsed);
    *size = total;
    return out;
}
