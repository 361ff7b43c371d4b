/*
 * Turns answers and reports of the marking program into replies to the Modbus masters. A handler
 * typically has two ways out: a user function request is answered directly with a payload or a
 * code, while a register request gets its values through the shared image, after which Complete or
 * Fail settles its pending bit and sends the response. The start, abort and end handlers also keep
 * one mark record; the flags for an unanswered start, a finished mark and a kept abort decide
 * which report may still change it.
 */
#include "CModbusTranslator.h"

#include <cstring>
#include <sched.h>

#include "CFile.h"
#include "ModbusTranslatorCodes.h"

// ---------------------------------------------------------------------------
// The marking program's answers.

// Result 0 refuses (the head in use, or not in standalone mode), result 1
// reports no marking; 0 means neither.
int CModbusTranslator::StartCode(uint32_t uResult, uint32_t uInfo) const
{
    // The word arrives unsigned, but the constant is compared as a signed number, hence the cast.
    if (uResult == 0)
        return static_cast<int32_t>(uInfo) == FILE_ERROR_STANDALONE_MARKING ? ERR_HEAD_IN_USE : ERR_NOT_STANDALONE;
    return uResult == 1 ? ERR_MARKING_NOT_DONE : 0;
}

int CModbusTranslator::PropertyCode(uint32_t uResult, uint32_t uInfo) const
{
    // Result 1 means something else here than in StartCode (34, not 32), so only result 0 is
    // passed on to it.
    if (uResult == 1)
        return ERR_NO_MARK_FILE;
    if (uResult == 0)
        return StartCode(uResult, uInfo);
    // Result 2 with a nonzero info word is the success case and gives 0; the same result with info
    // 0 says the property is not there.
    return uResult == 2 && uInfo == 0 ? ERR_INVALID_PROPERTY : 0;
}

void CModbusTranslator::OnTemperatures(float, float fFront, float fRear, int bFrontHot, int bRearHot)
{
    // Tenths, cut toward zero, as 16-bit two's complement: 36.57 gives 365 and -1.25 gives -12,
    // sent as 0xFFF4. The last cast keeps the sign from spreading into the upper half of the
    // 32-bit word.
    const uint32_t front = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int>(fFront * 10)));
    const uint32_t rear = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int>(fRear * 10)));
    if (IsUserRequest()) {
        unsigned char payload[8];
        PutBE16(payload, front);
        PutBE16(payload + 2, rear);
        PutBE16(payload + 4, bFrontHot ? 1 : 0);
        PutBE16(payload + 6, bRearHot ? 1 : 0);
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    // The image is filled before Complete, which may send the response straight from it.
    m_Image.Put16(MB_TEMP_FRONT, front);
    m_Image.Put16(MB_TEMP_REAR, rear);
    m_Image.Put16(MB_TEMP_FRONT_OT, bFrontHot ? 1 : 0);
    m_Image.Put16(MB_TEMP_REAR_OT, bRearHot ? 1 : 0);
    Complete(MB_PENDING_TEMPERATURES, 0);
}

