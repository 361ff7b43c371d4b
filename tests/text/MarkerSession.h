// The host's side of marking with the real talvexmarker on a desk root laid
// out as the run command lays it (with the built-in stroke fonts): files in
// over the file channel, a drawing opened and marked, the mark-log lines
// that came on the way, and the laser-on strokes the servo stand-in took.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "HostClient.h"
#include "MarkerProcess.h"
#include "PacketImage.h"
#include "TempRoot.h"

// The field of the sessions: a 127 mm square, 65535 counts over 5 inches.
extern const char kSquareFieldConfig[];

class CMarkerSession {
public:
    explicit CMarkerSession(const CTempRoot& root) : m_Root(root) {}
    ~CMarkerSession();

    // Lays out the root; bFonts false takes the built-in stroke fonts away.
    // Then starts the program on the target path with these settings.
    bool Start(bool bFonts, const std::string& configLines = kSquareFieldConfig);
    // A whole download in chunks; the result of the last chunk's reply.
    uint32_t Download(const std::string& name, const Bytes& bytes);
    bool Open(const std::string& name);
    // Marks the open drawing: true when FILE_MARK_DONE came.
    bool Mark();
    // The mark-log lines so far that hold the text.
    std::vector<std::string> LinesWith(const std::string& text) const;
    // The laser-on strokes of the packets the servo took from packet `from`
    // on, in drawing inches; PacketCount() is where the next mark starts.
    std::vector<Chain> StrokesSince(size_t from) const;
    size_t PacketCount() const;

    std::vector<std::string> m_LogLines;

private:
    bool Next(Bytes* pMessage, int timeoutMs);
    bool Ask(const Bytes& message, Bytes* pReply);

    const CTempRoot& m_Root;
    std::unique_ptr<CMarkerProcess> m_pMarker;
    CHostClient m_Host;
};

// The strokes with every point inside the box (x0, y0) .. (x1, y1).
std::vector<Chain> StrokesIn(const std::vector<Chain>& strokes, float x0, float y0, float x1, float y1);
