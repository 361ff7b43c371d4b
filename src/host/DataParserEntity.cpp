// The host's entity stream: vectors, arcs, spots and the end-of-piece and
// end-of-mark markers, decoded in place in the work buffer.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

#include "FpgaCodes.h"
#include "CString.h"
#include "DataParser.h"
#include "Device.h"
#include "Log.h"
#include "MarkEngine.h"
#include "RasterMarker.h"
#include "ProgramFlags.h"
#include "TuneParams.h"
#include "general.h"

namespace {

enum { CLEARING_MARK_REPEATS = 25 };

}  // namespace

namespace {

// What marks or ends the host's piece: a departed host's is not marked.
bool IsStreamMarking(int type)
{
    return (type >= ENTITY_LINE && type <= ENTITY_SPOT) || (type >= ENTITY_LINE_NP && type <= ENTITY_SPOT_NP) ||
           type == ENTITY_END_PIECE || type == ENTITY_END_MARK || type == ENTITY_CLEARING_MARK ||
           type == ENTITY_TRACKING_STEP;
}

}  // namespace

bool CDataParser::EntityGated(int type, const SGates& gates) const
{
    // A stored test mark replayed meanwhile is not the departed host's.
    if (IsDepartedMessage() && !gates.bTestMark && IsStreamMarking(type))
        return true;
    if (m_bAbortPending && type != ENTITY_END_MARK)
        return true;
    if (m_bOvertemp && type != ENTITY_END_PIECE && type != ENTITY_END_MARK)
        return true;
    if (gates.bStandaloneRun)
        return true;
    return gates.bStandaloneNoTest && type != ENTITY_TESTMARK_CHUNK;
}

namespace {

// Once until the next field block: a stream repeats its blocks per line.
void WarnPowerOnce(const char* pszText)
{
    if (g_bPowerWarned)
        return;
    WriteMarkLog(0, 1, pszText);
    g_bPowerWarned = 1;
}

}  // namespace

// The power factor applies unless it is no factor at all (negative or not a
// number) or would drive the laser past full power. The power field is 12
// bits: whatever the host sent is kept inside them.
void CDataParser::AdjustPower()
{
    const float power = static_cast<float>(m_ParamBlock.wPower);
    float factor = m_fPowerAdjust;
    if (!std::isfinite(factor) || factor < 0.0f) {
        factor = 1.0f;
        WarnPowerOnce("TalPowerAdjust is not a usable factor. Power Adjustment not applied");
    } else if (power * factor >= ENTITY_POWER_MAX + 1.0f) {
        factor = 1.0f;
        WarnPowerOnce("TalPowerAdjust exceeds Max.Laser Power. Power Adjustment not applied");
    }
    const float adjusted = std::min(power * factor + 0.5f, static_cast<float>(ENTITY_POWER_MAX));
    m_ParamBlock.wPower = static_cast<uint16_t>(adjusted);
}

void CDataParser::HandleEntity(unsigned char* p, const SGates& gates)
{
    const SEntityHeader h = DecodeEntityHeader(p);
    if (EntityHasParams(h.type)) {
        memcpy(&m_ParamBlock, p + ENTITY_HEADER_SIZE, sizeof(m_ParamBlock));
        AdjustPower();
    }
    if (EntityGated(h.type, gates))
        return;
    const bool primitive = (h.type >= ENTITY_LINE && h.type <= ENTITY_SPOT) ||
                           (h.type >= ENTITY_LINE_NP && h.type <= ENTITY_SPOT_NP);
    if (primitive && !m_bPieceOpen) {
        m_pMarkEngine->m_pfnTimeOfDay(&m_PieceStart);
        m_bPieceOpen = 1;
        m_bPieceEdgeNoted = 0;
        m_bPieceNoSpeedNoted = 0;
        m_pMarkEngine->TakeEdgeClamp();
    }
    MarkEntity(h.type, p + EntityPayloadOffset(h.type), h.dataSize);
    if (primitive)
        ReportEdgeClamp();
}

// Marked up to the field's edge: once per piece of the stream.
void CDataParser::ReportEdgeClamp()
{
    if (!m_pMarkEngine->TakeEdgeClamp() || m_bPieceEdgeNoted)
        return;
    m_bPieceEdgeNoted = 1;
    WriteMarkLog(0, 1, "The host's vectors lie beyond the field: marked up to the field's edge");
}

