// The main channel's small messages: pad, data, lens, clock, tracking,
// banner and control.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "FpgaCodes.h"
#include "DataParser.h"
#include "Device.h"
#include "FieldParams.h"
#include "Log.h"
#include "MarkEngine.h"
#include "ProgramFlags.h"
#include "SysTime.h"
#include "TrackerSetup.h"
#include "general.h"

// Carries out the small messages of the main channel, each in its own handler. A handler decodes
// the raw message, drives the hardware through DevIoctl, the clock or the mark engine, and where
// an answer is due writes it into the same buffer and sends that back. The gates and a pending
// abort decide whether a message is acted on, dropped or merely echoed. HandleBanner only stores
// values that a later HandleTracking reads, so the banner message has to come first.
// HandleIoAccess serves the urgent channel as well as HandleData.
void CDataParser::HandlePad(const unsigned char* p)
{
    const unsigned size = GetU32(p + 4);
    const unsigned type = GetU16(p + 2);
    if (size != PAD_RECORD_SIZE || type != PAD_TYPE)
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Incorrect Pad Entity processed, size %d!=%d or type %d!=%d\n",
                 size, PAD_RECORD_SIZE, type, PAD_TYPE);
}

void CDataParser::HandleData(unsigned char* p, const SGates& gates)
{
    // During an abort or a standalone run the message is dropped without a reply, IO requests
    // included.
    if (gates.bStandaloneNoTest || gates.bStandaloneRun || m_bAbortPending)
        return;
    const SDataHeader h = DecodeDataHeader(p);
    if (h.code == DATA_CODE_IO_ACCESS) {
        // ANY_SOURCE is what tells HandleIoAccess that the request came by the main channel.
        HandleIoAccess(p, CIoWaiter::ANY_SOURCE);
    } else if (h.code == DATA_CODE_RADIAL_IO_SETUP) {
        uint32_t block[RADIAL_WORDS];
        RadialIoBlockOf(DecodeRadialIoSetup(p), block);
        for (int i = 0; i < RADIAL_WORDS; ++i)
            m_Radial[i] = static_cast<int>(block[i]);
        // Raised after the whole block is copied, so the flag never announces a half-filled
        // m_Radial.
        m_bRadial = 1;
    } else {
        LogError("Unhandled Data Header type:%d, in main stream", h.code);
    }
}

namespace {

// The two orders differ in the middle: if a request sets both write flags, the main channel writes
// the outputs and the urgent one writes the IO word.
const unsigned kMainIoOrder[] = {IO_ACCESS_READ, IO_ACCESS_WRITE, IO_ACCESS_WRITE_IOWORD, IO_ACCESS_WAIT};
const unsigned kUrgentIoOrder[] = {IO_ACCESS_READ, IO_ACCESS_WRITE_IOWORD, IO_ACCESS_WRITE, IO_ACCESS_WAIT};

unsigned FirstIoFlag(uint32_t word1, bool bUrgent)
{
    for (unsigned flag : bUrgent ? kUrgentIoOrder : kMainIoOrder)
        if (word1 & flag)
            return flag;
    return 0;
}

}  // namespace

