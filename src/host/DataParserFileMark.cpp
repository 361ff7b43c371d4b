// The file channel's side of the drawing: open and the open report, the
// standalone mark, the drawing's properties and the network share.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DataParser.h"
#include "Device.h"
#include "Drawing.h"
#include "FpgaCodes.h"
#include "HostFileName.h"
#include "Log.h"
#include "NetworkMount.h"
#include "ProgramFlags.h"
#include "SysParams.h"

namespace {

// Handles the file messages that act on the current drawing or need the head to be standalone.
// FileOpen loads a drawing from the store or the share, or reports which one is open. FileMark
// starts a mark run, and the property handlers read and change objects of m_pDrawing, with TextAt
// cutting their names out of the payload. StandaloneGate guards the property and mount handlers
// and sends the refusal itself. Replies go out through SendFile, or through a zeroed buffer when
// text follows the header.
const uint32_t NO_DRAWING_COUNT = static_cast<uint32_t>(-1);

// The NUL-terminated text at pData within iLength bytes; *pUsed takes its
// bytes with the NUL.
CString TextAt(const unsigned char* pData, int iLength, int* pUsed)
{
    // Once the payload is used up, further calls give empty texts and consume nothing, so a
    // message with too few texts still parses.
    if (iLength <= 0) {
        *pUsed = 0;
        return CString();
    }
    const char* text = reinterpret_cast<const char*>(pData);
    // The search stops at iLength, so a missing NUL cannot lead past the payload. From the 6 bytes
    // of ab, NUL, cd, NUL the first call takes ab and uses 3, and the second takes cd and uses the
    // other 3.
    const int n = static_cast<int>(strnlen(text, static_cast<size_t>(iLength)));
    *pUsed = n < iLength ? n + 1 : n;
    return CString(text, n);
}

}  // namespace

void CDataParser::FileOpen(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    // No data with info 1 asks which drawing is open. It is answered before the run check, so it
    // works during a standalone run too.
    if (h.dataLength == 0 && h.info == 1) {
        FileOpenReport(h);
        return;
    }
    if (h.dataLength == 0)
        return;
    if (gates.bStandaloneRun) {
        SendFile(FileReply(h.subtype, 0, FILE_ERROR_MARKING), 0, 1);
        return;
    }
    if (h.info != 0)
        return;
    // A nonzero result field picks the network share instead of the file store, and only then is
    // the Ethernet link checked.
    const bool bNetwork = h.result != 0;
    CString name;
    CString path;
    uint32_t error = 0;
    if (bNetwork && !IsEthernetLinkUp())
        error = 1;
    else if (!HostFileName(bNetwork ? "/network" : "/filestore", p + FILE_HEADER_SIZE, h.dataLength, &name, &path))
        error = ENOENT;
    else if (!LoadDrawing(path.m_pData, 0))
        error = static_cast<uint32_t>(errno ? errno : EINVAL);
    SendFile(FileReply(h.subtype, error == 0 ? 1 : 0, error), 0, 1);
}

void CDataParser::FileOpenReport(const SFileHeader& h)
{
    CString name;
    // The StandaloneFile parameter wins over the drawing's own path. With no drawing the parameter
    // is not even read, and the reply carries no name.
    if (m_pDrawing && m_pSysParams->GetValue("StandaloneFile", name) != SYSPARAM_OK)
        name = m_pDrawing->m_strPathName;
    // Two zero bytes follow the name, supplied by calloc: a name of 10 characters gives a data
    // length of 12.
    const int dataLength = name.m_iLength > 0 ? name.m_iLength + 2 : 0;
    unsigned char* reply = static_cast<unsigned char*>(calloc(1, FILE_HEADER_SIZE + dataLength));
    if (!reply) {
        LogError("Could not allocate memory for CDataParser FILE_MAGIC_NUM, FILE_OPEN");
        return;
    }
    EncodeFileHeader(reply, SFileHeader{h.subtype, h.chunkIndex, 1, static_cast<uint16_t>(dataLength), h.result, h.info});
    if (dataLength > 0)
        memcpy(reply + FILE_HEADER_SIZE, name.m_pData, name.m_iLength);
    Send(reply, FILE_HEADER_SIZE + dataLength, 0, 1);
    free(reply);
}

