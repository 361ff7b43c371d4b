// SaveProperty and RestoreProperty: property values kept across sessions
// in a text file of lines "object 0x1E property 0x1E value" CR LF.
#include <cstring>
#include <fcntl.h>
#include <string>

#include "CPLN_FuncKinds.h"
#include "CStdioFile.h"
#include "Drawing.h"
#include "ReplaceFile.h"
#include "general.h"

namespace {

const char kSeparator = 0x1E;

// The fields of a line split as strtok does: runs of separators count as
// one, a missing field is empty.
CString Field(const CString& line, int index)
{
    int n = 0;
    int i = 0;
    while (i < line.m_iLength) {
        while (i < line.m_iLength && line.m_pData[i] == kSeparator)
            ++i;
        int start = i;
        while (i < line.m_iLength && line.m_pData[i] != kSeparator)
            ++i;
        if (i > start && n++ == index)
            return CString(line.m_pData + start, i - start);
    }
    return CString();
}

bool LineIsFor(const CString& line, const CString& object, const CString& prop)
{
    return Field(line, 0).Compare(object) == 0 && Field(line, 1).Compare(prop) == 0;
}

// The next line; FALSE only at the end of the data (an empty line is a line).
BOOL NextLine(CStdioFile& file, CString& line)
{
    if (file.IsEOF(FALSE))
        return FALSE;
    file.ReadString(line);
    return TRUE;
}

bool HoldsLineBreak(const CString& value)
{
    for (int i = 0; i < value.m_iLength; ++i)
        if (value.m_pData[i] == '\r' || value.m_pData[i] == '\n' || value.m_pData[i] == kSeparator)
            return true;
    return false;
}

std::string ReadAll(CStdioFile& file)
{
    const int length = file.GetLength();
    std::string all(static_cast<size_t>(length > 0 ? length : 0), '\0');
    file.SeekToBegin();
    int done = 0;
    for (int n; done < length && (n = file.Read(&all[static_cast<size_t>(done)], length - done)) > 0;)
        done += n;
    all.resize(static_cast<size_t>(done));
    return all;
}

// The file's text with the line of object and property replaced by
// newLine, or newLine added at the end.
std::string ReplacedText(CStdioFile& file, const CString& object, const CString& prop, const CString& newLine)
{
    int at = -1;
    int after = -1;
    file.SeekToBegin();
    CString line;
    for (int start = 0; NextLine(file, line); start = file.GetPosition()) {
        if (LineIsFor(line, object, prop)) {
            at = start;
            after = file.GetPosition();
            break;
        }
    }
    std::string all = ReadAll(file);
    std::string added(newLine.m_pData, static_cast<size_t>(newLine.m_iLength));
    if (at < 0 || static_cast<size_t>(after) > all.size())
        return all + added;
    return all.substr(0, static_cast<size_t>(at)) + added + all.substr(static_cast<size_t>(after));
}

}  // namespace

CPLN_Func::eCPLNType CPLN_SAVEPROP::Execute(CDrawing* pDrawing)
{
    CString value = pDrawing->GetRawProperty(m_strObjectName, m_strPropName);
    // The names are fields of the line as much as the value is.
    if (HoldsLineBreak(value) || HoldsLineBreak(m_strObjectName) || HoldsLineBreak(m_strPropName)) {
        CString line;
        line.Format("SaveProperty: the value of %s %s holds a line break or separator and is not saved",
                    m_strObjectName.m_pData ? m_strObjectName.m_pData : "",
                    m_strPropName.m_pData ? m_strPropName.m_pData : "");
        WriteMarkLog(0, TRUE, line.m_pData);
        return CPLN_GO_ON;
    }
    // The file is never created here (it comes with the mark file), but a
    // value that cannot be saved is told like any other failed save.
    CStdioFile file;
    if (!file.Open(m_strValueFile.m_pData, O_RDONLY)) {
        ReportNotSaved(file.GetLastError());
        return CPLN_GO_ON;
    }
    CString newLine = m_strObjectName + kSeparator + m_strPropName + kSeparator + value + "\r\n";
    const std::string text = ReplacedText(file, m_strObjectName, m_strPropName, newLine);
    file.Close();
    // The old file stays whole until the new text is: a cut or a full disk
    // never leaves part of a line.
    const int error = CReplaceFile::Replace(m_strValueFile.m_pData, text.data(), text.size(), 0666);
    if (error != 0)
        ReportNotSaved(error);
    return CPLN_GO_ON;
}

void CPLN_SAVEPROP::ReportNotSaved(int error) const
{
    CString line;
    line.Format("SaveProperty: the value of %s %s was not saved to %s: %s (errno %d)",
                m_strObjectName.m_pData ? m_strObjectName.m_pData : "",
                m_strPropName.m_pData ? m_strPropName.m_pData : "",
                m_strValueFile.m_pData ? m_strValueFile.m_pData : "", strerror(error), error);
    WriteMarkLog(0, TRUE, line.m_pData);
}

CPLN_Func::eCPLNType CPLN_RESTOREPROP::Execute(CDrawing* pDrawing)
{
    SaveTarget(pDrawing);
    CStdioFile file;
    if (!file.Open(m_strValueFile.m_pData, O_RDONLY))
        return CPLN_NEXT;
    CString line;
    while (NextLine(file, line)) {
        if (LineIsFor(line, m_strObjectName, m_strPropName)) {
            file.Close();
            pDrawing->SetRawProperty(m_strObjectName, m_strPropName, Field(line, 2));
            return CPLN_GO_ON;
        }
    }
    file.Close();
    return CPLN_NEXT;
}
