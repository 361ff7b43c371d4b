// Loading and running drawings, and the end-of-mark and abort reports.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

#include "CBufArchive.h"
#include "FpgaCodes.h"
#include "CString.h"
#include "ControlFile.h"
#include "DataParser.h"
#include "Device.h"
#include "Drawing.h"
#include "Log.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "SysParams.h"
#include "WakeEvent.h"
#include "general.h"

namespace {

// How long an end of mark waits for an abort's own steps: they hold their
// reports and write to the boards, a matter of milliseconds.
const int ABORT_STEPS_WAIT_MS = 2000;

}  // namespace

// Every end of a mark, aborted or not: an abort still on its way finishes
// its steps first, so its park finds the engine's abort in place, and the
// abort flag, cleared here, is not raised again behind the end.
int CDataParser::SendMarkEndStatus()
{
    const int pending = m_AbortGate.ReadWhenIdle(m_bAbortPending, ABORT_STEPS_WAIT_MS);
    SetAbortFlag(0);
    if (!pending)
        return 0;
    ReportAbortEnd();
    ReleaseAbort();
    return 1;
}

void CDataParser::ReportAbortEnd()
{
    if (m_pMarkEngine)
        m_pMarkEngine->ParkAfterAbort(m_ParamBlock);
    BroadcastData(DATA_CODE_ABORT_MARK, static_cast<uint32_t>(m_iAbortStatus.load()), 0);
    if (m_bLogAbort) {
        CString line;
        line.Format("Received ABORT_MARK, status is 0x%x", m_iAbortStatus.load());
        WriteMarkLog(2, 1, line.m_pData);
    }
}

bool CDataParser::ClaimAbort()
{
    bool bIdle = false;
    {
        std::lock_guard<std::mutex> guard(m_ClaimLock);
        if (m_bAbortPending.load())
            return false;
        m_bAbortPending = 1;
        bIdle = m_bStandalone.load() && !m_bMarkRunning && !TestProgramFlags(PROGFLAG_TEST_MARK);
        m_bIdleAbort = bIdle ? 1 : 0;
    }
    if (bIdle)
        g_MainLoopWake.Signal();
    return true;
}

void CDataParser::ReleaseAbort()
{
    std::lock_guard<std::mutex> guard(m_ClaimLock);
    m_bAbortPending = 0;
    m_bIdleAbort = 0;
}

// On the main loop, which starts the marks. The park's waits read no host
// message meanwhile: a start read there would run its mark inside the park.
void CDataParser::EndIdleAbort()
{
    if (!m_bIdleAbort.load())
        return;
    m_bEndingIdleAbort = 1;
    SendMarkEndStatus();
    m_bEndingIdleAbort = 0;
}

// From here on every abort is this mark's. An idle one the main loop has not
// ended yet gives up its claim, so an abort landing while the start parks
// for it claims the mark instead of finding it pending.
void CDataParser::BeginMarkRun()
{
    std::lock_guard<std::mutex> guard(m_ClaimLock);
    if (m_bMarkRunning)
        return;
    m_bMarkRunning = 1;
    if (!m_bIdleAbort.exchange(0))
        return;
    m_bAbortPending = 0;
    m_bIdleAbortLeft = 1;
}

void CDataParser::EndLeftIdleAbort()
{
    if (!m_bIdleAbortLeft)
        return;
    m_bIdleAbortLeft = 0;
    m_bEndingIdleAbort = 1;
    m_AbortGate.ReadWhenIdle(m_bAbortPending, ABORT_STEPS_WAIT_MS);
    SetAbortFlag(0);
    ReportAbortEnd();
    m_bEndingIdleAbort = 0;
}

void CDataParser::EndMarkRun()
{
    {
        std::lock_guard<std::mutex> guard(m_ClaimLock);
        m_bMarkRunning = 0;
        if (m_bAbortPending.load())
            m_bIdleAbort = 1;
    }
    EndIdleAbort();
}

namespace {

// Drawings up to this size are read in one go and parsed from memory: the
// record readers ask for a few bytes at a time, and a read call for each
// made the load of a large drawing slow.
const off_t WHOLE_READ_MAX = 2097152;

// The file's bytes in a block of their own; FALSE with errno set when it
// cannot be read, or with errno 0 when it is too large to be read whole.
BOOL ReadWholeFile(const char* pszPath, tagBUFDESC* pDesc)
{
    pDesc->pData = nullptr;
    const int fd = DevOpen(pszPath, O_RDONLY);
    if (fd < 0)
        return FALSE;
    struct stat st;
    BOOL ok = DevFstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= WHOLE_READ_MAX;
    if (ok)
        ok = (pDesc->pData = malloc(static_cast<size_t>(st.st_size))) != nullptr;
    ssize_t got = 0;
    while (ok && got < st.st_size) {
        const ssize_t n = DevRead(fd, static_cast<char*>(pDesc->pData) + got, static_cast<size_t>(st.st_size - got));
        ok = n > 0;
        got += ok ? n : 0;
    }
    const int error = ok ? 0 : errno;
    DevClose(fd);
    if (!ok) {
        free(pDesc->pData);
        pDesc->pData = nullptr;
        errno = error;
        return FALSE;
    }
    pDesc->iSize = static_cast<int>(st.st_size);
    pDesc->iPos = 0;
    return TRUE;
}

}  // namespace

