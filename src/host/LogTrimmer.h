// Keeps the two web-server logs short: a log above the limit keeps at most
// its last m_nKeep bytes, from the start of a line.
#pragma once

class CLogTrimmer {
public:
    // Both in kilobytes; trims the access and the error log at once.
    CLogTrimmer(int limitKiB, int keepKiB);
    void TrimFile(const char* pszPath);

    int m_nLimit;
    int m_nKeep;
};
