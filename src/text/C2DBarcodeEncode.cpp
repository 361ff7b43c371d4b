// The two encoders of the 2D symbol entity: QR and Micro QR through QRmain,
// whose symbol stays in the library's globals, and Data Matrix through the
// kit, whose symbol the entity's record holds until the copy is drawn.
#include <cstring>
#include <new>

#include "C2DBarcodeEntity.h"
#include "general.h"
#include "matrixcode.h"

namespace {

// The ECC 200 rectangles, smallest first, with the longest text each holds
// as digits and as any other text.
struct SRectangle {
    int nRows;
    int nCols;
    int nDigits;
    int nOther;
};
const SRectangle s_Rectangles[] = {
    {8, 18, 10, 6}, {8, 32, 20, 13}, {12, 26, 32, 22}, {12, 36, 44, 31}, {16, 36, 64, 46}, {16, 48, 98, 72},
};

bool AllDigits(const unsigned char* data, int len)
{
    for (int i = 0; i < len; ++i)
        if (data[i] < '0' || data[i] > '9')
            return false;
    return true;
}

const SRectangle* ChooseRectangle(const unsigned char* data, int len)
{
    const bool digits = AllDigits(data, len);
    for (const SRectangle& r : s_Rectangles)
        if (len <= (digits ? r.nDigits : r.nOther))
            return &r;
    return nullptr;
}

// QRmain's failures with a message; -2 (no version) fails silently.
enum { QR_TOO_MANY_CHARS = -1, QR_DIVIDE_INFO = -3 };

}  // namespace

BOOL C2DBarcodeEntity::EncodeQR(const CString& text)
{
    const int model = m_i2DStyle == BARCODE2D_MICRO_QR ? MC_MODEL_MICRO : MC_MODEL_QR2;
    // Micro QR has no level H.
    if (m_i2DStyle == BARCODE2D_MICRO_QR && m_iECCLevel == 3)
        m_iECCLevel = 2;
    // The encoder's globals serve one symbol at a time, and so does this.
    static unsigned char s_Built[MAX_QR_TEXT + 1];
    int length = 0;
    if (m_iECCLevel >= 0 && m_iECCLevel <= 3)
        s_Built[length++] = static_cast<unsigned char>("LMQH"[m_iECCLevel]);
    s_Built[length++] = m_iQRInputMode ? 'A' : 'M';
    s_Built[length++] = ',';
    if (text.m_iLength > MAX_QR_TEXT - length)
        return FALSE;
    if (text.m_iLength > 0)
        memcpy(s_Built + length, text.m_pData, static_cast<size_t>(text.m_iLength));
    length += text.m_iLength;
    switch (QRmain(model, s_Built, length)) {
    case 0:
        m_nSymbolRows = m_nSymbolCols = Csize;
        return TRUE;
    case QR_DIVIDE_INFO: WriteMarkLog(0, TRUE, "divide info. error !"); return FALSE;
    case QR_TOO_MANY_CHARS: WriteMarkLog(0, TRUE, "too many char. !"); return FALSE;
    default: return FALSE;
    }
}

void C2DBarcodeEntity::FreeDataMatrix()
{
    if (!m_pDataMatrix)
        return;
    delete[] m_pDataMatrix->modules;
    delete m_pDataMatrix;
    m_pDataMatrix = nullptr;
}

IDM_Data_Matrix* C2DBarcodeEntity::EncodeDataMatrix(const CString& text, BOOL bRectangle)
{
    if (text.m_iLength > MAX_DM_TEXT || IDM_initialize(0) != 0 || IDM_self_test() != 0)
        return nullptr;
    FreeDataMatrix();
    // The record's size is the build's: a pointer and two shorts.
    m_pDataMatrix = new (std::nothrow) IDM_Data_Matrix();
    if (!m_pDataMatrix)
        return nullptr;
    m_pDataMatrix->modules = new (std::nothrow) unsigned char[MC_DM_MODULE_BYTES]();
    if (!m_pDataMatrix->modules) {
        FreeDataMatrix();
        return nullptr;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(text.m_pData ? text.m_pData : "");
    const int len = text.m_iLength;
    const SRectangle* rect = bRectangle ? ChooseRectangle(data, len) : nullptr;
    bool encoded = rect && IDM_enc_complete(1, MC_DM_ECC200, rect->nRows, rect->nCols, 0, 1, data, len,
                                            m_pDataMatrix) == 0;
    if (!encoded)
        encoded = IDM_enc_complete(1, MC_DM_ECC200, 0, 0, 0, 1, data, len, m_pDataMatrix) == 0;
    if (!encoded) {
        FreeDataMatrix();
        return nullptr;
    }
    set_default_input_dm(m_pDataMatrix);
    m_nSymbolRows = m_pDataMatrix->rows;
    m_nSymbolCols = m_pDataMatrix->cols;
    return m_pDataMatrix;
}
