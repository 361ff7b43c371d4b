// Loading and running drawings, and the end-of-mark and abort reports.
#include "FpgaCodes.h"
#include "CString.h"
#include "ControlFile.h"
#include "DataParser.h"
#include "Device.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "general.h"

namespace {

}  // namespace

int CDataParser::SendMarkEndStatus()
{
    if (!m_bAbortPending)
        return 0;
    if (m_pMarkEngine)
        m_pMarkEngine->ParkAfterAbort(m_ParamBlock);
    SendData(DATA_CODE_ABORT_MARK, static_cast<uint32_t>(m_iAbortStatus.load()), 0);
    if (m_bLogAbort) {
        CString line;
        line.Format("Received ABORT_MARK, status is 0x%x", m_iAbortStatus.load());
        WriteMarkLog(2, 1, line.m_pData);
    }
    m_bAbortPending = 0;
    return 1;
}

// The document library loads drawings; until it is wired there is nothing
// to load and the current drawing stays as it is.
int CDataParser::LoadDrawing(const char*, int) { return 0; }

int CDataParser::StartMarking()
{
    int useControlFile = 0;
    if (!m_pSysParams || m_pSysParams->GetValue("UseControlFile", &useControlFile) != SYSPARAM_OK)
        useControlFile = 0;
    SetAbortFlag(0);
    SendMarkEndStatus();
    // Without a current drawing nothing runs and no end report is sent.
    if (!useControlFile)
        return 0;
    int result = RunControlFile();
    SetAbortFlag(0);
    SendMarkEndStatus();
    unsigned char done[FILE_HEADER_SIZE];
    EncodeFileHeader(done, SFileHeader{FILE_SUBTYPE_MARK_DONE, 0, 0, 0, 0, 0});
    Send(done, FILE_HEADER_SIZE, 0, 1);
    ClearProgramFlags(PROGFLAG_STANDALONE_RUN);
    return result;
}

int CDataParser::RunControlFile()
{
    CControlFile control(this);
    if (!control.Load("/filestore/master.ctl")) {
        WriteMarkLog(0, TRUE,
                     "The control file is invalid, if you wish to mark without the control file,"
                     "\t\t\t\t\tset the Use Control File property to No.");
        return 0;
    }
    SetProgramFlags(PROGFLAG_STANDALONE_RUN);
    return control.Draw();
}

void ServoAbortCallback(int reason)
{
    CDataParser* parser = g_pDataParser;
    if (!parser)
        return;
    parser->m_bInAbort = 1;
    int expected = 0;
    if (!parser->m_bAbortPending.compare_exchange_strong(expected, 1))
        return;
    SetAbortFlag(1);
    g_bAbortInput = 1;
    unsigned char report[DATA_HEADER_SIZE];
    EncodeDataHeader(report, SDataHeader{DATA_CODE_ABORT_MARK, 1, static_cast<uint32_t>(reason)});
    HostSendCallback send = parser->m_pWriteCB;
    if (send)
        send(report, DATA_HEADER_SIZE, 1, 1);
    if (parser->m_pMarkEngine)
        parser->m_iAbortStatus = parser->m_pMarkEngine->AbortMark(static_cast<uint32_t>(-1));
    DevIoctl(fdXil, FPGA_TRACK_ARM, 0);
    parser->m_bLogAbort = 1;
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, parser->m_iIOWord);
    parser->m_bRadial = 0;
    g_bAbortInput = 0;
    parser->m_bInAbort = 0;
    g_nUnknownMagic = 0;
}
