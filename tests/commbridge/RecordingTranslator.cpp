/*
 * Keeps sent messages in one process-wide list and turns a translator call into a line of text, so
 * that a test can compare both afterwards.
 */
#include "RecordingTranslator.h"

#include <sstream>

std::vector<SSentMessage>& SentMessages()
{
    static std::vector<SSentMessage> s_Sent;
    return s_Sent;
}

int RecordingWriteCallback(const void* pBuffer, int iLength, int bToMH, int bUrgent)
{
    const unsigned char* p = static_cast<const unsigned char*>(pBuffer);
    SentMessages().push_back(SSentMessage{std::vector<unsigned char>(p, p + iLength), bToMH, bUrgent});
    return iLength;
}

// "Name v1 v2 ... [text]": numbers as %g, data bytes in brackets with NULs
// shown as '|'.
void CRecordingTranslator::Add(const char* name, std::initializer_list<double> values, const unsigned char* p, int n)
{
    std::ostringstream line;
    // Ten digits print any uint32_t whole, up to 4294967295; the default six would turn 1000000
    // into 1e+06.
    line.precision(10);
    line << name;
    for (double v : values)
        line << ' ' << v;
    if (p) {
        line << " [";
        for (int i = 0; i < n; ++i)
            line << (p[i] ? static_cast<char>(p[i]) : '|');
        line << ']';
    }
    m_Calls.push_back(line.str());
}
