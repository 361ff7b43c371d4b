// ReadLineFromFile: the next line of a text file into the target property
// at every run; at the end of the file the first line again, the next of
// ten numbered files, or a stop.
#include <fcntl.h>

#include "CPLN_FuncKinds.h"
#include "CStdioFile.h"
#include "Drawing.h"
#include "OutsideName.h"
#include "SysParams.h"
#include "TextFeature.h"
#include "general.h"

namespace {

void LogPath(int level, const char* fmt, const char* path)
{
    CString line;
    // A null path prints as empty text, since %s must not get a null pointer.
    line.Format(fmt, path ? path : "");
    WriteMarkLog(level, TRUE, line.m_pData);
}

// The name comes from a mark file: it may only reach the file store and
// the network share.
BOOL CheckedPath(const CString& name, CString& path)
{
    const char* p = name.m_pData ? name.m_pData : "";
    return IsPathInside(p, "/filestore", path) || IsPathInside(p, "/network", path);
}

// The numbered file's name: "%d" is the index, "%%" a '%' of the name.
CString ExpandRotateName(const CString& format, int index)
{
    // With "part.%d.txt" and index 3 the name is "part.3.txt"; "50%%" gives "50%". The index must
    // be 0 to 9, as it becomes one character.
    CString name;
    for (int i = 0; i < format.m_iLength; ++i) {
        char c = format.m_pData[i];
        if (c == '%' && i + 1 < format.m_iLength) {
            char next = format.m_pData[++i];
            name += next == 'd' ? static_cast<char>('0' + index) : next;
        } else {
            name += c;
        }
    }
    return name;
}

}  // namespace

// Turns a name with backslashes into a path under one of the two roots: "jobs\a.txt" becomes
// "/filestore/jobs/a.txt", "\network\a.txt" becomes "/network/a.txt". An empty name stays empty.
CString CPLN_READFROMFILE::MapFileName(const CString& name)
{
    if (name.m_iLength == 0)
        return CString();
    CString path = name;
    path.Replace('\\', '/');
    if (path.m_pData[0] != '/')
        path.Insert(0, '/');
    if (path.Find("/network") != 0)
        path.Insert(0, "/filestore");
    return path;
}

// Finds the first ".0" that ends the name or stands before another dot and puts "%d" for its zero:
// "part.0.txt" becomes "part.%d.txt", while "part.05.txt" has no such place. The old format is
// cleared first, so FALSE leaves rotation off.
BOOL CPLN_READFROMFILE::MakeRotateFormat(const CString& name)
{
    m_strRotateFormat.Empty();
    m_bRotate = 0;
    m_iRotateIndex = 0;
    int at = -1;
    for (int i = name.Find(".0"); i >= 0; i = name.Find(".0", i + 1)) {
        char after = i + 2 < name.m_iLength ? name.m_pData[i + 2] : '\0';
        if (after == '\0' || after == '.') {
            at = i;
            break;
        }
    }
    if (at < 0)
        return FALSE;
    // Every other '%' is doubled, so the name's own text never reads as a command.
    for (int i = 0; i < name.m_iLength; ++i) {
        if (i == at + 1) {
            m_strRotateFormat += "%d";
            continue;
        }
        if (name.m_pData[i] == '%')
            m_strRotateFormat += '%';
        m_strRotateFormat += name.m_pData[i];
    }
    m_bRotate = 1;
    return TRUE;
}

BOOL CPLN_READFROMFILE::DoMarkStart()
{
    CNetworkMount& share = GetSysParams()->m_NetworkMount;
    if (share.m_bMounted) {
        share.Unmount();
        share.Mount();
    }
    // A file still open is only rewound: the rotation format and index stay as they are.
    if (m_pInFile) {
        m_pInFile->SeekToBegin();
        return TRUE;
    }
    CString path;
    if (!CheckedPath(m_strInFileName, path)) {
        LogPath(0, "Failed to open file %s", m_strInFileName.m_pData);
        return FALSE;
    }
    m_pInFile = new CStdioFile();
    if (!m_pInFile->Open(path.m_pData, O_RDONLY)) {
        CloseFile();
        LogPath(0, "Failed to open file %s", m_strInFileName.m_pData);
        return FALSE;
    }
    LogPath(3, "Opened [%s]", m_pInFile->GetFilePath());
    MakeRotateFormat(m_strInFileName);
    return TRUE;
}

