// Trims a web-server log to its last lines. Nothing to trim yet.
#pragma once

class CLogTrimmer {
public:
    CLogTrimmer(const char*, int) {}
};
