// The one place that speaks to libdmtx: size requests and encoding into the kit's
// bit-packed layout, turned so that row 0 is the top row as printed (libdmtx counts
// rows from the bottom).
#include "dm_internal.h"

#include <dmtx.h>

#include <cstring>

namespace mc {

namespace {

constexpr int kSymbolSizes = DmtxSymbolSquareCount + DmtxSymbolRectCount;

int symbolRows(int sizeIdx) { return dmtxGetSymbolAttribute(DmtxSymAttribSymbolRows, sizeIdx); }
int symbolCols(int sizeIdx) { return dmtxGetSymbolAttribute(DmtxSymAttribSymbolCols, sizeIdx); }

bool fitsBuffer(int rows, int cols) {
    return rows > 0 && cols > 0 && rows <= kDmMaxSide && cols <= kDmMaxSide &&
           dm_bytes(rows, cols) <= kDmModuleBytes;
}

// Owns one libdmtx encoder for the length of a call.
class EncoderHandle {
public:
    EncoderHandle() : m_enc(dmtxEncodeCreate()) {}
    ~EncoderHandle() {
        if (m_enc) dmtxEncodeDestroy(&m_enc);
    }
    EncoderHandle(const EncoderHandle&) = delete;
    EncoderHandle& operator=(const EncoderHandle&) = delete;
    DmtxEncode* Get() const { return m_enc; }

private:
    DmtxEncode* m_enc;
};

void copyModules(DmtxMessage* message, int sizeIdx, int rows, int cols, uint8_t* modules) {
    std::memset(modules, 0, static_cast<size_t>(dm_bytes(rows, cols)));
    const int rowBytes = dm_row_bytes(cols);
    for (int r = 0; r < rows; ++r) {
        uint8_t* line = modules + r * rowBytes;
        const int dmtxRow = rows - 1 - r;
        for (int c = 0; c < cols; ++c)
            if (dmtxSymbolModuleStatus(message, sizeIdx, dmtxRow, c) & DmtxModuleOnRGB)
                line[c >> 3] |= static_cast<uint8_t>(0x80u >> (c & 7));
    }
}

}  // namespace

bool dm_size_request(int rows, int cols, int& request) {
    if (rows == 0 && cols == 0) {
        request = DmtxSymbolSquareAuto;
        return true;
    }
    for (int i = 0; i < kSymbolSizes; ++i)
        if (symbolRows(i) == rows && symbolCols(i) == cols) {
            request = i;
            return true;
        }
    return false;
}

int dm_encode(const uint8_t* data, int len, int sizeRequest, DmScheme scheme, int& rows, int& cols,
              uint8_t* modules) {
    if (!data || len < 1 || len > kDmMaxChars || !modules) return -1;
    EncoderHandle enc;
    DmtxEncode* e = enc.Get();
    if (!e) return -1;
    // Module size 1 and no margin: libdmtx's own image stays as small as the symbol.
    if (dmtxEncodeSetProp(e, DmtxPropScheme, scheme == DmScheme::Best ? DmtxSchemeAutoBest : DmtxSchemeAscii) != DmtxPass ||
        dmtxEncodeSetProp(e, DmtxPropSizeRequest, sizeRequest) != DmtxPass ||
        dmtxEncodeSetProp(e, DmtxPropModuleSize, 1) != DmtxPass ||
        dmtxEncodeSetProp(e, DmtxPropMarginSize, 0) != DmtxPass ||
        dmtxEncodeSetProp(e, DmtxPropFnc1, DmtxUndefined) != DmtxPass)  // every byte is data
        return -1;
    if (dmtxEncodeDataMatrix(e, len, const_cast<unsigned char*>(data)) != DmtxPass || !e->message) return -1;
    const int sizeIdx = e->region.sizeIdx;
    if (sizeIdx < 0 || sizeIdx >= kSymbolSizes) return -1;
    if (sizeRequest >= 0 && sizeIdx != sizeRequest) return -1;
    const int r = symbolRows(sizeIdx), c = symbolCols(sizeIdx);
    if (!fitsBuffer(r, c) || (sizeRequest == DmtxSymbolSquareAuto && r != c)) return -1;
    copyModules(e->message, sizeIdx, r, c, modules);
    rows = r;
    cols = c;
    return 0;
}

}  // namespace mc
