/*
 * Copies one log into memory and hands it to the host in numbered packets through a callback. A
 * restart drops the old image, reads a new one from the log files or the mark log, and sends the
 * first batch; a later request goes on from where m_pNext and m_nRemaining stand. A restart must
 * therefore come first: without an image a request is only logged. Since the image is a snapshot,
 * text added to the log during a transfer waits for the next restart.
 */
#include "LogSender.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "HostProtocol.h"
#include "Log.h"
#include "MarkLogFile.h"
#include "SysPath.h"

namespace {

enum { PACKET_BUFFER = 4096 };

// The length of an open file; 0 when it cannot be told.
long FileLength(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<long>(st.st_size) : 0;
}

// Reads up to want bytes; the count read.
long ReadUpTo(int fd, char* p, long want)
{
    long got = 0;
    // read may return less than asked for, so the loop goes on until want bytes, the end of the
    // file or an error.
    while (got < want) {
        ssize_t n = read(fd, p + got, static_cast<size_t>(want - got));
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

}  // namespace

const char* LogSourcePath(int type)
{
    switch (type) {
    case LOG_TYPE_HTTPD_ACCESS: return "/var/log/httpd_access_log";
    case LOG_TYPE_HTTPD_ERROR: return "/var/log/httpd_error_log";
    case LOG_TYPE_DMESG: return "/var/log/dmesg";
    default: return "/var/log/messages";
    }
}

CLogSender::CLogSender(HostSendCallback writeFn, int type)
    : m_nType(type), m_nTotal(0), m_nSequence(0), m_nRemaining(0), m_pWriteFn(writeFn), m_pFileBuffer(nullptr),
      m_pNext(nullptr)
{
}

CLogSender::~CLogSender() { FreeImage(); }

// The image must come from malloc or calloc, since free releases it here. Nulling both pointers
// allows a second call and lets SendPackets see that no image is held.
void CLogSender::FreeImage()
{
    free(m_pFileBuffer);
    m_pFileBuffer = nullptr;
    m_pNext = nullptr;
}

// Rounds up: LOG_DATA_MAX bytes make one packet, one byte more makes two. Numbering starts at 1;
// an empty log has total 0 and its packet carries sequence 0.
void CLogSender::SetCounts(int size)
{
    m_nTotal = (size + LOG_DATA_MAX - 1) / LOG_DATA_MAX;
    m_nSequence = size != 0 ? 1 : 0;
}

void CLogSender::Send(int restart)
{
    if (restart == 0) {
        SendPackets(PACKETS_PER_REQUEST);
        return;
    }
    m_nRemaining = 0;
    m_nTotal = 0;
    m_nSequence = 0;
    FreeImage();
    if (m_nType == LOG_TYPE_MARK_LOG)
        SendMarkLog();
    else
        SendFile(LogSourcePath(m_nType));
}

void CLogSender::SendPacket(const unsigned char* pPacket, int length)
{
    if (m_pWriteFn)
        m_pWriteFn(pPacket, length, 0, 0);
}

void CLogSender::SendEmptyPacket()
{
    unsigned char packet[LOG_HEADER_SIZE];
    EncodeLogHeader(packet, SLogHeader{static_cast<uint16_t>(m_nType), 0, 0, 0});
    SendPacket(packet, LOG_HEADER_SIZE);
}

void CLogSender::SendFile(const char* pszPath)
{
    int fd = open(MapPath(pszPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // The host waits for an answer: it gets an empty log.
        LogError("Could not open %s in CLogSender::SendFile", pszPath);
        SendEmptyPacket();
        return;
    }
    long size = FileLength(fd);
    // The older file's bytes go first in the image, so that its lines reach the host before the
    // current ones.
    std::string older = std::string(pszPath) + ".0";
    int fdOlder = open(MapPath(older).c_str(), O_RDONLY | O_CLOEXEC);
    long olderSize = fdOlder >= 0 ? FileLength(fdOlder) : 0;
    size += olderSize;
    if (size > 0x7FFFFFFFL - 1)
        size = 0x7FFFFFFFL - 1;
    SetCounts(static_cast<int>(size));
    FreeImage();
    // One byte more: an empty image is still an image.
    m_pFileBuffer = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (!m_pFileBuffer) {
        LogError("Could not allocate %d bytes in CLogSender::SendFile", static_cast<int>(size));
        if (fdOlder >= 0)
            close(fdOlder);
        close(fd);
        return;
    }
    m_pNext = m_pFileBuffer;
    long got = fdOlder >= 0 && olderSize > 0 ? ReadUpTo(fdOlder, m_pFileBuffer, olderSize) : 0;
    got += ReadUpTo(fd, m_pFileBuffer + got, size - got);
    if (fdOlder >= 0)
        close(fdOlder);
    close(fd);
    if (got < size)
        LogError("Could only read %d bytes of log, expected:%d", static_cast<int>(got), static_cast<int>(size));
    m_nRemaining = static_cast<int>(got);
    SendPackets(PACKETS_PER_REQUEST);
}

void CLogSender::SendMarkLog()
{
    FreeImage();
    int size = 0;
    // The sender owns the returned text, and FreeImage releases it. Without a mark log a one-byte
    // buffer stands for an empty log, so the host still gets an empty packet.
    m_pFileBuffer = g_pMarkLog ? g_pMarkLog->GetLogText(&size) : static_cast<char*>(calloc(1, 1));
    if (!m_pFileBuffer)
        size = 0;
    m_nRemaining = size;
    SetCounts(size);
    m_pNext = m_pFileBuffer;
    SendPackets(PACKETS_PER_REQUEST);
}

void CLogSender::SendPackets(int count)
{
    if (!m_pFileBuffer) {
        LogError("m_pFileBuffer is NULL in CLogSender::SendPackets");
        return;
    }
    unsigned char packet[PACKET_BUFFER];
    for (int sent = 0; sent < count;) {
        int n = m_nRemaining < LOG_DATA_MAX ? m_nRemaining : LOG_DATA_MAX;
        // A log sent to its end sends nothing more. With a total of 0 the loop goes on instead, so
        // that an empty log is answered by one packet without data.
        if (n == 0 && m_nTotal != 0)
            return;
        EncodeLogHeader(packet, SLogHeader{static_cast<uint16_t>(m_nType), static_cast<uint16_t>(m_nSequence),
                                           static_cast<uint16_t>(m_nTotal), static_cast<uint16_t>(n)});
        memcpy(packet + LOG_HEADER_SIZE, m_pNext, static_cast<size_t>(n));
        SendPacket(packet, LOG_HEADER_SIZE + n);
        ++sent;
        m_pNext += n;
        m_nRemaining -= n;
        ++m_nSequence;
        if (n == 0)
            return;
    }
}
