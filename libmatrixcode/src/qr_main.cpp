// The entry point QRmain, the header, manual segments and the encoding steps.
#include "qr_internal.h"

#include <cstring>

// ---- exported globals -----------------------------------------------------------------
extern "C" {
// Side of the finished symbol in modules; 0 while there is none.
int Csize = 0;
unsigned char mcell[MC_MAX_SIDE * MC_ROW_BYTES];
const unsigned char bitpos[8] = {1, 2, 4, 8, 16, 32, 64, 128};
int modelNo = 0;
int Clvl = 1;
// -1 when the header names no mask.
int Selmsk = -1;
int input_mode = 1;
unsigned char Jmode = 0;
unsigned char joint_data = 0;
unsigned char parity = 0;
// Version index, one less than the version. Manual input leaves it at -1 and qrcode chooses;
// auto_conv sets it for automatic input.
int Cver = -1;
int Blksu = 0;
// The data pointers lead into cdata, so the segments hold until the next call overwrites that
// buffer.
struct qrdata qdata[MC_SEGMENT_SLOTS];
unsigned char cdata[MC_MAX_CHARS + 1];
unsigned char Ccode[MC_CODE_BYTES];
unsigned char iCcode[MC_CODE_BYTES];
unsigned char cell[MC_MAX_SIDE * MC_ROW_BYTES];
unsigned char icell[MC_MAX_SIDE * MC_ROW_BYTES];
}

