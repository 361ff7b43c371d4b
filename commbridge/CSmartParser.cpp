/*
 * Turns the bytes of one ring into requests on a CSmartTranslator. Parse repeats ParseMessage
 * until a pass uses up nothing; each pass picks an input rule from the translator's transfer
 * flags, reads what that rule allows into the one frame buffer and hands it to Command. Outside a
 * transfer the input is frames that hold a command number, some followed by a second frame with
 * data; in the later steps of a transfer it is raw handshake bytes and blocks. The transfer state
 * lives in the translator, and this parser sets only some of its values.
 */
#include "CSmartParser.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

#include "CCircBuffer.h"
#include "CFile.h"
#include "CSmartTranslator.h"
#include "Log.h"

namespace {

const int kReplyPause = 300;  // microseconds
const int kVolumeFilestore = 2;

// Downloads and uploads number their states separately: 4 is DOWNLOAD_BLOCKS in one and
// UPLOAD_WAIT_EOT_ACK in the other. A state therefore means something only together with
// m_bDownloadActive or m_bUploadActive.
enum {
    COMMAND_DOWNLOAD = -2,
    COMMAND_UPLOAD = -22,
    DOWNLOAD_WAIT_NAK = 3,
    DOWNLOAD_BLOCKS = 4,
    DOWNLOAD_WAIT_EOT = 5,
    UPLOAD_WAIT_EOT_ACK = 4,
    // The largest file whose 256-byte block count fits the block counter.
    DOWNLOAD_SIZE_MAX = 0xFFFF * SMART_BLOCK_DATA,
};

// A decimal number with leading blanks and a sign; anything else reads as 0.
long long Number(const std::string& text)
{
    // strtoll leaves errno alone on success, so an old ERANGE would turn a good number into 0.
    errno = 0;
    // Conversion stops at the first character that is no digit: "12x" gives 12, an empty text 0.
    long long v = strtoll(text.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

// A number outside int becomes 0 instead of being cut to some other command. Command answers 0
// with the file list, as it does a frame without digits.
int CommandNumber(const std::string& text)
{
    const long long v = Number(text);
    return (v > INT_MAX || v < INT_MIN) ? 0 : static_cast<int>(v);
}

// Part i (from 0) of a text whose parts are separated by RS; empty when the
// separator before it is missing. The last wanted part runs to the end.
std::string Part(const std::string& text, int i, bool bLast)
{
    // With the text a RS b RS c, part 1 is "b", or "b RS c" when bLast is set; part 3 is empty
    // because the third separator is missing.
    size_t from = 0;
    for (int k = 0; k < i; ++k) {
        from = text.find(static_cast<char>(SMART_RS), from);
        if (from == std::string::npos)
            return std::string();
        ++from;
    }
    const size_t end = bLast ? std::string::npos : text.find(static_cast<char>(SMART_RS), from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

CSmartParser::CSmartParser(CSmartTranslator* pTranslator)
    : m_pTranslator(pTranslator), m_pFrameBuffer(static_cast<unsigned char*>(malloc(SMART_FRAME_BUFFER))),
      m_nDownloadSize(0), m_nBlockCount(0), m_nNextBlock(0), m_nFrameLength(0), m_bDropping(0), m_llDropped(0),
      m_iDiscarded(0)
{
    // Construction goes on without the buffer; Parse then returns at once, so the buffer is not
    // used while null.
    if (!m_pFrameBuffer)
        LogError("Could not allocate %d Bytes of data in CSmartParser Constructor!", SMART_FRAME_BUFFER);
}

CSmartParser::~CSmartParser() { free(m_pFrameBuffer); }

// Clears what the parser itself holds of a download and of an overlong frame. The active flags and
// the transfer state belong to the translator and stay as they are.
void CSmartParser::Reset()
{
    m_strDownloadName.Empty();
    m_nDownloadSize = 0;
    m_nBlockCount = 0;
    m_nNextBlock = 0;
    m_nFrameLength = 0;
    m_bDropping = 0;
    m_llDropped = 0;
}

void CSmartParser::Parse(CCircBuffer* pRing)
{
    if (!m_pFrameBuffer)
        return;
    // A pass that merely dropped bytes also returns a positive count, so the loop goes on to a
    // frame waiting behind them.
    while (ParseMessage(pRing) > 0) {
    }
}

// With the ring empty, a pass during a transfer reaches CheckDownloadInput or CheckUploadInput,
// whose resend timers would not run otherwise.
void CSmartParser::Idle(CCircBuffer* pRing) { Parse(pRing); }

// Returns the bytes used up in this pass, dropped ones included; 0 tells Parse to stop until more
// input comes.
int CSmartParser::ParseMessage(CCircBuffer* pRing)
{
    m_iDiscarded = 0;
    int found = 0;
    // Tested before the transfer state, so an ESC at the front asks for the abort in whatever mode
    // the parser is.
    if (pRing->PeekByteIs(0, &found, SMART_ESC)) {
        DropBytes(pRing, 1);
        m_pTranslator->RequestAbortMark();
        usleep(kReplyPause);
        m_pTranslator->RequestHeadStatus();
        usleep(kReplyPause);
        return 1;
    }
    const CSmartTranslator& t = *m_pTranslator;
    int take;
    // The first download steps (states 0 to 2) still arrive as frames; from DOWNLOAD_WAIT_NAK on
    // the input is raw.
    if (t.m_bDownloadActive && t.m_nTransferState >= DOWNLOAD_WAIT_NAK)
        take = CheckDownloadInput(pRing);
    else if (t.m_bUploadActive && t.m_nTransferState != 0)
        take = CheckUploadInput(pRing);
    else
        take = NextFrameLength(pRing);
    if (take <= 0)
        return m_iDiscarded;
    int len = take;
    if (!pRing->Read(m_pFrameBuffer, &len))
        return m_iDiscarded;
    m_nFrameLength = take;
    int command;
    // During a transfer the input is not read as a command number: a file name or a data block
    // goes straight to the step method.
    if (t.m_bDownloadActive)
        command = COMMAND_DOWNLOAD;
    else if (t.m_bUploadActive)
        command = COMMAND_UPLOAD;
    else
        command = CommandNumber(FrameText());
    // Command adds the length of a second frame to this count when it reads one.
    int taken = take;
    Command(command, pRing, &taken);
    return taken + m_iDiscarded;
}

std::string CSmartParser::FrameText() const
{
    // The first and last bytes, STX and ETX, are cut off. Without this test a length of 1 would
    // give -1, a huge size_t.
    if (m_nFrameLength < 2)
        return std::string();
    return std::string(reinterpret_cast<const char*>(m_pFrameBuffer) + 1, static_cast<size_t>(m_nFrameLength - 2));
}

// ---------------------------------------------------------------------------
// What the input rules take, and what they drop.

void CSmartParser::DropBytes(CCircBuffer* pRing, int iCount)
{
    // Reads in pieces no larger than the frame buffer and overwrites its content, so a frame's
    // text must be taken out before anything is dropped.
    while (iCount > 0) {
        int len = iCount < SMART_FRAME_BUFFER ? iCount : SMART_FRAME_BUFFER;
        if (!pRing->Read(m_pFrameBuffer, &len))
            return;
        iCount -= len;
        m_iDiscarded += len;
    }
}

void CSmartParser::EndDropping(int iLastBytes)
{
    m_llDropped += iLastBytes;
    // The count is kept as long long because an endless frame can outgrow an int; the logged
    // figure stops at INT_MAX.
    LogError("Frame too long, %d bytes dropped", m_llDropped > INT_MAX ? INT_MAX : static_cast<int>(m_llDropped));
    m_bDropping = 0;
    m_llDropped = 0;
}

// A frame starts at its STX: what comes before it is dropped as it comes,
// except an ESC, which aborts once it is at the front. The bytes dropped.
int CSmartParser::DropBeforeStx(CCircBuffer* pRing)
{
    // Looks at no more than 64 bytes. A longer run of stray bytes goes over several passes, as
    // each drop makes Parse call again.
    unsigned char head[64];
    int n = pRing->GetCount();
    if (n > static_cast<int>(sizeof(head)))
        n = sizeof(head);
    if (n <= 0 || !pRing->Peek(head, &n))
        return 0;
    int stray = 0;
    while (stray < n && head[stray] != SMART_STX && head[stray] != SMART_ESC)
        ++stray;
    DropBytes(pRing, stray);
    return stray;
}

// Returns the length of a complete frame that fits the buffer, else 0. While m_bDropping is set,
// the bytes are the rest of an overlong frame, so the search for an STX is left out until its ETX
// has been dropped.
int CSmartParser::NextFrameLength(CCircBuffer* pRing)
{
    int found = 0;
    unsigned char last = 0;
    int len = 0;
    // Nothing yet: bytes the reader appends after this look would reach the
    // frame search below without the stray-byte check, and stray bytes
    // before their STX would be taken as the frame's text.
    if (pRing->GetCount() <= 0)
        return 0;
    // An ETX first is no frame (and would stop the ring's frame search).
    if (pRing->PeekByteIs(0, &found, SMART_ETX)) {
        DropBytes(pRing, 1);
        if (m_bDropping)
            EndDropping(1);
        return 0;
    }
    if (!m_bDropping && DropBeforeStx(pRing) > 0)
        return 0;
    // Counted before the search: the reader may append an ETX (and frames
    // after it) meanwhile, and those bytes must not be dropped unseen.
    const int held = pRing->GetCount();
    if (pRing->GetEtxMessageLength(&last, &len)) {
        if (len <= SMART_FRAME_BUFFER && !m_bDropping)
            return len;
        DropBytes(pRing, len);
        if (!m_bDropping)
            m_llDropped = 0;
        EndDropping(len);
        return 0;
    }
    if (m_bDropping || held > SMART_FRAME_BUFFER) {
        // It can never fit: drop it now and up to its ETX as it comes.
        if (!m_bDropping)
            m_llDropped = 0;
        m_bDropping = 1;
        DropBytes(pRing, held);
        m_llDropped += held;
    }
    return 0;
}

// Sends pszFrame as a frame, or cByte raw when pszFrame is null, if a second has passed since
// m_tvTransferTime. From 10.9 s to 12.1 s is 2000000 - 800000 = 1200000 microseconds, so it sends.
void CSmartParser::ResendOnceASecond(const char* pszFrame, unsigned char cByte)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    const struct timeval& then = m_pTranslator->m_tvTransferTime;
    const long long elapsed = (now.tv_sec - then.tv_sec) * 1000000LL + (now.tv_usec - then.tv_usec);
    // A negative difference means the clock was set back; sending then also stores the new time,
    // so the timer does not stall until the clock catches up.
    if (elapsed >= 0 && elapsed < 1000000)
        return;
    if (pszFrame)
        m_pTranslator->SendFrame("%s", pszFrame);
    else
        m_pTranslator->SendByte(cByte);
    m_pTranslator->m_tvTransferTime = now;
}

int CSmartParser::CheckDownloadInput(CCircBuffer* pRing)
{
    int found = 0;
    const int state = m_pTranslator->m_nTransferState;
    // Blocks have no ETX to search for, since their data may hold that byte; a block is taken once
    // all its bytes are there.
    if (state == DOWNLOAD_BLOCKS)
        return pRing->GetCount() >= TRANSFER_BLOCK_SIZE ? TRANSFER_BLOCK_SIZE : 0;
    const unsigned char wanted = state == DOWNLOAD_WAIT_NAK ? static_cast<unsigned char>(SMART_NAK) : static_cast<unsigned char>(SMART_EOT);
    // Counted before the look: a handshake byte arriving after an empty look
    // must not be taken for a stray byte and dropped.
    if (pRing->GetCount() == 0) {
        if (state == DOWNLOAD_WAIT_NAK)
            ResendOnceASecond("NAK", 0);
        return 0;
    }
    if (pRing->PeekByteIs(0, &found, wanted))
        return 1;
    // Anything else would wait before the handshake byte for ever.
    DropBytes(pRing, 1);
    return 0;
}

int CSmartParser::CheckUploadInput(CCircBuffer* pRing)
{
    // Any byte is taken here, one at a time; UploadStep decides what it means in the current
    // state.
    if (pRing->GetCount() > 0)
        return 1;
    if (m_pTranslator->m_nTransferState == UPLOAD_WAIT_EOT_ACK)
        ResendOnceASecond(nullptr, SMART_EOT);
    return 0;
}

// ---------------------------------------------------------------------------
// Commands.

BOOL CSmartParser::SecondFrame(CCircBuffer* pRing, int* pTaken, std::string* pText)
{
    unsigned char last = 0;
    int len = 0;
    if (!pRing->GetEtxMessageLength(&last, &len) || len > SMART_FRAME_BUFFER)
        return FALSE;
    if (!pRing->Read(m_pFrameBuffer, &len))
        return FALSE;
    m_nFrameLength = len;
    *pTaken += len;
    *pText = FrameText();
    return TRUE;
}

// The frame holds object RS property, and for a set RS value. The last part runs to the end, so a
// value may itself contain RS; it may also be empty, while object and property may not.
void CSmartParser::PropertyCommand(CCircBuffer* pRing, int* pTaken, BOOL bSet)
{
    std::string text;
    if (!SecondFrame(pRing, pTaken, &text))
        return;
    const std::string object = Part(text, 0, false);
    const std::string property = Part(text, 1, !bSet);
    if (bSet) {
        const std::string value = Part(text, 2, true);
        m_pTranslator->m_strSetObject = object.c_str();
        m_pTranslator->m_strSetProperty = property.c_str();
        m_pTranslator->m_strSetValue = value.c_str();
        if (!object.empty() && !property.empty()) {
            m_pTranslator->RequestEditProperty(object.c_str(), property.c_str(), value.c_str());
            return;
        }
    } else if (!object.empty() && !property.empty()) {
        m_pTranslator->RequestGetProperty(object.c_str(), property.c_str());
        return;
    }
    m_pTranslator->SendFrame("LInvalid Property Value");
}

void CSmartParser::FileNameCommand(int iCommand, CCircBuffer* pRing, int* pTaken)
{
    std::string name;
    if (!SecondFrame(pRing, pTaken, &name))
        return;
    // Names end at a NUL, as they do for the marking program.
    name = name.c_str();
    if (name.empty()) {
        m_pTranslator->SendFrame(iCommand == -19 ? "LInvalid IO State" : "LInvalid File Name");
        return;
    }
    switch (iCommand) {
    case -12: m_pTranslator->RequestLoadFile(name.c_str(), 0); break;
    case -17: m_pTranslator->DeleteFile(name.c_str()); break;
    case -19: m_pTranslator->RequestReadInputs(2, name.c_str()); break;
    // What is left here is COMMAND_UPLOAD, which Command passes on only while no upload is active.
    default:
        m_pTranslator->ExpectUpload(name.c_str());
        usleep(kReplyPause);
        break;
    }
}

void CSmartParser::Command(int iCommand, CCircBuffer* pRing, int* pTaken)
{
    CSmartTranslator& t = *m_pTranslator;
    switch (iCommand) {
    case 0:
    case -13: t.SendFileList(); break;
    case 1: t.RequestCurrentFile(); break;
    case 2: t.RequestStartMarking(); break;
    case 5: t.RequestHeadStatus(); break;
    case COMMAND_DOWNLOAD: DownloadStep(); break;
    case -3: t.RequestFormatFilestore(); break;
    case -9: PropertyCommand(pRing, pTaken, FALSE); break;
    case -10: PropertyCommand(pRing, pTaken, TRUE); break;
    case -11: t.RequestTemperatures(); break;
    case -18: t.RequestReadInputs(1, ""); break;
    // Answered from the bridge's own view of the volume, by calling the answer handler directly.
    case -20: t.OnFileSpace(CFile::GetUsedSpace(kVolumeFilestore), CFile::GetFreeSpace(kVolumeFilestore)); break;
    case COMMAND_UPLOAD:
        // The same number starts an upload by name and, once one is active, carries each of its
        // handshake bytes.
        if (t.m_bUploadActive)
            UploadStep();
        else
            FileNameCommand(iCommand, pRing, pTaken);
        break;
    case -12:
    case -17:
    case -19: FileNameCommand(iCommand, pRing, pTaken); break;
    case -99: break;
    default:
        LogStdout("Unknown Command: %d\n", iCommand);
        usleep(kReplyPause);
        break;
    }
}

// ---------------------------------------------------------------------------
// The transfers.

void CSmartParser::DownloadStep()
{
    CSmartTranslator& t = *m_pTranslator;
    switch (t.m_nTransferState) {
    case 0:
        t.m_bDownloadActive = 1;
        t.SendFrame("ACK");
        t.m_nTransferState = 1;
        break;
    case 1:
        m_strDownloadName = ("/" + FrameText()).c_str();
        t.SendFrame("ACK");
        t.m_nTransferState = 2;
        break;
    case 2: {
        const long long size = Number(FrameText());
        if (size <= 0 || size > DOWNLOAD_SIZE_MAX) {
            // The block counter could not count its blocks; an empty file
            // sends none, and its download would take later frames as blocks.
            t.SendFrame("NAK");
            t.m_bDownloadActive = 0;
            t.m_nTransferState = 0;
            break;
        }
        m_nDownloadSize = static_cast<uint32_t>(size);
        // Rounds up to whole blocks: with 256 data bytes each, 1024 bytes give 1279 / 256 = 4
        // blocks and 1025 give 5.
        m_nBlockCount = static_cast<uint16_t>((m_nDownloadSize + SMART_BLOCK_DATA - 1) / SMART_BLOCK_DATA);
        m_nNextBlock = 1;
        // The state stays 2 here and no ACK is sent; DOWNLOAD_WAIT_NAK has to be set from outside
        // this parser before blocks are accepted.
        t.RequestFileDownLoad(m_strDownloadName.m_pData, m_nDownloadSize);
        break;
    }
    case DOWNLOAD_WAIT_NAK: t.m_nTransferState = DOWNLOAD_BLOCKS; break;
    case DOWNLOAD_BLOCKS:
        if (m_nNextBlock <= m_nBlockCount) {
            // The data starts behind three leading bytes. The last block is passed with the full
            // block length too, together with the file's total size.
            t.RequestPacketDownLoad(m_pFrameBuffer + 3, m_nNextBlock, m_nBlockCount, SMART_BLOCK_DATA, m_nDownloadSize);
            t.SendFrame("ACK");
            ++m_nNextBlock;
        }
        break;
    case DOWNLOAD_WAIT_EOT:
        t.m_bDownloadActive = 0;
        t.SendFrame("ACK");
        t.m_nTransferState = 0;
        break;
    default: break;
    }
}

// Handles one reply byte: ACK starts the upload, NAK fetches the first block, then ACK asks for
// the next block and NAK for the same one again. Other bytes cancel in states 1 and 3 but are
// ignored in state 2.
void CSmartParser::UploadStep()
{
    CSmartTranslator& t = *m_pTranslator;
    const unsigned char c = m_pFrameBuffer[0];
    switch (t.m_nTransferState) {
    case 1:
        if (c == SMART_ACK) {
            t.m_nTransferState = 2;
        } else {
            t.SendFrame("LUpload Cancelled");
            t.EndUpload();
        }
        break;
    case 2:
        if (c == SMART_NAK) {
            t.SendFrame("NAK");
            t.SendTransferBlock();
            t.m_nTransferState = 3;
        }
        break;
    case 3:
        // The last block is done only when it is acknowledged; a NAK for it still falls through to
        // the resend below.
        if (c == SMART_ACK && t.m_bLastBlock) {
            t.m_bLastBlock = 0;
            t.SendByte(SMART_EOT);
            // Starts the one-second timer by which CheckUploadInput repeats the EOT until a byte
            // comes.
            gettimeofday(&t.m_tvTransferTime, nullptr);
            t.m_nTransferState = UPLOAD_WAIT_EOT_ACK;
        } else if (c == SMART_ACK) {
            t.SendNextBlock();
        } else if (c == SMART_NAK) {
            t.SendTransferBlock();
        } else {
            t.SendFrame("LUpload Cancelled");
            t.EndUpload();
        }
        break;
    default:
        // Whatever byte answers the EOT ends the upload; one other than ACK is reported first.
        if (c != SMART_ACK)
            t.SendFrame("LUpload Failed At End");
        t.EndUpload();
        break;
    }
    usleep(kReplyPause);
}