// A marked line (its dots too) and every arc move at w0, a jump at w1.
bool CDataParser::RefuseNoSpeed(int type, const tagSERVOPARAMS& block, int laserOn)
{
    const bool line = type == ENTITY_LINE || type == ENTITY_LINE_NP;
    const bool arc = type == ENTITY_ARC || type == ENTITY_ARC_NP || type == ENTITY_ELLIPSE || type == ENTITY_ELLIPSE_NP;
    if (!line && !arc)
        return false;
    const uint16_t speed = (arc || laserOn) ? block.wVelocity : block.wJumpVelocity;
    if (speed != 0)
        return false;
    if (!m_bPieceNoSpeedNoted)
        WriteMarkLog(0, 1, "The host's vectors at a speed of 0 are not marked");
    m_bPieceNoSpeedNoted = 1;
    return true;
}

void CDataParser::MarkEntity(int type, const unsigned char* payload, uint32_t dataSize)
{
    CMarkEngine* engine = m_pMarkEngine;
    const tagSERVOPARAMS block = m_ParamBlock;
    const int laserOn = (block.wMode & ENTITY_MODE_LASER_ON) ? 1 : 0;
    if (RefuseNoSpeed(type, block, laserOn))
        return;
    switch (type) {
    case ENTITY_LINE:
    case ENTITY_LINE_NP:
        if (dataSize >= ENTITY_LINE_PAYLOAD)
            engine->HostVector(block, GetF32(payload), GetF32(payload + 4), GetF32(payload + 8), GetF32(payload + 12),
                               laserOn);
        break;
    case ENTITY_ARC:
    case ENTITY_ARC_NP:
    case ENTITY_ELLIPSE:
    case ENTITY_ELLIPSE_NP: {
        const bool circle = type == ENTITY_ARC || type == ENTITY_ARC_NP;
        if (dataSize < static_cast<uint32_t>(circle ? ENTITY_ARC_PAYLOAD : ENTITY_ELLIPSE_PAYLOAD))
            break;
        float words[ENTITY_ARC_WORDS];
        if (circle)
            ArcWordsOfCircle(payload, words);
        else
            for (int i = 0; i < ENTITY_ARC_WORDS; ++i)
                words[i] = GetF32(payload + 4 * i);
        tagARCPARAMS arc;
        memcpy(&arc, words, sizeof(arc));
        const int clamp = circle ? 0 : static_cast<int>(static_cast<uint32_t>(m_BannerTracking[2]) >> 16);
        engine->Arc(block, arc, laserOn, clamp);
        break;
    }
    case ENTITY_RASTER:
    case ENTITY_RASTER_NP: MarkRasterRow(block, payload, dataSize); break;
    case ENTITY_SPOT:
    case ENTITY_SPOT_NP:
        if (dataSize >= ENTITY_SPOT_PAYLOAD) {
            const SSpot spot = DecodeSpot(payload);
            engine->MarkSpot(block, spot.x, spot.y, spot.duration);
        }
        break;
    case ENTITY_END_PIECE: EndPiece(); break;
    case ENTITY_END_MARK: EndMark(); break;
    case ENTITY_TESTMARK_CHUNK: m_TestMark.ReceiveChunk(m_pWriteCB ? ReplyCallback : nullptr, payload, static_cast<int>(dataSize)); break;
    case ENTITY_CLEARING_MARK: engine->ClearingMark(CLEARING_MARK_REPEATS); break;
    case ENTITY_TRACKING_STEP:
        if (engine->IsTracking())
            DevIoctl(fdXil, FPGA_TRACK_NEXT_PART, 0);
        g_nUnknownMagic = 0;
        break;
    case ENTITY_SCALE: SetScaling(payload, dataSize); break;
    case ENTITY_READ_SCALE: ReadScaling(); break;
    default: LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Unknown Entity 0x%x!\n", type); break;
    }
}

namespace {

// Bytes of a row of n pixels: one a pixel for grey dots, else one a bit.
uint32_t RowBytesOf(const tagSERVOPARAMS& block, int n)
{
    const bool grey = (block.wMode & (RASTER_DOTS | RASTER_GREY | RASTER_RUN_WORKERS)) == (RASTER_DOTS | RASTER_GREY);
    return static_cast<uint32_t>(grey ? n : (n + 7) / 8);
}

}  // namespace