void CDataParser::FileMark(const SGates& gates)
{
    // A run must not be started twice, nor outside standalone mode; the error code tells the host
    // which of the two applied.
    if (!m_bStandalone || gates.bStandaloneRun) {
        SendFile(FileReply(FILE_SUBTYPE_MARK, 0,
                           static_cast<uint32_t>(m_bStandalone ? FILE_ERROR_STANDALONE_MARKING
                                                               : FILE_ERROR_NOT_STANDALONE)),
                 0, 1);
        return;
    }
    BeginMarkRun();
    // Result 2 brings the drawing's mark count, and result 1 with a count of all ones says there
    // is no drawing. The reply leaves before marking starts.
    if (m_pDrawing)
        SendFile(FileReply(FILE_SUBTYPE_MARK, 2, static_cast<uint32_t>(m_pDrawing->m_iMarkCount)), 0, 1);
    else
        SendFile(FileReply(FILE_SUBTYPE_MARK, 1, NO_DRAWING_COUNT), 0, 1);
    // The IO word is zeroed before StartMarking, and the value kept in m_iIOWord is written back
    // when that call returns.
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, 0);
    StartMarking();
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, m_iIOWord);
}

// True lets the caller go on with nothing sent. On false the refusal has already gone out, so the
// caller must return without another reply.
bool CDataParser::StandaloneGate(uint16_t subtype, const SGates& gates)
{
    if (m_bStandalone && !gates.bStandaloneRun)
        return true;
    const int error = m_bStandalone ? FILE_ERROR_STANDALONE_MARKING : FILE_ERROR_NOT_STANDALONE;
    SendFile(FileReply(subtype, 0, static_cast<uint32_t>(error)), 0, 1);
    return false;
}

void CDataParser::FileSetProperty(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    if (!StandaloneGate(h.subtype, gates))
        return;
    // Result 1 stands for no drawing and leaves info as the host sent it; with a drawing, result
    // is 2 and info tells whether the property was set.
    SFileHeader reply = {h.subtype, h.chunkIndex, h.chunkCount, 0, 1, h.info};
    if (m_pDrawing) {
        int left = h.dataLength;
        const unsigned char* at = p + FILE_HEADER_SIZE;
        int used = 0;
        const CString object = TextAt(at, left, &used);
        // The payload is three texts in a row, object, property and value, so each one starts
        // where the previous one's used bytes end.
        at += used;
        left -= used;
        const CString property = TextAt(at, left, &used);
        at += used;
        left -= used;
        const CString value = TextAt(at, left, &used);
        reply.result = 2;
        reply.info = m_pDrawing->SetProperty(object, property, value) ? 1 : 0;
    }
    SendFile(reply, 0, 1);
}

void CDataParser::FileGetProperty(const unsigned char* p, const SFileHeader& h, const SGates& gates)
{
    if (!StandaloneGate(h.subtype, gates))
        return;
    SFileHeader reply = {h.subtype, h.chunkIndex, h.chunkCount, 0, 1, h.info};
    if (!m_pDrawing) {
        SendFile(reply, 0, 1);
        return;
    }
    int used = 0;
    const CString object = TextAt(p + FILE_HEADER_SIZE, h.dataLength, &used);
    // Passing used both by value and by address works because the offset and the length are
    // computed before TextAt writes the new count.
    const CString property = TextAt(p + FILE_HEADER_SIZE + used, h.dataLength - used, &used);
    const CString value = m_pDrawing->GetProperty(object, property);
    reply.result = 2;
    reply.info = 0;
    // An empty value is answered by the header alone with info 0; info 1 means that a text
    // follows.
    if (value.m_iLength == 0) {
        SendFile(reply, 0, 1);
        return;
    }
    // Counts the closing NUL, which is already in the zeroed buffer, so only the text itself is
    // copied.
    const int dataLength = value.m_iLength + 1;
    unsigned char* buffer = static_cast<unsigned char*>(calloc(1, FILE_HEADER_SIZE + dataLength));
    if (!buffer) {
        LogError("Could not allocate memory for CDataParser FILE_MAGIC_NUM, FILE_OPEN");
        reply.result = 0;
        SendFile(reply, 0, 1);
        return;
    }
    reply.chunkCount = 1;
    reply.dataLength = static_cast<uint16_t>(dataLength);
    reply.info = 1;
    EncodeFileHeader(buffer, reply);
    memcpy(buffer + FILE_HEADER_SIZE, value.m_pData, value.m_iLength);
    Send(buffer, FILE_HEADER_SIZE + dataLength, 0, 1);
    free(buffer);
}

void CDataParser::FileNetworkMount(const SGates& gates)
{
    if (!StandaloneGate(FILE_SUBTYPE_NETWORK_MOUNT, gates))
        return;
    // The share is applied first and the outcome is then read from a system parameter; a value
    // that cannot be read counts as not mounted.
    m_pSysParams->ApplyNetworkShare(true);
    int mounted = 0;
    if (m_pSysParams->GetValue("TalShareMounted", &mounted) != SYSPARAM_OK)
        mounted = 0;
    SendFile(FileReply(FILE_SUBTYPE_NETWORK_MOUNT, mounted ? 2 : 1, 0), 0, 1);
}
