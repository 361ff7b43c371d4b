/*
 * Feeds mark-file bytes to a drawing through an archive over a memory block and gathers what the
 * mark log stored and sent meanwhile. The log's send callback puts texts and levels into two
 * file-wide lists, which CDocumentLog reads back. Since those lists and g_pMarkLog are shared, one
 * CDocumentLog should exist at a time, and each load begins by emptying it.
 */
#include "DocumentLoader.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "ByteOrder.h"
#include "CBufArchive.h"
#include "CProperty.h"
#include "CString.h"

namespace {

// Global because the callback receives no object to store into. Entry i of both lists belongs to
// the same line.
std::vector<std::string> g_Sent;
std::vector<int> g_SentLevels;

int CaptureSend(const void* buf, int len, int, int)
{
    // A mark-log line: 20-byte header, then the text with its terminator.
    const char* p = static_cast<const char*>(buf);
    // Data no longer than the header carries no text and is skipped. The length limit keeps the
    // scan inside the buffer if the terminator is absent.
    if (len > 20) {
        g_Sent.emplace_back(p + 20, strnlen(p + 20, static_cast<size_t>(len - 20)));
        g_SentLevels.push_back(static_cast<int>(GetU32(reinterpret_cast<const unsigned char*>(p) + 12)));
    }
    return len;
}

}  // namespace

CDocumentLog::CDocumentLog() : m_pLog(new CMarkLogFile(8, 8))
{
    static std::once_flag s_Filled;
    std::call_once(s_Filled, FillPropertyMap);
    m_pLog->SetSendCallback(CaptureSend);
    g_pMarkLog = m_pLog.get();
    g_Sent.clear();
    g_SentLevels.clear();
}

// The body runs before m_pLog is destroyed, so the global never points to a freed log.
CDocumentLog::~CDocumentLog() { g_pMarkLog = nullptr; }

std::vector<std::string> CDocumentLog::StoredLines() const
{
    int size = 0;
    char* text = m_pLog->GetLogText(&size);
    std::vector<std::string> lines;
    std::string all(text ? text : "", text ? static_cast<size_t>(size) : 0);
    free(text);
    size_t at = 0;
    // A final newline adds no empty line: "a\nb\n" gives "a" and "b".
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::vector<std::string> CDocumentLog::SentTexts() const { return g_Sent; }

int CDocumentLog::SentLevel(const std::string& text) const
{
    for (size_t i = 0; i < g_Sent.size(); ++i)
        if (g_Sent[i].rfind(text, 0) == 0)
            return g_SentLevels[i];
    return -1;
}

void CDocumentLog::Clear()
{
    m_pLog.reset(new CMarkLogFile(8, 8));
    m_pLog->SetSendCallback(CaptureSend);
    g_pMarkLog = m_pLog.get();
    g_Sent.clear();
    g_SentLevels.clear();
}

SLoadResult LoadDrawing(CDocumentLog& log, const Bytes& bytes, const char* pszName)
{
    log.Clear();
    tagBUFDESC desc = {};
    // An exact-size block, so the sanitizer sees any read past the data.
    desc.pData = malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty())
        memcpy(desc.pData, bytes.data(), bytes.size());
    desc.iSize = static_cast<int>(bytes.size());
    SLoadResult r;
    r.pDrawing.reset(new CDrawing());
    CBufArchive ar(1);
    ar.SetBuffer(&desc);
    r.iResult = ar.Open(pszName) ? r.pDrawing->ReadDrawing(ar) : 0;
    ar.Close();
    // Freed only after Close, as the archive works on this block.
    free(desc.pData);
    r.stored = log.StoredLines();
    r.sent = log.SentTexts();
    return r;
}