// One callback brings both the result of a load and the answer to a question for the current file.
// They are told apart by the info word together with the count that AskCurrentFile keeps.
void CModbusTranslator::OnLoadFile(uint32_t uResult, int iNameLength, const unsigned char* pName, uint32_t uInfo)
{
    const bool bBusy = uResult == 0 && uInfo == FILE_RESULT_MARKING;
    // Info 1 alone is not enough: with no question open, the same words are judged as the result
    // of a load.
    const bool bCurrent = !bBusy && uInfo == CURRENT_FILE_ANSWER && m_nAwaitCurrentFile > 0;
    if (bCurrent)
        --m_nAwaitCurrentFile;
    const int nameLength = pName && iNameLength > 0 ? TextLength(pName, iNameLength) : 0;
    const bool bLoaded = !bBusy && !bCurrent && uResult != 0;
    // A new file makes the old mark's figures meaningless, so the record starts afresh. With the
    // done flag down, an abort reported from here on is entered in the record.
    if (bLoaded) {
        m_Record = SModbusMarkRecord();
        m_Record.uMarkCount = 0;
        m_bAbortKept = 0;
        m_bMarkDone = 0;
    }
    if (IsUserRequest()) {
        if (bBusy)
            SendUserReply(ERR_HEAD_IN_USE);
        else if (bCurrent && nameLength > 0)
            SendUserPayload(pName, nameLength);
        else if (bCurrent)
            SendUserReply(ERR_MARKING_NOT_DONE);
        else
            SendUserReply(bLoaded ? MB_REPLY_OK : MB_REPLY_LOAD_REFUSED);
        return;
    }
    if (bBusy) {
        // Fail rather than Complete: the master hears at once that the head is busy, even if the
        // read still waits for other answers.
        Fail(MB_PENDING_FILE, MB_EXC_BUSY);
    } else if (bCurrent) {
        m_Image.PutText(MB_FILENAME, MB_FILENAME_SIZE, pName, nameLength);
        Complete(MB_PENDING_FILE, 0);
    } else if (bLoaded) {
        Complete(MB_PENDING_FILE, 0);
    } else {
        Fail(MB_PENDING_FILE, MB_EXC_ILLEGAL_VALUE);
    }
}

void CModbusTranslator::OnStartMarking(uint32_t uResult, uint32_t uInfo)
{
    // Lowered whether the start was accepted or refused, because OnAbortMark leaves the record
    // alone for as long as it is up.
    m_bStartAsked = 0;
    const int code = StartCode(uResult, uInfo);
    if (code == 0) {
        // A wait for an earlier mark whose end never fully came (an abort
        // with only its first report) gets that mark's record, not the next.
        AnswerEndOfMarkWait(0);
        // Must follow the answer to the old waits, since it wipes the record they are sent. The
        // info word of an accepted start is the mark count.
        RestartRecord(uInfo);
        // The last mark's end may have come after this start was asked.
        m_bMarkDone = 0;
    } else {
        m_bMarkDone = 1;  // refused: nothing is running
    }
    if (IsUserRequest()) {
        if (code != 0) {
            SendUserReply(code);
        } else if (!m_Request.bWaitForEnd) {
            // Without a wait for the end, the reply is the mark count as four bytes.
            unsigned char payload[4];
            PutBE32(payload, uInfo);
            SendUserPayload(payload, sizeof(payload));
        } else {
            // The record goes at the end of the mark; the requests behind
            // this one do not wait for it.
            m_Queue.Hold(MB_HELD_END_OF_MARK, m_Request);
            m_Request.bLive = 0;
        }
        return;
    }
    if (code != 0)
        SetKorError(code);
    // The exception goes out only if the request is marked as failed; otherwise the write is
    // echoed.
    Complete(MB_PENDING_START, MB_EXC_ILLEGAL_FUNCTION);
}

void CModbusTranslator::OnMarkComplete(uint32_t uResult, uint32_t uInfo)
{
    // Both words 0 is a good end and has to be tested first: StartCode would take result 0 for a
    // refusal.
    const int code = uResult == 0 && uInfo == 0 ? 0 : StartCode(uResult, uInfo);
    m_bMarkDone = 1;  // a mark that ended is not running
    if (code != 0)
        SetKorError(code);
    // A waiting request is told status 0 at a good end, but an abort already entered keeps its
    // status 2.
    if (IsWaitingForEndOfMark() && !m_bAbortKept)
        m_Record.uStatus = 0;
    // Code 0 sends each waiting request the record; any other code is sent in its place.
    AnswerEndOfMarkWait(code);
}

void CModbusTranslator::OnLogMessage(const unsigned char* pText, uint32_t, int iLength)
{
    // Log lines go out only under the communication type that OnCommSettings turns into this flag.
    if (m_bWebComm)
        SendUnsolicited(MB_SUB_LOG_LINE, pText, iLength, true);
}