// Only one flag acts: the first one set in the channel's order. An urgent
// wait runs off the reader; the main channel's on the main thread.
bool CDataParser::HandleIoAccess(unsigned char* p, int iSource)
{
    // A real source number means the urgent channel. It sets the flag order and whether a wait is
    // queued or runs here.
    const bool bUrgent = iSource != CIoWaiter::ANY_SOURCE;
    // Each request opens and closes its own descriptor. A failed open is the one case that returns
    // false, and it sends no reply.
    int fd = DevOpen("/dev/Xilinx", O_RDWR);
    if (fd < 0) {
        LogError("Unable to open for IO Read/Write %s", "/dev/Xilinx");
        return false;
    }
    SDataHeader h = DecodeDataHeader(p);
    const unsigned flag = FirstIoFlag(h.word1, bUrgent);
    if (flag == IO_ACCESS_READ) {
        h.word2 = static_cast<uint32_t>(DevIoctl(fd, FPGA_READ_IO, 0));
    } else if (flag == IO_ACCESS_WRITE) {
        int outputs = static_cast<int>(h.word2);
        // The head-ready bit is merged into the host's outputs, so a plain output write does not
        // ignore that setting.
        AddHeadReadyBit(&outputs, g_bHeadReadyOutput);
        h.word2 = static_cast<uint32_t>(DevIoctl(fd, FPGA_WRITE_OUTPUTS, outputs));
    } else if (flag == IO_ACCESS_WRITE_IOWORD) {
        // Kept besides being written, because FileMark restores the IO word from this member after
        // a mark.
        m_iIOWord = static_cast<int>(h.word2);
        h.word2 = static_cast<uint32_t>(DevIoctl(fd, FPGA_WRITE_IOWORD, static_cast<int>(h.word2)));
    } else if (flag == IO_ACCESS_WAIT && bUrgent) {
        m_IoWaiter.Queue(iSource, h.word2, IoTimeoutOf(h.word1));
    } else if (flag == IO_ACCESS_WAIT && !IsDepartedMessage()) {
        // A departed host's wait has nobody to answer.
        m_IoWaiter.WaitHere(h.word2, IoTimeoutOf(h.word1), IsReplayMessage() ? CIoWaiter::NO_REPLY : CurrentAsker());
    }
    // Reads and writes are answered at once with the driver's result in word2. A wait is left to
    // m_IoWaiter, and a request with no known flag gets no reply.
    if (flag != 0 && flag != IO_ACCESS_WAIT) {
        EncodeDataHeader(p, h);
        Send(p, DATA_HEADER_SIZE, 1, 1);
    }
    DevClose(fd);
    return true;
}

void CDataParser::HandleLens(const unsigned char* p, const SGates& gates)
{
    usleep(40);
    tagFIELDPARAMS block;
    // Copied out of the message because the byte buffer need not be aligned for the structure.
    memcpy(&block, p, sizeof(block));
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, 0);
    g_bPowerWarned = 0;
    // In standalone mode the host's lens values reach the engine only for a test mark. The IO word
    // and the power warning are reset in either case.
    if ((!m_bStandalone || gates.bTestMark) && m_pMarkEngine)
        m_pMarkEngine->SetFieldParams(&block);
}

void CDataParser::HandleTime(unsigned char* p, uint32_t size, const SGates& gates)
{
    // Clock and time zone requests arrive by the same route and are told apart by their size
    // alone.
    if (size == TIME_ZONE_SIZE) {
        HandleTimeZone(p, gates);
        return;
    }
    // The success bit is cleared first, so a request that arrives with it set cannot come back as
    // a success the clock did not report.
    uint16_t code = static_cast<uint16_t>(GetU16(p + 2) & ~TIME_CODE_SUCCESS);
    CSysTime clock;
    BOOL ok;
    if (code & TIME_CODE_SET) {
        tagDATETIME dateTime;
        memcpy(&dateTime, p + 4, sizeof(dateTime));
        ok = clock.SetTime(dateTime);
    } else {
        // The time is written straight into the message, which then goes back as the reply.
        ok = clock.GetTime(p + 4);
    }
    if (ok)
        code |= TIME_CODE_SUCCESS;
    PutU16(p + 2, code);
    Send(p, TIME_HEADER_SIZE, 1, 1);
}

void CDataParser::HandleTimeZone(unsigned char* p, const SGates& gates)
{
    if (gates.bStandaloneRun)
        return;
    STimeZone zone = DecodeTimeZone(p);
    CSysTime clock;
    bool ok = true;
    if (zone.code & TIME_CODE_SET) {
        ok = clock.SetTimeZone(CString(zone.zone)) != FALSE;
    } else {
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        char offset[16] = {0};
        strftime(offset, sizeof(offset), "%z", &local);
        // The %z format gives hours and minutes as digits, and atoi keeps them so: +0530 becomes
        // 530 and -0800 becomes -800, not a number of minutes.
        zone.utcOffset = static_cast<int16_t>(atoi(offset));
        CString text = clock.GetTimeZone();
        // Cleared before the copy so that nothing of the request's text is left behind a shorter
        // zone name.
        memset(zone.zone, 0, sizeof(zone.zone));
        strncpy(zone.zone, text.m_pData ? text.m_pData : "", TIME_ZONE_TEXT_SIZE);
    }
    // A zone the clock refused was not stored: the host must not think it was.
    if (ok)
        zone.code |= TIME_CODE_SUCCESS;
    else
        zone.code &= static_cast<uint16_t>(~TIME_CODE_SUCCESS);
    if (zone.code & TIME_CODE_SET) {
        // A set answers with the request's own text.
        PutU16(p + 2, zone.code);
    } else {
        EncodeTimeZone(p, zone);
    }
    Send(p, TIME_ZONE_SIZE, 1, 1);
}

