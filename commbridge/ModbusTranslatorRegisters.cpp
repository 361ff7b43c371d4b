/*
 * Serves register reads and writes on the byte image. A request is checked first, then what the
 * bridge knows itself is refreshed in the image, and for the rest a pending bit is set for each
 * answer needed and the marking program is asked. Complete and Fail, called as the answers come
 * in, clear those bits and send the one response. Writes that take several texts store them in the
 * image and build the request from there, so names from earlier writes are used again.
 */
#include "CModbusTranslator.h"

#include <string>

#include "CFile.h"
#include "ModbusTranslatorCodes.h"

namespace {

const char kWriteMulti[] = "CModbusTranslator::HandleWriteMultipleReg";
// Any of these in a read makes the bridge copy its mark record to the image before it answers.
const int kEomFields[] = {MB_MARK_STATUS, MB_MARK_COUNT, MB_CURRENT_PIECE, MB_TICKS, MB_TICK_MIN, MB_TICK_MAX,
                          MB_SERVO_STATUS};


// The user function's reports the bridge answers from its own image and clock.
enum {
    SUB_REPORT_END_OF_MARK = 37,
    SUB_REPORT_HOST_TIME = 65,
};

// The registers a read covers. A field takes part when its first register
// is read whole: a read at an odd address holds half registers only.
struct SReadSpan {
    // Both are byte offsets into the image, and the end is not included: two registers from byte
    // 10 give 10 and 14, which holds the registers at 10 and 12.
    int first;
    int end;
    bool Has(int off) const { return first <= off && off + 2 <= end; }
    // Both ends are included, in steps of one register.
    bool HasAny(int from, int to) const
    {
        for (int off = from; off <= to; off += 2)
            if (Has(off))
                return true;
        return false;
    }
    // The marking program's answers the read waits for.
    uint32_t Pending() const
    {
        uint32_t pending = 0;
        if (Has(MB_INPUTS) || Has(MB_OUTPUTS))
            pending |= MB_PENDING_IO;
        if (Has(MB_UPTIME))
            pending |= MB_PENDING_UPTIME;
        if (HasAny(MB_TEMP_FRONT, MB_TEMP_REAR_OT))
            pending |= MB_PENDING_TEMPERATURES;
        if (HasAny(MB_HEAD_PROGRAM, MB_HEAD_BIT3))
            pending |= MB_PENDING_HEAD_STATUS;
        // For the three texts only the first register counts. A read that starts further inside
        // one does not ask the marking program for it.
        if (Has(MB_FILENAME))
            pending |= MB_PENDING_FILE;
        if (Has(MB_PROPERTY_VALUE))
            pending |= MB_PENDING_GET_PROPERTY;
        if (Has(MB_PARAM_VALUE))
            pending |= MB_PENDING_GET_PARAM;
        return pending;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Register responses.

void CModbusTranslator::SendReadResponse()
{
    const int bytes = 2 * m_Request.uCount;
    // The error belongs to the peer while the image is shared, so it is put in just before the
    // copy.
    m_Image.Put16(MB_KOR_ERROR, Peer().uKorError);
    memcpy(m_Reply, m_Request.header, MB_HEADER_SIZE);
    // Fits one byte, as HandleReadHoldingRegs allows at most 125 registers, or 250 bytes.
    m_Reply[8] = static_cast<unsigned char>(bytes);
    memcpy(m_Reply + 9, m_Image.Bytes(m_Request.uAddress), bytes);
    SendFrame(9 + bytes);
}

void CModbusTranslator::SendEchoResponse()
{
    memcpy(m_Reply, m_Request.header, MB_HEADER_SIZE);
    PutBE16(m_Reply + 8, m_Request.uAddress);
    // For a single write this field holds the value written, for a multiple write the number of
    // registers; sending it back gives the normal response to both.
    PutBE16(m_Reply + 10, m_Request.uCount);
    SendFrame(12);
}

void CModbusTranslator::SendWriteResponse() { SendEchoResponse(); }

void CModbusTranslator::SendRegisterResponse()
{
    switch (m_Request.header[7]) {
    case MB_FC_READ_HOLDING:
    case MB_FC_READ_INPUT: SendReadResponse(); break;
    case MB_FC_WRITE_SINGLE: SendEchoResponse(); break;
    case MB_FC_WRITE_MULTIPLE: SendWriteResponse(); break;
    default: break;
    }
}

void CModbusTranslator::Complete(uint32_t uBit, int iException)
{
    // An answer that this request does not wait for, such as a late one after Fail, is ignored.
    if (!(m_Request.uPending & uBit))
        return;
    m_Request.uPending &= ~uBit;
    // A read of uptime and temperatures waits for two bits; the first answer stops here and the
    // second sends the response.
    if (m_Request.uPending != 0)
        return;
    // Both are needed for an exception: a handler that passes 0 gets the normal response even if
    // the request is marked as failed.
    if (m_Request.bError && iException)
        SendException(iException, m_Request.header[7]);
    else
        SendRegisterResponse();
}

void CModbusTranslator::Fail(uint32_t uBit, int iException)
{
    if (!(m_Request.uPending & uBit))
        return;
    // All bits go, so answers still under way cannot send a second response.
    m_Request.uPending = 0;
    SendException(iException, m_Request.header[7]);
}
// ---------------------------------------------------------------------------
// Register requests.

// A read that needs nothing of the marking program, and the user
// function's reports from the bridge's own image and clock.
bool CModbusTranslator::IsAnsweredLocally(const unsigned char* pRequest) const
{
    const int function = pRequest[7];
    const unsigned char* pData = pRequest + MB_HEADER_SIZE;
    const int length = static_cast<int>(GetBE16(pRequest + 4));
    if (GetBE16(pRequest + 2) != 0)
        return true;  // not Modbus: skipped unanswered
    if (function == MB_FC_READ_HOLDING || function == MB_FC_READ_INPUT) {
        const int first = static_cast<int>(GetBE16(pData));
        // A count of 0 covers nothing and so counts as local too: it is refused without the
        // marking program.
        return SReadSpan{first, first + 2 * static_cast<int>(GetBE16(pData + 2))}.Pending() == 0;
    }
    // The length field also counts the unit and function bytes, which are the 2 here.
    if (function != m_iUserFunction || length < 2 + MB_USER_HEADER_SIZE)
        return false;
    const int sub = static_cast<int>(GetBE16(pData));
    return sub == SUB_REPORT_END_OF_MARK || sub == SUB_REPORT_HOST_TIME;
}

void CModbusTranslator::HandleReadHoldingRegs(int iFunction)
{
    m_Request.uPending = 0;
    const int q = m_Request.uCount;
    if (q < 1 || q > MB_READ_MAX) {
        LogStdout("HandleReadHoldingRegs Invalid num registers: %d\n", q);
        SetKorError(0);
        SendException(MB_EXC_ILLEGAL_VALUE, iFunction);
        return;
    }
    const int first = m_Request.uAddress;
    const int end = first + 2 * q;
    // Addresses are byte offsets while the count is in registers, hence the doubling above.
    if (end > MB_IMAGE_SIZE) {
        SendException(MB_EXC_ILLEGAL_ADDRESS, iFunction);
        return;
    }
    const SReadSpan span{first, end};
    auto has = [&span](int off) { return span.Has(off); };
    auto hasAny = [&span](int from, int to) { return span.HasAny(from, to); };
    // A read of the error register must not clear what it came to fetch; any other read does.
    if (!has(MB_KOR_ERROR))
        SetKorError(0);
    const bool bProperty = has(MB_PROPERTY_VALUE);
    // The value belongs to the names in the image, so both must have been written before.
    if (bProperty && (m_Image.IsEmpty(MB_OBJECT_NAME) || m_Image.IsEmpty(MB_PROPERTY_NAME))) {
        SetKorError(ERR_INVALID_PROPERTY);
        SendException(MB_EXC_ILLEGAL_VALUE, iFunction);
        return;
    }
    const bool bParam = has(MB_PARAM_VALUE);
    if (bParam && m_Image.IsEmpty(MB_PARAM_NAME)) {
        SetKorError(ERR_PARAM_NOT_FOUND);
        SendException(MB_EXC_ILLEGAL_VALUE, iFunction);
        return;
    }

    bool bLocal = has(MB_KOR_ERROR);
    bool bEom = false;
    for (int off : kEomFields)
        bEom = bEom || has(off);
    // Fills the image only; the response is sent further down, once everything else is known.
    if (bEom)
        ReportEndOfMark(false);
    if (hasAny(MB_TIME, MB_TIME_LAST))
        ReportHostTime();
    // The file system is asked only if the read covers one of the two figures.
    if (has(MB_SPACE_USED) || has(MB_SPACE_FREE))
        OnFileSpace(CFile::GetUsedSpace(2), CFile::GetFreeSpace(2));
    bLocal = bLocal || bEom || hasAny(MB_TIME, MB_TIME_LAST) || has(MB_SPACE_USED) || has(MB_SPACE_FREE);

    const uint32_t pending = span.Pending();
    if (!pending) {
        // A read that covers no known field is refused. If it covers at least one, the other
        // registers go out as they stand in the image.
        if (bLocal)
            SendReadResponse();
        else
            SendException(MB_EXC_ILLEGAL_ADDRESS, iFunction);
        return;
    }
    // Set before anything is asked, since Complete ignores an answer whose bit is not up.
    m_Request.uPending = pending;
    if (pending & MB_PENDING_IO)
        RequestReadInputs(1, nullptr);
    if (pending & MB_PENDING_UPTIME)
        RequestUptime();
    if (pending & MB_PENDING_TEMPERATURES)
        RequestTemperatures();
    if (pending & MB_PENDING_HEAD_STATUS)
        RequestHeadStatus();
    if (pending & MB_PENDING_FILE)
        AskCurrentFile();
    if (pending & MB_PENDING_GET_PROPERTY) {
        // Each text is followed by its own NUL, and the string's size counts both: names "A" and
        // "B" make four bytes.
        std::string block = std::string(m_Image.Text(MB_OBJECT_NAME)) + '\0' + m_Image.Text(MB_PROPERTY_NAME) + '\0';
        RequestGetProperty(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
    }
    if (pending & MB_PENDING_GET_PARAM)
        RequestGetSystemParameter(m_Image.Text(MB_PARAM_NAME));
}

void CModbusTranslator::HandleWriteSingleReg()
{
    SetKorError(0);
    m_Request.uPending = 0;
    const int a = m_Request.uAddress;
    const int v = m_Request.uCount;
    // The outputs can be written at two addresses.
    if (a == 1 || a == MB_OUTPUTS) {
        m_Request.uPending = MB_PENDING_IO;
        // Moves the value to bits 8 to 15, where OnIOState finds the outputs: 5 becomes 0x0500.
        RequestSetOutputs(static_cast<uint32_t>(v) * 256);
    } else if (a == MB_HEAD_BIT3 - 1 || a == MB_HEAD_BIT3) {
        // The value written plays no part; any write here asks for the mount.
        m_Request.uPending = MB_PENDING_MOUNT;
        RequestNetworkMount();
    } else if (a == MB_MARK_STATUS - 1 || a == MB_MARK_STATUS) {
        // 1 starts a mark and 2 aborts it; other values are refused without asking the marking
        // program.
        if (v == 1) {
            m_Request.bWaitForEnd = 0;
            m_Request.uPending = MB_PENDING_START;
            RequestStartMarking();
        } else if (v == 2) {
            m_Request.uPending = MB_PENDING_ABORT;
            RequestAbortMark();
        } else {
            SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_SINGLE);
        }
    } else {
        SendException(MB_EXC_ILLEGAL_ADDRESS, MB_FC_WRITE_SINGLE);
    }
}

void CModbusTranslator::RefuseWrite(int iKorError, const char* pszMessage)
{
    // The code stays with the peer, to be read from the error register after the exception.
    SetKorError(iKorError);
    SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_MULTIPLE);
    LogError("%s%s", kWriteMulti, pszMessage);
}

void CModbusTranslator::HandleWriteMultipleReg(const unsigned char* pValues)
{
    SetKorError(0);
    m_Request.uPending = 0;
    const int count = m_Request.iByteCount;
    // Three registers need a byte count of 6 and a length of 13: unit, function, address, register
    // count and byte count take 7. Both must agree, or the texts below would be read past the data
    // received.
    if (count != 2 * m_Request.uCount || count != RequestLength() - 7) {
        SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_MULTIPLE);
        LogError("%s  Bytecount does not match register count", kWriteMulti);
        return;
    }
    bool bValid = true;
    // Only a write that begins exactly at one of these fields is accepted.
    switch (m_Request.uAddress) {
    case MB_TIME:
        if (count > MB_TIME_WRITE_MAX) {
            bValid = false;
        } else if (count < MB_TIME_SIZE) {
            SendException(MB_EXC_ILLEGAL_VALUE, MB_FC_WRITE_MULTIPLE);
        } else if (!IsRealDate(pValues)) {
            RefuseWrite(ERR_TIME_NOT_SET, "  Set Time: no such date");
        } else {
            const bool bSet = SetHostClock(pValues);
            // The clock is already set or refused by now, but the bit must be up before OnSetTime,
            // which completes the request at once.
            m_Request.uPending = MB_PENDING_SET_TIME;
            OnSetTime(bSet ? HOST_TIME_CODE : 0);
        }
        break;
    case MB_FILENAME:
    case MB_NETWORK_FILE:
        if (count > MB_FILENAME_SIZE) {
            bValid = false;
        } else if (!EndsWithNul(pValues, count)) {
            RefuseWrite(ERR_NOT_TERMINATED, m_Request.uAddress == MB_FILENAME
                                                ? "  Load File: String is not null-terminated"
                                                : "  Load Network File: String is not null-terminated");
        } else {
            m_Request.uPending = MB_PENDING_FILE;
            // The last argument tells a local file (0) from a network file (1).
            RequestLoadFile(pValues, count, m_Request.uAddress == MB_FILENAME ? 0 : 1);
        }
        break;
    // The comma lets WriteObjectBlock run only if the size fits, and then counts as true: it sends
    // its own response or refusal.
    case MB_OBJECT_NAME: bValid = count <= MB_FILENAME_SIZE && (WriteObjectBlock(pValues, count), true); break;
    case MB_PROPERTY_NAME:
    case MB_PROPERTY_VALUE: {
        const bool bName = m_Request.uAddress == MB_PROPERTY_NAME;
        const int size = bName ? MB_PROPERTY_NAME_SIZE : MB_PROPERTY_VALUE_SIZE;
        if (count > size) {
            bValid = false;
        } else if (!EndsWithNul(pValues, count)) {
            RefuseWrite(ERR_NOT_TERMINATED, "   Set File Prop : String is not null-terminated");
        } else {
            // Stored before the names are checked, so a value refused below stays in the image.
            m_Image.PutText(m_Request.uAddress, size, pValues, count);
            if (bName)
                SendWriteResponse();
            else if (m_Image.IsEmpty(MB_OBJECT_NAME) || m_Image.IsEmpty(MB_PROPERTY_NAME))
                RefuseWrite(ERR_EMPTY_PROPERTY_TEXT, "   Set File Prop : Object name or property name is null");
            else
                SendPropertyEdit();
        }
        break;
    }
    // The same pattern as for the object name: WriteParamBlock answers for itself once the size
    // fits.
    case MB_PARAM_NAME: bValid = count <= MB_PARAM_NAME_SIZE + MB_PARAM_VALUE_SIZE && (WriteParamBlock(pValues, count), true); break;
    case MB_PARAM_VALUE:
        if (count > MB_PARAM_VALUE_SIZE) {
            bValid = false;
        } else if (!EndsWithNul(pValues, count)) {
            RefuseWrite(ERR_NOT_TERMINATED, "   Set System Params Param Value: String is not null-terminated");
        } else {
            m_Image.PutText(MB_PARAM_VALUE, MB_PARAM_VALUE_SIZE, pValues, count);
            if (m_Image.IsEmpty(MB_PARAM_NAME) || m_Image.IsEmpty(MB_PARAM_VALUE)) {
                RefuseWrite(ERR_PARAM_REFUSED, "   Set System Params : Invalid Data");
            } else {
                m_Request.uPending = MB_PENDING_SET_PARAM;
                RequestSetSystemParameter(m_Image.Text(MB_PARAM_NAME), m_Image.Text(MB_PARAM_VALUE));
            }
        }
        break;
    default: bValid = false; break;
    }
    // The cases that clear the flag have sent nothing yet, so the master gets exactly one
    // exception.
    if (!bValid) {
        LogStdout("No Valid Address\n");
        SendException(MB_EXC_ILLEGAL_ADDRESS, MB_FC_WRITE_MULTIPLE);
        LogError("%s   Invalid Address", kWriteMulti);
    }
}

// Up to 40 bytes the object name; up to 88 also the property name (from
// byte 40); more also the value (from byte 88), which edits the property.
void CModbusTranslator::WriteObjectBlock(const unsigned char* pValues, int iCount)
{
    const int propertyAt = MB_OBJECT_NAME_SIZE;
    const int valueAt = MB_OBJECT_NAME_SIZE + MB_PROPERTY_NAME_SIZE;
    // Only the last byte of the whole block is checked here, not the end of each text.
    if (!EndsWithNul(pValues, iCount)) {
        RefuseWrite(ERR_NOT_TERMINATED,
                    iCount <= propertyAt ? "   Set File Prop Object Name: String is not null-terminated"
                    : iCount <= valueAt  ? "   Set File Prop Prop Name: String is not null-terminated"
                                         : "   Set File Prop Prop Value: String is not null-terminated");
        return;
    }
    // Checked before anything is stored, so a refused block leaves the image unchanged. The third
    // test stays inside the data because the count is above that offset.
    if (iCount > valueAt && (pValues[0] == 0 || pValues[propertyAt] == 0 || pValues[valueAt] == 0)) {
        RefuseWrite(ERR_EMPTY_PROPERTY_TEXT, "   Set File Prop : String starts with Null ");
        return;
    }
    // A block of 60 bytes gives 40 to the object name and the other 20 to the property name.
    m_Image.PutText(MB_OBJECT_NAME, MB_OBJECT_NAME_SIZE, pValues, iCount < propertyAt ? iCount : propertyAt);
    if (iCount > propertyAt)
        m_Image.PutText(MB_PROPERTY_NAME, MB_PROPERTY_NAME_SIZE, pValues + propertyAt,
                        (iCount < valueAt ? iCount : valueAt) - propertyAt);
    // Names alone change nothing in the marking program, so the write is answered at once.
    if (iCount <= valueAt) {
        SendWriteResponse();
        return;
    }
    m_Image.PutText(MB_PROPERTY_VALUE, MB_PROPERTY_VALUE_SIZE, pValues + valueAt, iCount - valueAt);
    SendPropertyEdit();
}

// Up to 88 bytes the name; more also the value (from byte 88), which is set.
void CModbusTranslator::WriteParamBlock(const unsigned char* pValues, int iCount)
{
    const int valueAt = MB_PARAM_NAME_SIZE;
    if (!EndsWithNul(pValues, iCount)) {
        if (iCount <= valueAt)
            LogStdout("NULL Term Error\n");
        RefuseWrite(ERR_NOT_TERMINATED, iCount <= valueAt
                                            ? "   Set System Params Param Name: String is not null-terminated"
                                            : "   Set System Params Param Value: String is not null-terminated");
        return;
    }
    if (iCount <= valueAt) {
        m_Image.PutText(MB_PARAM_NAME, MB_PARAM_NAME_SIZE, pValues, iCount);
        SendWriteResponse();
        return;
    }
    // Both texts start at fixed offsets, so a zero first byte means that text is empty. As above,
    // nothing is stored before this test.
    if (pValues[0] == 0 || pValues[valueAt] == 0) {
        RefuseWrite(ERR_PARAM_REFUSED, "   Set System Params: Invalid Data");
        return;
    }
    m_Image.PutText(MB_PARAM_NAME, MB_PARAM_NAME_SIZE, pValues, valueAt);
    m_Image.PutText(MB_PARAM_VALUE, MB_PARAM_VALUE_SIZE, pValues + valueAt, iCount - valueAt);
    // From here the response waits for OnSetSystemParameter.
    m_Request.uPending = MB_PENDING_SET_PARAM;
    RequestSetSystemParameter(m_Image.Text(MB_PARAM_NAME), m_Image.Text(MB_PARAM_VALUE));
}

void CModbusTranslator::SendPropertyEdit()
{
    // Built from the image, not from the request: a value written alone is combined with the names
    // of earlier writes.
    std::string block = std::string(m_Image.Text(MB_OBJECT_NAME)) + '\0' + m_Image.Text(MB_PROPERTY_NAME) + '\0' +
                        m_Image.Text(MB_PROPERTY_VALUE) + '\0';
    m_Request.uPending = MB_PENDING_EDIT_PROPERTY;
    RequestEditProperty(reinterpret_cast<const unsigned char*>(block.data()), static_cast<int>(block.size()));
}
void CModbusTranslator::AskCurrentFile()
{
    // Counted before the question goes out, so that OnLoadFile can recognise its answer. A count
    // rather than a flag, as more than one question can be open.
    ++m_nAwaitCurrentFile;
    RequestCurrentFile();
}
