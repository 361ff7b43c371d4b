/*
 * Formats each message once and sends the same text to every target whose bit is set, recording it
 * once per target in the installed capture. The variadic functions all end in LogWriteV. One lock
 * guards both the global capture pointer and the captured lines.
 */
#include "Log.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_CaptureLock;
CLogCapture* g_pCapture = nullptr;

void Record(int target, int priority, const std::string& text)
{
    std::lock_guard<std::mutex> guard(g_CaptureLock);
    if (g_pCapture)
        g_pCapture->Add(SLogLine{target, priority, text});
}

}  // namespace

void LogOpen(const char* ident)
{
    openlog(ident, LOG_PID | LOG_CONS, LOG_LOCAL0);
}

void LogWriteV(int targets, int priority, const char* fmt, va_list args)
{
    // Formatting takes two passes, and the measuring pass uses up its va_list, so it works on a
    // copy.
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // "pump %d" with 12 measures 7: the string gets 7 characters and the second pass may write 8
    // bytes, the last being the terminator. A failed format gives an empty text, which is still
    // sent.
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&text[0], text.size() + 1, fmt, args);
    if (targets & LOGTO_SYSLOG) {
        // Through "%s", so a percent sign in the finished text is not taken as a conversion.
        syslog(priority, "%s", text.c_str());
        Record(LOGTO_SYSLOG, priority, text);
    }
    if (targets & LOGTO_STDERR) {
        fprintf(stderr, "%s\n", text.c_str());
        Record(LOGTO_STDERR, priority, text);
    }
    if (targets & LOGTO_STDOUT) {
        fputs(text.c_str(), stdout);
        // The text may lack a line feed, so without the flush it could sit in the buffer.
        fflush(stdout);
        Record(LOGTO_STDOUT, priority, text);
    }
}

void LogWrite(int targets, int priority, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogWriteV(targets, priority, fmt, args);
    va_end(args);
}

void LogError(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogWriteV(LOGTO_SYSLOG | LOGTO_STDERR, LOG_ERR, fmt, args);
    va_end(args);
}

void LogSyslog(int priority, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogWriteV(LOGTO_SYSLOG, priority, fmt, args);
    va_end(args);
}

void LogStdout(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    LogWriteV(LOGTO_STDOUT, LOG_INFO, fmt, args);
    va_end(args);
}

CLogCapture::CLogCapture()
{
    std::lock_guard<std::mutex> guard(g_CaptureLock);
    g_pCapture = this;
}

CLogCapture::~CLogCapture()
{
    std::lock_guard<std::mutex> guard(g_CaptureLock);
    // A newer capture may have taken the place; an older one that ends must not remove it.
    if (g_pCapture == this)
        g_pCapture = nullptr;
}

// Record calls this with g_CaptureLock held, so locking here would deadlock.
void CLogCapture::Add(const SLogLine& line) { m_Lines.push_back(line); }

std::vector<SLogLine> CLogCapture::Lines() const
{
    std::lock_guard<std::mutex> guard(g_CaptureLock);
    return m_Lines;
}

bool CLogCapture::Contains(const std::string& text, int target) const
{
    // Searches the copy from Lines(), which takes the lock itself; this method must not hold it.
    for (const SLogLine& line : Lines())
        if ((target == 0 || line.iTarget == target) && line.strText.find(text) != std::string::npos)
            return true;
    return false;
}

void CLogCapture::Clear()
{
    std::lock_guard<std::mutex> guard(g_CaptureLock);
    m_Lines.clear();
}
