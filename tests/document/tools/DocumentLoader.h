// Loads mark-file bytes into a drawing as the host link does (an archive
// over a memory block) and keeps what a peer would see: the result, the
// lines stored in the mark log and the texts of the lines sent to the host.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Drawing.h"
#include "MarkFileWriter.h"
#include "MarkLogFile.h"

// The mark log with a capture of what it sends; the property map filled
// once per process.
class CDocumentLog {
public:
    CDocumentLog();
    ~CDocumentLog();
    std::vector<std::string> StoredLines() const;
    std::vector<std::string> SentTexts() const;
    // The level of the first line sent that begins with this text, -1 when
    // none was.
    int SentLevel(const std::string& text) const;
    // Forget what was stored and sent so far.
    void Clear();

private:
    std::unique_ptr<CMarkLogFile> m_pLog;
};

struct SLoadResult {
    int iResult;
    std::unique_ptr<CDrawing> pDrawing;
    std::vector<std::string> stored;
    std::vector<std::string> sent;
};

SLoadResult LoadDrawing(CDocumentLog& log, const Bytes& bytes, const char* pszName = "/filestore/test.mrk");
