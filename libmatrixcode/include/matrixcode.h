/* libmatrixcode: QR Code (model 1 and model 2) and Micro QR encoder, and the Data Matrix
 * kit (ECC 200, over libzint and libdmtx).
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

/* ---- Data Matrix kit (ECC 200) --------------------------------------------------------
 * Like the QR encoder it keeps its state (the current symbol) in the library and serves
 * one thread. */

#define MC_DM_ECC200 26         /* ecc argument of IDM_enc_complete */
#define MC_DM_MAX_SIDE 144
#define MC_DM_MODULE_BYTES 2738 /* size of the caller's module buffer */

/* Result of IDM_enc_complete. The caller allocates the record (sizeof) and points modules
 * at a buffer of MC_DM_MODULE_BYTES. Module (row r, column c), from 0 at the top left as
 * printed, is dark when
 *     modules[r * ((cols + 7) / 8) + c / 8] & (0x80 >> (c % 8))
 * is non-zero; bytes behind rows * ((cols + 7) / 8) are left as they were. */
typedef struct IDM_Data_Matrix {
    unsigned short rows;
    unsigned short cols;
    unsigned char* modules;
} IDM_Data_Matrix;

/* Prepares the kit; 0. */
MC_API int IDM_initialize(int type);

/* Encodes a known text and compares the symbol with a stored one; 0 when they are equal.
 * Leaves the current symbol as it is. */
MC_API int IDM_self_test(void);

/* Encodes len bytes (any values) of data into rec. ecc must be MC_DM_ECC200.
 * rows = cols = 0: the smallest square symbol that holds the data; otherwise exactly
 * rows x cols (a square of ECC 200 or one of 8x18, 8x32, 12x26, 12x36, 16x36, 16x48).
 * The first, fifth and sixth arguments are not used. Returns 0 with rec->rows,
 * rec->cols and the modules filled; non-zero (record and buffer untouched) for a bad
 * argument, an empty text, or data that does not fit. */
MC_API int IDM_enc_complete(int format, int ecc, int rows, int cols, int style, int flags,
                            const unsigned char* data, int len, IDM_Data_Matrix* rec);

/* Copies the record's size and modules into the kit as the current symbol (the record
 * may be freed afterwards). A null record, or one that is no symbol, clears it. */
MC_API void set_default_input_dm(IDM_Data_Matrix* rec);

/* Module of the current symbol, 1-based: row 1 at the top, column 1 at the left as
 * printed (column 1 and the last row are the solid edges). Non-zero for a dark module,
 * 0 outside the symbol or when there is no current symbol. */
MC_API int get_dm_cell(int row, int col);

#ifdef __cplusplus
}
#endif

#endif