void CDataParser::HandleTracking(const unsigned char* p, const SGates& gates)
{
    if (m_bAbortPending || gates.bStandaloneNoTest)
        return;
    const uint16_t flags = static_cast<uint16_t>(GetU16(p + 2));
    CTrackerSetup tracker(GetU32(p), GetU32(p + 4), GetU32(p + 8), GetF32(p + 12), GetF32(p + 16), GetF32(p + 20),
                          GetF32(p + 24));
    // Tracking is disarmed and reset before the new setup is worked out and sent, so the old one
    // does not run on meanwhile.
    DevIoctl(fdXil, FPGA_TRACK_DISARM, 0);
    DevIoctl(fdXil, FPGA_TRACK_RESET, 0);
    // Counts the flags that are set: neither gives 0, either one alone gives 1, both together give
    // 2.
    const int kind = ((flags & TRACKING_FLAG_BANNER) ? 1 : 0) + ((flags & TRACKING_FLAG_ON) ? 1 : 0);
    // The configuration file comes first; the values sent by the host are used only when it cannot
    // be read.
    if (!tracker.ReadConfig(kind)) {
        LogError("Could not setup tracking parameters from config file, using Pellion settings");
        tracker.UseHostSettings();
    }
    if (flags & TRACKING_FLAG_BANNER) {
        float interval;
        // m_Banner[1] holds the bit pattern of a float. Copying the bytes keeps it, so 0x3F800000
        // is read as 1.0, where a cast would convert the integer.
        memcpy(&interval, &m_Banner[1], sizeof(interval));
        // The banner word carries the interval count in its high half.
        tracker.SetupBanner(m_Banner[0] << 16, interval);
        // The results go into m_BannerTracking as seven words: three integers, then these four
        // floats as raw bits from index 3 on.
        const float floats[4] = {tracker.m_fHostScale, tracker.m_fMotionSine, tracker.m_fMotionCosine,
                                 tracker.m_fMarkStart};
        m_BannerTracking[0] = static_cast<int>(tracker.m_uMode);
        m_BannerTracking[1] = static_cast<int>(tracker.m_uDistances);
        m_BannerTracking[2] = static_cast<int>(tracker.m_uEncoderPeriod);
        memcpy(&m_BannerTracking[3], floats, sizeof(floats));
    }
    g_bTrackingWordPending = 1;
    tracker.SendToServo();
    // The setup goes to the servo with or without the ON flag, but the engine follows it only when
    // that flag is set.
    if (m_pMarkEngine)
        m_pMarkEngine->SetTracking((flags & TRACKING_FLAG_ON) ? 1 : 0);
}

void CDataParser::HandleBanner(const unsigned char* p, const SGates& gates)
{
    if (m_bAbortPending || gates.bStandaloneNoTest)
        return;
    m_Banner[0] = GetU16(p + 2);
    // Stored as raw bits; HandleTracking turns them back into a float when a tracking message has
    // the banner flag.
    m_Banner[1] = GetU32(p + 4);
}

void CDataParser::HandleControl(unsigned char* p, const SGates& gates)
{
    // During a standalone run the message goes back unchanged, without the reply code added, and
    // the hardware is not touched.
    if (gates.bStandaloneRun) {
        Send(p, CONTROL_SIZE, 1, 0);
        return;
    }
    SControl m = DecodeControl(p);
    // The whole configuration word is read first so that setting or clearing one bit keeps the
    // others.
    int word = DevIoctl(fdXil, FPGA_READ_IO_CONFIG, 0);
    int last = word;
    if (m.code == CONTROL_CODE_SET) {
        if (m.value)
            word |= CONTROL_IOCONFIG_BIT;
        else
            word &= ~CONTROL_IOCONFIG_BIT;
        last = DevIoctl(fdXil, FPGA_WRITE_IO_CONFIG, word);
    } else {
        // Any code other than set is a query, answered with the bit's present state as 1 or 0.
        m.word = 1;
        m.value = (word & CONTROL_IOCONFIG_BIT) ? 1 : 0;
    }
    // Judged by the last driver call made, the write for a set and the read for a query; a
    // negative result leaves the code as it came.
    if (last >= 0)
        m.code = static_cast<uint16_t>(m.code + CONTROL_REPLY_OK);
    EncodeControl(p, m);
    Send(p, CONTROL_SIZE, 1, 0);
}