BOOL CPLN_READFROMFILE::DoMarkEnd()
{
    if (m_pInFile) {
        // Copied before CloseFile deletes the file object it is asked of.
        CString path = m_pInFile->GetFilePath();
        CloseFile();
        LogPath(3, "Closed [%s]", path.m_pData);
    }
    return TRUE;
}

// The null pointer left here makes the next NextLine open the file again through DoMarkStart.
void CPLN_READFROMFILE::CloseFile()
{
    if (m_pInFile && m_pInFile->IsOpen())
        m_pInFile->Close();
    delete m_pInFile;
    m_pInFile = nullptr;
}

BOOL CPLN_READFROMFILE::OpenNextNumbered()
{
    // Ten candidates, the file in use last; none usable ends the search.
    for (int tries = 0; tries < 10; ++tries) {
        // From index 0 the order is 1, 2 and so on to 9, then 0. A file that is refused, missing
        // or empty is passed over.
        m_iRotateIndex = (m_iRotateIndex + 1) % 10;
        CString name = ExpandRotateName(m_strRotateFormat, m_iRotateIndex);
        m_pInFile->Close();
        CString path;
        if (!CheckedPath(name, path))
            continue;
        // A missing number is an expected result here, so error reports are off for this one open
        // and then get their old setting back.
        int bOld = m_pInFile->SetReportErrors(0);
        BOOL bOpen = m_pInFile->Open(path.m_pData, O_RDONLY);
        m_pInFile->SetReportErrors(bOld);
        if (bOpen && !m_pInFile->IsEOF(FALSE))
            return TRUE;
    }
    return FALSE;
}

int CPLN_READFROMFILE::NextLine(CString* pLine)
{
    if (!m_pInFile && !DoMarkStart())
        return CPLN_STOP;
    // The end is tested before reading, so the last line is still delivered and only the run after
    // it wraps, rotates or stops.
    if (m_pInFile->IsEOF(FALSE)) {
        CString path = m_pInFile->GetFilePath();
        if (m_bRotate) {
            LogPath(3, "Closed [%s]", path.m_pData);
            if (!OpenNextNumbered()) {
                CloseFile();
                LogPath(0, "End of File reached on [%s]", path.m_pData);
                SetAbortFlag(1);
                return CPLN_STOP;
            }
            m_pInFile->SeekToBegin();
            LogPath(3, "Opened [%s]", m_pInFile->GetFilePath());
        } else {
            // Rewound before the wrap test, so after a stop the next run finds the first line and
            // not the end again.
            m_pInFile->SeekToBegin();
            if (!m_bWrapAround) {
                LogPath(0, "End of File reached on [%s]", path.m_pData);
                SetAbortFlag(1);
                return CPLN_STOP;
            }
        }
    }
    m_pInFile->ReadString(*pLine);
    LogPath(3, "Read [%s]", pLine->m_pData);
    return CPLN_GO_ON;
}

CPLN_Func::eCPLNType CPLN_READFROMFILE::Execute(CDrawing* pDrawing)
{
    // SaveTarget comes before SetProperty, which overwrites the target's value; a stop leaves that
    // value as it was.
    SaveTarget(pDrawing);
    CString line;
    if (NextLine(&line) == CPLN_STOP)
        return CPLN_STOP;
    pDrawing->SetProperty(m_strObjectName, m_strPropName, line);
    return CPLN_GO_ON;
}

int CPLN_READFROMFILE::ExecuteOnEntity(CTextFeatureEntity* pEntity)
{
    // Only the first run keeps the old value; a later one would take a line of the file for the
    // original.
    if (!m_bValueSaved) {
        m_strOriginalValue = pEntity->GetProperty(m_strPropName);
        m_bValueSaved = 1;
    }
    CString line;
    if (NextLine(&line) == CPLN_STOP)
        return CPLN_STOP;
    pEntity->SetProperty(m_strPropName, line);
    return CPLN_GO_ON;
}