void CDataParser::MarkRasterRow(const tagSERVOPARAMS& block, const unsigned char* payload, uint32_t dataSize)
{
    if (m_bRadialTimeout || dataSize < ENTITY_RASTER_HEAD)
        return;
    const SRasterRow row = DecodeRasterRow(payload);
    const int n = row.bitCount < 0 ? -row.bitCount : row.bitCount;
    // The pixels are read from the message only: a row longer than its
    // bits is not marked.
    if (RowBytesOf(block, n) > dataSize - ENTITY_RASTER_HEAD) {
        LogWrite(LOGTO_SYSLOG | LOGTO_STDOUT, LOG_WARNING, "Raster row of %d pixels has only %u bytes\n", n,
                 static_cast<unsigned>(dataSize - ENTITY_RASTER_HEAD));
        return;
    }
    tagRADIALIO radial;
    static_assert(sizeof(radial) == sizeof(m_Radial), "the host's radial words are the raster marker's block");
    memcpy(&radial, m_Radial, sizeof(radial));
    CRasterMarker marker(m_pMarkEngine, block, row.resolution, row.greyLevel, 0, m_bRadial, &radial);
    if (marker.MarkRow(row.x, row.y, payload + ENTITY_RASTER_HEAD, row.bitCount) || !m_bRadial || m_bInAbort)
        return;
    m_bRadialTimeout = 1;
    unsigned char report[DATA_HEADER_SIZE];
    EncodeDataHeader(report, SDataHeader{DATA_CODE_ABORT_MARK, 1, ABORT_REASON_RADIAL_TIMEOUT});
    Broadcast(report, DATA_HEADER_SIZE, 1);
    DevIoctl(fdXil, FPGA_TRACK_ARM, 0);
    WriteMarkLog(0, 1, "Radial Marking IO Timeout");
}

void CDataParser::EndPiece()
{
    if (!m_bRadialTimeout) {
        // A piece without primitives took no time.
        if (!m_bPieceOpen)
            m_pMarkEngine->m_pfnTimeOfDay(&m_PieceStart);
        m_pMarkEngine->FinishPiece(&m_PieceStart);
    }
    m_bPieceOpen = 0;
    m_bRadial = 0;
    g_nUnknownMagic = 0;
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, m_iIOWord);
}

void CDataParser::EndMark()
{
    // The host's mark is over, aborted or not: the next one starts without
    // the abort flag, which this clears (nothing else does outside a
    // standalone run, and the spots of every later mark would stop at their
    // first dwell).
    SendMarkEndStatus();
    m_bRadial = 0;
    m_bRadialTimeout = 0;
    m_bInAbort = 0;
    g_nUnknownMagic = 0;
    DevIoctl(fdXil, FPGA_WRITE_IOWORD, m_iIOWord);
}

void CDataParser::SetScaling(const unsigned char* payload, uint32_t dataSize)
{
    if (dataSize != ENTITY_SCALE_PAYLOAD) {
        LogError("SCALE_ENTITY is not the right size! size:%d, expected:%d", static_cast<int>(dataSize),
                 ENTITY_SCALE_PAYLOAD);
        return;
    }
    CTuneParams tune;
    tune.ReadFlash();
    const int ok = tune.SetScaling(payload[0], payload[2]);
    SendData(DATA_CODE_SCALE_RESULT, ok ? 1 : 0, 0);
}

void CDataParser::ReadScaling()
{
    CTuneParams tune;
    tune.ReadFlash();
    uint32_t scale[2] = {ENTITY_SCALE_MISSING, ENTITY_SCALE_MISSING};
    const char* keys[2] = {"scalingX", "scalingY"};
    const char* missing[2] = {"No x scaling factor in Flash! Bad Environment",
                              "No y scaling factor in Flash! Bad Environment"};
    for (int axis = 0; axis < 2; ++axis) {
        CString value;
        if (!tune.GetEnvValue(CString(keys[axis]), value)) {
            LogError("%s", missing[axis]);
            break;
        }
        scale[axis] = static_cast<uint32_t>(atoi(value.m_pData ? value.m_pData : ""));
    }
    SendData(DATA_CODE_SCALE_READ, scale[0], scale[1]);
}