namespace mc {

// qrcode fills these four from the version and level before conv2bin and add_correction_code read
// them.
int CodeWordLen = 0;
int DataWordLen = 0;
int BlockCount = 0;
int DataBits = 0;

namespace {
inline int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline int hexValue(int c) {
    if (isDigit(c)) return c - '0';
    c = upper(c);
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
inline bool isAlnumChar(int c) {
    c = upper(c);
    if (isDigit(c) || (c >= 'A' && c <= 'Z')) return true;
    switch (c) {
        case ' ': case '$': case '%': case '*': case '+': case '-': case '.': case '/': case ':':
            return true;
        default:
            return false;
    }
}
}  // namespace

// Structured-append header behind the 'D'. 0 on success, -3 when it is invalid or cut short.
int joint(const uint8_t* text, int length, int& pos) {
    // A leading 0 or 1 announces a second digit, and 2 to 9 stand alone: "05" is 5, "16" is 16 and
    // "3" is 3. So "1" must be written "01".
    auto number = [&](int& value) -> bool {
        if (pos >= length || !isDigit(text[pos])) return false;
        int c = text[pos++];
        if (c == '0' || c == '1') {
            if (pos >= length || !isDigit(text[pos])) return false;
            value = (c - '0') * 10 + (text[pos++] - '0');
        } else {
            value = c - '0';
        }
        return true;
    };
    int position = 0, total = 0;
    if (!number(position) || !number(total)) return -3;
    if (total < 2 || total > 16 || position < 1 || position > total) return -3;
    if (pos + 3 > length) return -3;  // two parity digits and the separator
    int hi = hexValue(text[pos]), lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return -3;
    // The globals change after every check has passed. For "216A7," behind the D, position 2 of 16
    // gives 0x1F and the parity is 0xA7.
    joint_data = static_cast<unsigned char>((position - 1) * 16 + (total - 1));
    parity = static_cast<unsigned char>(hi * 16 + lo);
    Jmode = 3;
    pos += 3;  // parity and separator
    return 0;
}

// One manual segment; rec->mode is set. Returns the characters left, -1 for a fault of
// the segment (count, characters outside its mode, odd Kanji, no room in cdata).
int data_read(qrdata* rec, const uint8_t* text, int length, int& pos, int room) {
    uint8_t* out = rec->data;  // set by the caller to the current position in cdata
    if (rec->mode == MODE_BYTE) {
        int left = length - pos;
        // Four count digits and at least one byte of data are required.
        if (left <= 4) return -1;
        int n = 0;
        for (int i = 0; i < 4; ++i) {
            int c = text[pos + i];
            if (!isDigit(c)) return -1;
            n = n * 10 + (c - '0');
        }
        pos += 4;
        left -= 4;
        // A count beyond the end of the text is cut to what is there.
        if (n > left) n = left;
        if (n > room) return -1;
        std::memcpy(out, text + pos, static_cast<size_t>(n));
        pos += n;
        rec->length = n;
        // Whatever follows the counted bytes is dropped up to the separator. Commas and line
        // breaks inside the count are data.
        while (pos < length) {
            int c = text[pos++];
            if (c == ',' || c == '\n') break;
        }
        return length - pos;
    }
    int n = 0;
    while (pos < length) {
        int c = text[pos];
        // Looking for the separator byte by byte is possible in Kanji too, since a valid second
        // byte is 0x40 or more.
        if (c == ',' || c == '\r') {
            ++pos;
            break;
        }
        if (n >= room) return -1;  // cdata full (the segment does not fit)
        switch (rec->mode) {
            case MODE_NUM:
                if (!isDigit(c)) return -1;
                break;
            case MODE_ALNUM:
                if (!isAlnumChar(c)) return -1;
                break;
            default:
                break;
        }
        out[n++] = static_cast<uint8_t>(c);
        ++pos;
    }
    // Takes the second half of a CR LF, and also a line feed right after a comma.
    if (pos < length && text[pos] == '\n') ++pos;
    if (rec->mode == MODE_KANJI) {
        if (n & 1) return -1;
        for (int i = 0; i < n; i += 2)
            if (chk_mode(out + i, 2) != MODE_KANJI) return -1;
    }
    rec->length = n;
    return length - pos;
}

namespace {

int readManual(const uint8_t* text, int length, int pos) {
    int used = 0;
    while (pos < length) {
        // Checked before the slot is used, so a separator behind the last allowed segment does no
        // harm, but further text gives -2.
        if (Blksu >= kMaxSegments) return -2;  // input beyond 200 segments
        int c = upper(text[pos]);
        int mode;
        switch (c) {
            case 'N': mode = MODE_NUM; break;
            case 'A': mode = MODE_ALNUM; break;
            case 'B': mode = MODE_BYTE; break;
            case 'K': mode = MODE_KANJI; break;
            default: mode = -1; break;
        }
        if (mode >= 0) {
            ++pos;
            if (pos >= length) break;  // nothing behind the mode letter: no segment
        } else {
            // Without a mode letter the segment is alphanumeric, even if it is all digits. "HELLO"
            // is kept whole, but "ABC" loses its A as the mode letter and encodes "BC".
            mode = MODE_ALNUM;  // not consumed: first data character
        }
        qrdata* rec = &qdata[Blksu];
        rec->mode = static_cast<unsigned char>(mode);
        // Segments lie back to back in cdata, and used keeps the room passed to data_read in step
        // with them.
        rec->data = cdata + used;
        rec->length = 0;
        int r = data_read(rec, text, length, pos, kMaxChars - used);
        if (r < 0) return r;
        used += rec->length;
        ++Blksu;
    }
    return 0;
}

}  // namespace

// Expects modelNo, Clvl, Selmsk, Blksu and qdata to be set. Returns the side length, or 0 when no
// version holds the segments.
int qrcode() {
    std::memset(Ccode, 0, sizeof Ccode);
    const int model = modelNo;
    const int maxVer = model == MC_MODEL_QR1 ? 14 : model == MC_MODEL_QR2 ? 40 : 4;
    if (Cver < 0)
        Cver = model == MC_MODEL_MICRO ? getversionMicro(Blksu, qdata, Clvl) : getversion12(Blksu, qdata, Clvl);
    if (Cver < 0 || Cver >= maxVer) {
        Csize = 0;
        return 0;
    }
    // Index 0 gives side 21 and index 39 side 177; Micro QR runs from 11 to 17.
    Csize = model == MC_MODEL_MICRO ? 2 * Cver + 11 : 4 * Cver + 21;

    const VersionInfo& vi = vinfo[model][Cver];
    CodeWordLen = vi.total;
    // The Model 1 table holds one codeword less than the real count.
    DataWordLen = vi.data[Clvl] + (model == MC_MODEL_QR1 ? 1 : 0);
    BlockCount = vi.blocks[Clvl];
    DataBits = model == MC_MODEL_MICRO ? micro_nbit[Cver][Clvl] : DataWordLen * 8;

    int used = conv2bin(Blksu, qdata, Ccode, Cver);
    // Pad bytes alternate from the first free codeword, whatever its position. The correction
    // codewords cover them, so this comes before add_correction_code.
    for (int i = used, k = 0; i < DataWordLen; ++i, ++k) Ccode[i] = (k & 1) ? 0x11 : 0xEC;
    if (model == MC_MODEL_MICRO && (DataBits & 7) && used <= DataWordLen - 1)
        Ccode[DataWordLen - 1] = 0;  // the 4-bit last data codeword, reached by padding

    add_correction_code();
    set_pattern();
    estimate_pattern(Selmsk);
    export_matrices();
    return Csize;
}

void export_matrices() {
    const int side = Csize;
    // Rows from Csize on are not written and keep what an earlier, larger symbol left there.
    for (int r = 0; r < side; ++r) {
        unsigned char* c = cell + r * kRowBytes;
        unsigned char* ic = icell + r * kRowBytes;
        unsigned char* m = mcell + r * kRowBytes;
        for (int b = 0; b < kRowBytes; ++b) {
            // Column c ends up in byte c >> 3 at bit c & 7, the order of bitpos. Column 70 is bit
            // 6 of word 1 and becomes bit 6 of byte 8.
            int w = b >> 3, sh = (b & 7) * 8;
            c[b] = static_cast<unsigned char>(wcell[r][w] >> sh);
            ic[b] = static_cast<unsigned char>(wicell[r][w] >> sh);
            m[b] = static_cast<unsigned char>(wmcell[r][w] >> sh);
        }
    }
}

}  // namespace mc

using namespace mc;

// The header is an optional D part, level, mask digit and mode letter in this order, then one
// separator: "M2A,HELLO" or just ",HELLO". Returns 0, -1 for bad input or text that does not fit,
// -2 for too many segments, -3 for a bad structured-append part. All state is global, so calls
// must not overlap.
extern "C" int QRmain(int model, unsigned char* text, int length) {
    // Cleared before the checks, so a refused call does not leave the previous size behind.
    Csize = 0;
    Cver = -1;
    Blksu = 0;
    if (model < MC_MODEL_QR1 || model > MC_MODEL_MICRO || text == nullptr || length < 1) return -1;
    modelNo = model;
    const uint8_t* t = text;
    int pos = 0;

    // Structured append.
    Jmode = 0;
    if (upper(t[pos]) == 'D') {
        ++pos;
        if (model == MC_MODEL_MICRO) return -3;
        if (joint(t, length, pos) != 0) return -3;
    }
    // Level; any other character is not consumed.
    if (pos >= length) return -1;
    // An M here is the level. Manual mode therefore needs a level or mask in front of its own M,
    // as in "MM," or "0M,".
    switch (upper(t[pos])) {
        case 'L': Clvl = 0; ++pos; break;
        case 'M': Clvl = 1; ++pos; break;
        case 'Q': Clvl = 2; ++pos; break;
        case 'H': Clvl = 3; ++pos; break;
        default: Clvl = 1; break;
    }
    // Mask digit.
    Selmsk = -1;
    if (pos >= length) return -1;
    if (isDigit(t[pos])) {
        Selmsk = t[pos++] - '0';
        if (Selmsk > (model == MC_MODEL_MICRO ? 3 : 7)) return -1;
    }
    // Segmentation mode, then the separator.
    input_mode = 1;
    if (pos >= length) return -1;
    // Another letter stays unread and is then taken as the separator.
    if (isLetter(t[pos])) {
        int c = upper(t[pos]);
        if (c == 'A') {
            ++pos;
        } else if (c == 'M') {
            input_mode = 0;
            ++pos;
        }
    }
    if (pos >= length) return -1;
    // Any character is accepted and skipped, so a text without a header loses its start: "HELLO"
    // is read as level H, separator E and data "LLO".
    ++pos;  // separator

    Blksu = 0;
    Cver = -1;
    if (input_mode == 0) {
        int r = readManual(t, length, pos);
        if (r < 0) return r;
    } else {
        int n = length - pos;
        // More than 7366 data bytes never fit a symbol (-1); refusing them
        // here keeps cdata from overflowing with Kanji pairs.
        if (n > kMaxChars) return -1;
        auto_conv(qdata, t + pos, cdata, n);
        // The scan can end just above the limit, and such a result must not reach qrcode.
        if (Blksu > kMaxSegments) return -2;
    }
    return qrcode() == 0 ? -1 : 0;
}