void CModbusTranslator::OnFileSpace(long long llUsed, long long llFree)
{
    const uint32_t used = static_cast<uint32_t>(llUsed);
    const uint32_t available = static_cast<uint32_t>(llFree);
    if (IsUserRequest()) {
        // Two zeros are taken as no figures at all, not as an empty store of no size.
        if (llUsed == 0 && llFree == 0) {
            SendUserReply(MB_REPLY_NO_SPACE_FIGURES);
            return;
        }
        unsigned char payload[8];
        PutBE32(payload, used);
        PutBE32(payload + 4, available);
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    // No pending bit is settled here: HandleReadHoldingRegs calls this itself while it serves a
    // read and sends the response afterwards.
    m_Image.Put32(MB_SPACE_USED, used);
    m_Image.Put32(MB_SPACE_FREE, available);
}

void CModbusTranslator::OnNetworkMount(uint32_t uResult, uint32_t uInfo)
{
    // Result 1 is a failed mount here (44), not the 32 that StartCode would make of it.
    const int code = uResult == 0 ? StartCode(uResult, uInfo) : uResult == 1 ? ERR_MOUNT_FAILED : 0;
    if (IsUserRequest()) {
        SendUserReply(code);
        return;
    }
    if (code != 0)
        SetKorError(code);
    Complete(MB_PENDING_MOUNT, MB_EXC_ILLEGAL_FUNCTION);
}

// An abort of a running mark brings two reports: the engine's, then the
// end status after the aborted piece's record. The first one that answers
// a request answers it; the status stays 2 through the piece's record.
// A report that comes while a start is still unanswered ends an abort the
// head took before that start: it answers its request and leaves the
// record, and the mark the start begins, alone.
void CModbusTranslator::OnAbortMark(uint32_t uWord1)
{
    // Traced for one abort: the first report finds the mark running, enters status 2 and sets both
    // flags; the second finds it done with the abort kept, lowers that flag and answers the waits
    // for the end. A further report leaves the record alone.
    if (!m_bStartAsked) {
        if (!m_bMarkDone) {
            m_Record.uServoStatus = uWord1;
            m_Record.uStatus = 2;
            m_bAbortKept = 1;
        } else if (m_bAbortKept) {
            m_bAbortKept = 0;
            AnswerEndOfMarkWait(0);
        }
        m_bMarkDone = 1;
    }
    const bool bUser = IsUserRequest();
    // The image is brought up to date in either case. A user request is answered here with the
    // record, a register write by Complete below.
    ReportEndOfMark(bUser);
    if (!bUser)
        Complete(MB_PENDING_ABORT, 0);
}

void CModbusTranslator::OnIOState(uint32_t uWord1, uint32_t uWord2)
{
    // Answers of the user function's input wait and I/O control. A refusal
    // (all bits set) answers a user request by the same bits too: the master
    // would otherwise wait for a reply that never comes.
    const bool bRefused = uWord1 == 0xFFFFFFFFu;
    // A refusal has these access bits set too, so a refused register request must be kept out of
    // this branch to reach Fail below.
    if ((uWord1 & (IO_ACCESS_WAIT | IO_ACCESS_WRITE_IOWORD)) && (!bRefused || IsUserRequest())) {
        // The request this answer was meant for is no longer open, so nothing may be sent.
        if (!m_Request.bLive)
            return;
        int code = MB_REPLY_OK;
        // With all bits set, a refusal passes this test as well, so a user request hears of it as
        // a timeout (80).
        if ((uWord1 & IO_ACCESS_WAIT) && (uWord1 & 0x08)) {
            code = ERR_WAIT_TIMEOUT;
            SetKorError(code);
        }
        SendUserReply(code);
        return;
    }
    // Reports with neither of those bits do not answer a user request and leave the image as it
    // is.
    if (IsUserRequest())
        return;
    if (uWord1 == 0xFFFFFFFFu && uWord2 == 0xFFFFFFFFu) {
        Fail(MB_PENDING_IO, MB_EXC_BUSY);
        return;
    }
    // The second word holds the inputs in bits 0 to 7 and the outputs in bits 8 to 15: 0x0503
    // means inputs 3, outputs 5.
    if (uWord1 & IO_ACCESS_READ)
        m_Image.Put16(MB_INPUTS, uWord2 & 0xFF);
    // The answer to a write refreshes only the outputs; the inputs in the image keep their last
    // read value.
    if (uWord1 & (IO_ACCESS_READ | IO_ACCESS_WRITE)) {
        m_Image.Put16(MB_OUTPUTS, (uWord2 >> 8) & 0xFF);
        Complete(MB_PENDING_IO, 0);
    }
}

// Runs for each piece's record. Ticks add up over the mark, so pieces of 100 and 120 give 220,
// while the other words replace what was there.
void CModbusTranslator::OnEndOfMark(const uint32_t* pWords)
{
    m_Record.uServoStatus = pWords[1];
    m_Record.uCurrentPiece = pWords[2];
    m_Record.uTicks += pWords[3];
    m_Record.uMarkCount = pWords[4];
    m_Record.uTickMin = pWords[5];
    m_Record.uTickMax = pWords[6];
    // With a count of 5, piece 3 gives status 1 and piece 5 gives 0. A count of 0 never reaches 0
    // here, and a kept abort holds its 2.
    if (!m_bAbortKept)
        m_Record.uStatus = m_Record.uMarkCount != 0 && m_Record.uMarkCount == m_Record.uCurrentPiece ? 0 : 1;
    // Only the image is refreshed; requests waiting for the end are answered by OnMarkComplete, an
    // abort's second report or the next accepted start.
    ReportEndOfMark(false);
    if (m_bWebComm) {
        unsigned char payload[MB_EOM_PAYLOAD_SIZE];
        EndOfMarkPayload(payload);
        SendUnsolicited(MB_SUB_END_OF_MARK, payload, sizeof(payload), true);
    }
}

void CModbusTranslator::OnEditProperty(uint32_t uResult, uint32_t uInfo)
{
    const int code = PropertyCode(uResult, uInfo);
    if (IsUserRequest()) {
        SendUserReply(code);
        return;
    }
    if (code != 0)
        SetKorError(code);
    // A head in use can pass, so it is reported as busy; the other codes blame the value.
    Complete(MB_PENDING_EDIT_PROPERTY, code == ERR_HEAD_IN_USE ? MB_EXC_BUSY : MB_EXC_ILLEGAL_VALUE);
}

void CModbusTranslator::OnGetProperty(uint32_t uResult, uint32_t uInfo, int iLength, const unsigned char* pValue)
{
    const int code = PropertyCode(uResult, uInfo);
    const bool bFound = uResult == 2 && uInfo != 0;
    // A missing value is treated as an empty one, so the pointer is never read with a length left
    // over.
    if (iLength < 0 || !pValue)
        iLength = 0;
    if (IsUserRequest()) {
        if (bFound)
            SendUserPayload(pValue, iLength);
        else
            SendUserReply(code);
        return;
    }
    // An unsuccessful lookup leaves the last value in the image.
    if (bFound)
        m_Image.PutText(MB_PROPERTY_VALUE, MB_PROPERTY_VALUE_SIZE, pValue, iLength);
    if (code != 0)
        SetKorError(code);
    Complete(MB_PENDING_GET_PROPERTY, code == ERR_HEAD_IN_USE ? MB_EXC_BUSY : MB_EXC_ILLEGAL_VALUE);
}

void CModbusTranslator::OnGetSystemParameter(uint32_t uFound, int iLength, const unsigned char* pValue)
{
    if (iLength < 0 || !pValue)
        iLength = 0;
    if (IsUserRequest()) {
        if (uFound)
            SendUserPayload(pValue, iLength);
        else
            SendUserReply(MB_REPLY_NO_PARAM);
        return;
    }
    if (uFound)
        m_Image.PutText(MB_PARAM_VALUE, MB_PARAM_VALUE_SIZE, pValue, iLength);
    else
        SetKorError(ERR_PARAM_NOT_FOUND);
    Complete(MB_PENDING_GET_PARAM, MB_EXC_BUSY);
}

void CModbusTranslator::OnSetSystemParameter(uint32_t uWord1, uint32_t)
{
    if (IsUserRequest()) {
        // The casts bring both arms of the conditional to int.
        SendUserReply(uWord1 == 0 ? static_cast<int>(ERR_PARAM_REFUSED) : static_cast<int>(MB_REPLY_OK));
        return;
    }
    // A refused value is not printed: it may be a password.
    if (uWord1 == 0)
        SetKorError(ERR_PARAM_REFUSED);
    Complete(MB_PENDING_SET_PARAM, MB_EXC_ILLEGAL_VALUE);
}

void CModbusTranslator::OnGetTime(int iCode, uint32_t uWord4, uint32_t uWord8, uint32_t uWord12, uint32_t uWord16)
{
    const bool bValid = (iCode & HOST_TIME_CODE) != 0;
    if (bValid) {
        const uint32_t words[4] = {uWord4, uWord8, uWord12, uWord16};
        // Each word carries two 16-bit fields, the lower half first: year 2024 and month 3 arrive
        // as 0x000307E8, so i = 0 stores 2024 and i = 1 stores 3.
        for (int i = 0; i < 8; ++i)
            m_Image.Put16(MB_TIME + 2 * i, (words[i / 2] >> (16 * (i % 2))) & 0xFFFF);
    }
    // A register read of the time sends its own response once the image is filled, so there is
    // nothing to complete.
    if (!IsUserRequest())
        return;
    // The payload is read back from the image, which is why the fields are stored first for user
    // requests too.
    if (bValid)
        SendUserPayload(m_Image.Bytes(MB_TIME), MB_TIME_SIZE);
    else
        SendUserReply(MB_REPLY_TIME_NOT_READ);
}

void CModbusTranslator::OnSetTime(int iCode)
{
    const bool bSet = (iCode & HOST_TIME_CODE) != 0;
    if (IsUserRequest()) {
        SendUserReply(bSet ? MB_REPLY_OK : MB_REPLY_TIME_NOT_SET);
        return;
    }
    if (!bSet)
        SetKorError(ERR_TIME_NOT_SET);
    // HandleWriteMultipleReg calls this directly, having set the pending bit first; without that
    // bit no response would go out.
    Complete(MB_PENDING_SET_TIME, MB_EXC_BUSY);
}

void CModbusTranslator::OnGetTimeZone(int iCode, const char* pszZone)
{
    if (!IsUserRequest())
        return;
    // The text may fill its buffer without a NUL, so the search is bounded. The NUL itself is not
    // sent.
    const int n = pszZone ? static_cast<int>(strnlen(pszZone, TIME_ZONE_TEXT_SIZE)) : 0;
    if ((iCode & HOST_TIME_CODE) && n > 0)
        SendUserPayload(reinterpret_cast<const unsigned char*>(pszZone), n);
    else
        SendUserReply(MB_REPLY_ZONE_NOT_READ);
}

void CModbusTranslator::OnSetTimeZone(int iCode)
{
    if (IsUserRequest())
        SendUserReply((iCode & HOST_TIME_CODE) ? MB_REPLY_OK : MB_REPLY_ZONE_NOT_SET);
}

void CModbusTranslator::OnUptime(uint32_t uSeconds)
{
    if (IsUserRequest()) {
        unsigned char payload[4];
        PutBE32(payload, uSeconds);
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    m_Image.Put32(MB_UPTIME, uSeconds);
    Complete(MB_PENDING_UPTIME, 0);
}

void CModbusTranslator::OnReboot()
{
    if (IsUserRequest())
        SendUserReply(MB_REPLY_OK);
}

void CModbusTranslator::OnHeadStatus(uint32_t uState, uint32_t uProgram)
{
    // Such a report is dropped and settles nothing: a request for the head status stays pending
    // until another one comes.
    if (uProgram == PROGRAM_ID_IGNORED) {
        sched_yield();
        return;
    }
    // The program comes first, then bits 0, 1 and 3 of the state; bit 2 is left out. State 9 gives
    // 1, 0, 1.
    const uint32_t values[4] = {uProgram == MARKER_PROGRAM_ID ? 1u : 2u, uState & 1, (uState >> 1) & 1, (uState >> 3) & 1};
    if (IsUserRequest()) {
        // A user request gets one byte for each value, a register read two.
        const unsigned char payload[4] = {static_cast<unsigned char>(values[0]), static_cast<unsigned char>(values[1]),
                                          static_cast<unsigned char>(values[2]), static_cast<unsigned char>(values[3])};
        SendUserPayload(payload, sizeof(payload));
        return;
    }
    for (int i = 0; i < 4; ++i)
        m_Image.Put16(MB_HEAD_PROGRAM + 2 * i, values[i]);
    Complete(MB_PENDING_HEAD_STATUS, 0);
}

void CModbusTranslator::OnCommSettings(uint32_t uUserFunction, uint32_t uCommType)
{
    const long code = static_cast<int32_t>(uUserFunction);
    // A refused code leaves the old one in force, so user requests go on being recognised.
    if (IsUsableUserFunction(code))
        m_iUserFunction = static_cast<int>(code);
    else
        LogRefusedUserFunction(code, m_iUserFunction);
    // Applied even when the function code was refused.
    m_bWebComm = uCommType == 2;
}

void CModbusTranslator::OnFormatFilestore(uint32_t uResult, uint32_t)
{
    if (!IsUserRequest())
        return;
    // Only busy and done are answered; any other result sends nothing.
    if (static_cast<int32_t>(uResult) == FORMAT_BUSY)
        SendUserReply(ERR_HEAD_IN_USE);
    else if (uResult == FORMAT_DONE)
        SendUserReply(MB_REPLY_OK);
}

void CModbusTranslator::OnIOChange(uint32_t uInputs, uint32_t)
{
    const unsigned char payload[8] = {static_cast<unsigned char>(uInputs & 0xFF), 0xFF, 0, 0, 0, 0, 0, 0};
    // Sent whatever the communication type, unlike log lines and piece records.
    SendUnsolicited(MB_SUB_INPUT_CHANGE, payload, sizeof(payload), false);
}

// A refused start ends the update in the bridge too: its buffer and owner go.
void CModbusTranslator::OnUpdateStart(uint32_t uWord2)
{
    if (!IsUserRequest())
        return;
    // Only a flag is raised here; the buffer itself is not touched in this handler.
    if (uWord2 == 0)
        m_bUpdateRefused = 1;
    SendUserReply(uWord2 == 0 ? MB_REPLY_UPDATE_START : MB_REPLY_OK);
}

void CModbusTranslator::OnUpdatePacket(uint32_t uWord2)
{
    if (IsUserRequest())
        SendUserReply(uWord2 == 0 ? MB_REPLY_UPDATE_PACKET : MB_REPLY_OK);
}

void CModbusTranslator::OnUpdateEnd(uint32_t uWord2)
{
    // While an end is under way, an answer counts only if it has been announced by the second
    // flag.
    if (m_bUpdateEnding && !m_bUpdateEndAnswers)
        return;
    // Used up by the one answer, so a further one during the same end is dropped.
    m_bUpdateEndAnswers = 0;
    OnUpdatePacket(uWord2);
}
