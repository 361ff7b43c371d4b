/*
 * Zeroes the register image and writes texts into its fixed-size fields.
 */
#include "CModbusImage.h"

#include <cstring>

CModbusImage::CModbusImage() { Clear(); }

void CModbusImage::Clear() { memset(m_Bytes, 0, sizeof(m_Bytes)); }

void CModbusImage::PutText(int iOffset, int iFieldSize, const unsigned char* pText, int iLength)
{
    unsigned char* pField = m_Bytes + iOffset;
    // Clearing before the check lets a null or empty text blank the field.
    memset(pField, 0, iFieldSize);
    if (!pText || iLength <= 0)
        return;
    const void* pEnd = memchr(pText, '\0', iLength);
    int n = pEnd ? static_cast<int>(static_cast<const unsigned char*>(pEnd) - pText) : iLength;
    // A 248-byte field takes at most 247 bytes; the last stays zero.
    if (n > iFieldSize - 1)
        n = iFieldSize - 1;
    memcpy(pField, pText, n);
}
