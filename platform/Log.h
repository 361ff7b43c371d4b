// The log sink: syslog, standard error and standard output, as each message
// says. Tests install a capture to see what a program logged.
#pragma once

#include <cstdarg>
#include <string>
#include <syslog.h>
#include <vector>

enum {
    LOGTO_SYSLOG = 1,
    LOGTO_STDERR = 2,  // a line feed is added
    LOGTO_STDOUT = 4,  // written as it stands
};

void LogOpen(const char* ident);
void LogWriteV(int targets, int priority, const char* fmt, va_list args);
void LogWrite(int targets, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// The usual error: syslog at LOG_ERR and standard error.
void LogError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void LogSyslog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogStdout(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

struct SLogLine {
    int iTarget;  // one LOGTO_ value
    int iPriority;
    std::string strText;  // as formatted, without the added line feed
};

// While a capture exists, every line is also recorded in it.
class CLogCapture {
public:
    CLogCapture();
    ~CLogCapture();
    std::vector<SLogLine> Lines() const;
    bool Contains(const std::string& text, int target = 0) const;
    void Clear();
    void Add(const SLogLine& line);

private:
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;
    std::vector<SLogLine> m_Lines;
};
