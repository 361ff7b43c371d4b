// SaveProperty and RestoreProperty: property values kept across sessions
// in a text file of lines "object 0x1E property 0x1E value" CR LF.
#include <fcntl.h>
#include <vector>

#include "CPLN_FuncKinds.h"
#include "CStdioFile.h"
#include "Drawing.h"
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
    CStdioFile file;
    if (!file.Open(m_strValueFile.m_pData, O_RDWR))
        return CPLN_GO_ON;
    CString newLine = m_strObjectName + kSeparator + m_strPropName + kSeparator + value;
    std::vector<char> rest;
    int at = -1;
    file.SeekToBegin();
    CString line;
    for (int start = 0; NextLine(file, line); start = file.GetPosition()) {
        if (LineIsFor(line, m_strObjectName, m_strPropName)) {
            int length = file.GetLength();
            rest.resize(static_cast<size_t>(length > 0 ? length : 0) + 1);
            int n = file.Read(rest.data(), length);
            rest.resize(n > 0 ? static_cast<size_t>(n) : 0);
            at = start;
            break;
        }
    }
    if (at >= 0)
        file.Seek(at, SEEK_SET);
    else
        file.SeekToEnd();
    file.WriteString(newLine.m_pData);
    if (!rest.empty())
        file.Write(rest.data(), static_cast<int>(rest.size()));
    file.SetLength(file.GetPosition());
    file.Close();
    return CPLN_GO_ON;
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