int CDataParser::LoadDrawing(const char* pszPath, int bFromRam)
{
    tagBUFDESC whole = {nullptr, 0, 0};
    CArchive* pArchive = nullptr;
    errno = 0;
    if (bFromRam || ReadWholeFile(pszPath, &whole)) {
        CBufArchive* pBuf = new CBufArchive(1);
        pBuf->SetBuffer(bFromRam ? &m_RamFile : &whole);
        pArchive = pBuf;
    } else if (errno == 0) {
        pArchive = new CArchive(1);
    } else {
        return 0;
    }
    CDrawing* pDrawing = new CDrawing();
    errno = 0;
    const bool bLoaded = pArchive->Open(pszPath, O_RDONLY) && pDrawing->ReadDrawing(*pArchive);
    const int error = errno;
    if (bLoaded) {
        delete m_pDrawing;
        m_pDrawing = pDrawing;
        m_pSysParams->SetStandaloneFile(pDrawing->m_strPathName);
    } else {
        delete pDrawing;
    }
    pArchive->Close();
    delete pArchive;
    free(whole.pData);
    errno = error;
    return bLoaded ? 1 : 0;
}

int CDataParser::StartMarking()
{
    int useControlFile = 0;
    if (!m_pSysParams || m_pSysParams->GetValue("UseControlFile", &useControlFile) != SYSPARAM_OK)
        useControlFile = 0;
    BeginMarkRun();
    EndLeftIdleAbort();
    // Without a current drawing nothing runs and no end report is sent.
    if (!useControlFile && !m_pDrawing) {
        EndMarkRun();
        return 0;
    }
    // An abort that claimed the mark before its first piece leaves it unmarked.
    const int result = m_bAbortPending.load() ? 0 : RunStandaloneMark(useControlFile);
    SendMarkEndStatus();
    unsigned char done[FILE_HEADER_SIZE];
    EncodeFileHeader(done, SFileHeader{FILE_SUBTYPE_MARK_DONE, 0, 0, 0, 0, 0});
    Broadcast(done, FILE_HEADER_SIZE, 0);
    ClearProgramFlags(PROGFLAG_STANDALONE_RUN);
    EndMarkRun();
    return result;
}

int CDataParser::RunStandaloneMark(int useControlFile)
{
    if (useControlFile)
        return RunControlFile();
    SetProgramFlags(PROGFLAG_STANDALONE_RUN);
    return m_pDrawing->MarkSession(nullptr);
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

namespace {

const uint32_t ABORT_REASON_INPUT = 27;

void SendAbortReport(CDataParser* parser, uint32_t reason)
{
    unsigned char report[DATA_HEADER_SIZE];
    EncodeDataHeader(report, SDataHeader{DATA_CODE_ABORT_MARK, 1, reason});
    HostSendCallback send = parser->m_pWriteCB;
    if (send)
        send(report, DATA_HEADER_SIZE, 1, 1);
}

// What follows an abort once its pending flag is taken: the report, the
// engine's stop and the rearm of the head.
void AbortAndReport(CDataParser* parser, uint32_t reason)
{
    SetAbortFlag(1);
    g_bAbortInput = 1;
    SendAbortReport(parser, reason);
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

// The abort input while the head marks on its own: the host hears of it
// only through a bridge, and only when the engine stopped cleanly.
void AbortStandaloneFromInput(CDataParser* parser)
{
    SetAbortFlag(1);
    g_bAbortInput = 1;
    parser->m_iAbortStatus = parser->m_pMarkEngine ? parser->m_pMarkEngine->AbortMark(static_cast<uint32_t>(-1)) : 0;
    if (parser->m_iAbortStatus == 0 && g_ExternalCommType.load() > 0)
        SendAbortReport(parser, ABORT_REASON_INPUT);
    DevIoctl(fdXil, FPGA_TRACK_ARM, 0);
    parser->m_bLogAbort = 1;
    WriteMarkLog(3, 1, "  *** ABORTED From Input *** ");
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, parser->m_iIOWord);
    parser->m_bRadial = 0;
    g_bAbortInput = 0;
    parser->m_bInAbort = 0;
}

}  // namespace

void ServoAbortCallback(int reason)
{
    CDataParser* parser = g_pDataParser;
    if (!parser)
        return;
    const CAbortSteps steps(parser->m_AbortGate);
    parser->m_bInAbort = 1;
    if (!parser->ClaimAbort())
        return;
    AbortAndReport(parser, static_cast<uint32_t>(reason));
}

// The causes are bits of one word, and the board may latch both before they
// are read: the stop comes first, the input change is sent after it.
void CDataParser::ServeIOChange()
{
    const int cause = DevIoctl(fdXil, FPGA_READ_IRQ_CAUSE, 0);
    // A failed read (-1) is no cause: all its bits would read as set. Any
    // other word is one of bits, bit 31 beside the others.
    if (cause == -1)
        return;
    if (cause & FPGA_IRQ_ABORT_INPUT)
        ServeAbortInput();
    if (cause & FPGA_IRQ_INPUT_CHANGE)
        SendIOChange();
}

void CDataParser::SendIOChange()
{
    if (!m_pWriteCB) {
        LogError("Unable to write IO Change Event to Pellion.");
        return;
    }
    BroadcastData(DATA_CODE_IO_CHANGE, static_cast<uint32_t>(DevIoctl(fdXil, FPGA_READ_IO, 0)), 0);
}

void CDataParser::ServeAbortInput()
{
    const CAbortSteps steps(m_AbortGate);
    m_bInAbort = 1;
    if (!ClaimAbort())
        return;
    if (m_bStandalone)
        AbortStandaloneFromInput(this);
    else
        AbortAndReport(this, ABORT_REASON_INPUT);
    LogError("Received ABORT Input");
}
