// The field block: how drawing coordinates are placed in the marking field.
// The same 24 bytes are the host's lens message.
#pragma once

#include <cstdint>

struct tagFIELDPARAMS {
    uint16_t wMagic;    // FIELDPARAMS_MAGIC
    uint16_t wFlags;    // FIELDFLAG_ bits; bits 12-15 a lens code
    uint32_t dwReserved;
    int16_t sOriginX;   // transform origin
    int16_t sOriginY;
    int16_t sOffsetX;
    int16_t sOffsetY;
    uint16_t wScaleX;   // 10000 = 100 % with FIELDFLAG_FINE_SCALE; 0..65535 (655.35 %)
    uint16_t wScaleY;
    uint16_t wRotation; // 1/100 degree
    uint16_t wGap;      // no-cross gap, 1/10000 inch
};

static_assert(sizeof(tagFIELDPARAMS) == 24, "the field block is 24 bytes");

enum {
    FIELDPARAMS_MAGIC = 0x5064,  // 'd', 'P'
    FIELDFLAG_NOCROSS = 0x01,
    FIELDFLAG_INVERT_Y = 0x08,
    FIELDFLAG_INVERT_X = 0x10,
    FIELDFLAG_FINE_SCALE = 0x80,    // scales in 1/100 percent, else percent
    FIELDFLAG_FINE_OFFSET = 0x100,  // origin and offset in 1/1000 inch, else 1/100
    FIELD_DEFAULT_GAP = 300,
    FIELD_SCALE_FULL = 10000,  // 100 % in 1/100 percent
};

inline int FieldLensCode(const tagFIELDPARAMS& block) { return (block.wFlags >> 12) & 0xF; }

// The block used when none is given: identity transform, gap 0.03 inch.
inline tagFIELDPARAMS DefaultFieldParams()
{
    tagFIELDPARAMS block = {};
    block.wMagic = FIELDPARAMS_MAGIC;
    block.wScaleX = FIELD_SCALE_FULL;
    block.wScaleY = FIELD_SCALE_FULL;
    block.wGap = FIELD_DEFAULT_GAP;
    return block;
}

// A drawing's field properties, in the drawing's units (inches, percent,
// degrees), as the mark session hands them to the engine.
struct SFieldSettings {
    float fOriginX;
    float fOriginY;
    float fOffsetX;
    float fOffsetY;
    float fScaleX;
    float fScaleY;
    float fRotation;
    float fNoCrossGap;
    int bInvertX;
    int bInvertY;
    int bNoCross;
};

tagFIELDPARAMS PackFieldParams(const SFieldSettings& settings);
