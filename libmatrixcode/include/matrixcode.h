/* libmatrixcode: QR Code (model 1 and model 2) and Micro QR encoder.
 *
 * One call of QRmain encodes one symbol and leaves it in the exported globals below; the
 * encoder keeps all its state in these globals, is not reentrant and is meant for one
 * thread. Module (row r, column c), r and c below Csize, is dark when
 *     mcell[23 * r + (c >> 3)] & bitpos[c & 7]
 * is non-zero. */
#ifndef MATRIXCODE_H
#define MATRIXCODE_H

#if defined(MATRIXCODE_BUILD)
#define MC_API __attribute__((visibility("default")))
#else
#define MC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Symbol models (argument of QRmain, value of modelNo). */
#define MC_MODEL_QR1 0   /* QR Code model 1, versions 1 to 14 */
#define MC_MODEL_QR2 1   /* QR Code model 2, versions 1 to 40 */
#define MC_MODEL_MICRO 2 /* Micro QR, M1 to M4 */

#define MC_MAX_SIDE 177
#define MC_ROW_BYTES 23
#define MC_MAX_CHARS 7366
#define MC_MAX_SEGMENTS 200
#define MC_SEGMENT_SLOTS 203
#define MC_CODE_BYTES 3808

/* One segment of the data: mode 0 numeric, 1 alphanumeric, 2 8-bit byte, 3 Kanji;
 * length in characters, for byte and Kanji segments in bytes; data in cdata. */
struct qrdata {
    unsigned char mode;
    int length;
    unsigned char* data;
};

/* Encodes one symbol. text holds the header and the data, length counts both; the text
 * is read within length (no terminating NUL is needed). Returns 0 (symbol in Csize and
 * mcell), -1, -2 or -3 on failure. */
MC_API int QRmain(int model, unsigned char* text, int length);

/* Output. */
MC_API extern int Csize;                       /* side length, 0 when encoding failed */
MC_API extern unsigned char mcell[MC_MAX_SIDE * MC_ROW_BYTES]; /* finished symbol, set bit dark */
MC_API extern const unsigned char bitpos[8];   /* 1, 2, 4, ..., 128 */

/* State of the last call. */
MC_API extern int modelNo;
MC_API extern int Clvl;        /* 0 L, 1 M, 2 Q, 3 H */
MC_API extern int Selmsk;      /* mask from the header, -1 automatic */
MC_API extern int input_mode;  /* 1 automatic segmentation, 0 manual */
MC_API extern unsigned char Jmode;      /* 3 when structured append, else 0 */
MC_API extern unsigned char joint_data; /* (position - 1) * 16 + (total - 1) */
MC_API extern unsigned char parity;     /* structured-append parity */
MC_API extern int Cver;        /* version index from 0, -1 while none is chosen */
MC_API extern int Blksu;       /* number of segments */
MC_API extern struct qrdata qdata[MC_SEGMENT_SLOTS];
MC_API extern unsigned char cdata[MC_MAX_CHARS + 1];
MC_API extern unsigned char Ccode[MC_CODE_BYTES];  /* data then error-correction codewords */
MC_API extern unsigned char iCcode[MC_CODE_BYTES]; /* interleaved codewords (QR model 2) */
MC_API extern unsigned char cell[MC_MAX_SIDE * MC_ROW_BYTES];  /* before masking, with format */
MC_API extern unsigned char icell[MC_MAX_SIDE * MC_ROW_BYTES]; /* set bit: data module */

#ifdef __cplusplus
}
#endif

#endif
