// Version choice, the data bit stream, Reed-Solomon error correction and
// interleaving.
#include "qr_internal.h"

#include <cstring>

namespace mc {

int data_bits(int mode, int n) {
    // n is in bytes, for Kanji too. Seven digits take 2 * 10 + 4 = 24 bits, five alphanumeric
    // characters 2 * 11 + 6 = 28, and two Kanji (n = 4) 26.
    switch (mode) {
        case MODE_NUM: return 10 * (n / 3) + numrem[n % 3];
        case MODE_ALNUM: return 11 * (n / 2) + 6 * (n % 2);
        case MODE_BYTE: return 8 * n;
        case MODE_KANJI: return 13 * ((n + 1) / 2);
        default: return 0;
    }
}

int getversion12(int n, const qrdata* seg, int level) {
    const int model = modelNo;
    const int maxVer = model == MC_MODEL_QR1 ? 14 : 40;
    const VersionInfo* vt = vinfo[model];
    // With the 4 * n - 4 below, Model 2 counts exactly its n mode indicators. Model 1 comes out 8
    // bits short of what conv2bin writes (4 leading zeros and n indicators), which matches its
    // table holding one data codeword less than the real count. The 20 bits are the
    // structured-append header.
    int total = (model == MC_MODEL_QR2 ? 4 : 0) + (Jmode == 3 ? 20 : 0);
    for (int i = 0; i < n; ++i) total += data_bits(seg[i].mode, seg[i].length) + nch_indicate[0][seg[i].mode];
    total += 4 * n - 4;
    int need = (total + 7) / 8;
    // The sum assumed the count fields of versions 1 to 9. If version 9 is too small, they are
    // exchanged for the longer ones; the need can only grow, so the search below still passes over
    // the small versions.
    if (need > vt[8].data[level]) {
        for (int i = 0; i < n; ++i) total += nch_indicate[1][seg[i].mode] - nch_indicate[0][seg[i].mode];
        need = (total + 7) / 8;
        // Model 1 ends at version 14: the version 27-40 lengths never apply to it.
        if (maxVer > 26 && need > vt[25].data[level]) {
            for (int i = 0; i < n; ++i) total += nch_indicate[2][seg[i].mode] - nch_indicate[1][seg[i].mode];
            need = (total + 7) / 8;
        }
    }
    // The terminator is not counted, because conv2bin shortens it when little room is left.
    for (int v = 0; v < maxVer; ++v)
        if (vt[v].data[level] >= need) return v;
    return -1;
}

int getversionMicro(int n, const qrdata* seg, int level) {
    if (level < 0 || level > 3) return -1;
    int total = 0;
    bool allNumeric = true, numOrAlnum = true;
    for (int i = 0; i < n; ++i) {
        total += data_bits(seg[i].mode, seg[i].length) + micro_indicate[0][seg[i].mode];
        if (seg[i].mode != MODE_NUM) allNumeric = false;
        if (seg[i].mode > MODE_ALNUM) numOrAlnum = false;
    }
    for (int v = 0; v < 4; ++v) {
        const int cap = micro_nbit[v][level];
        // A capacity of 0 rules out a level the version does not offer. The smallest version takes
        // digits alone, and the next one digits and alphanumerics.
        if (cap > 0 && total <= cap && (v != 0 || allNumeric) && (v != 1 || numOrAlnum)) return v;
        // From one Micro version to the next, the mode indicator and the count field each grow by
        // one bit per segment.
        total += 2 * n;
    }
    return -1;
}

int getModeBitLen(int ver) { return modelNo == MC_MODEL_MICRO ? micro_indicate[ver][4] : 4; }

int getModeBitData(int mode) {
    // Model 1 and 2 indicators have one bit set, whereas Micro QR writes the mode number itself.
    static const uint8_t qr[4] = {1, 2, 4, 8};
    return modelNo == MC_MODEL_MICRO ? mode : qr[mode];
}

int getNumcharBitLen(int ver, int mode) {
    if (modelNo == MC_MODEL_MICRO) return micro_indicate[ver][mode];
    return nch_indicate[ver < 9 ? 0 : ver < 26 ? 1 : 2][mode];
}

namespace {

// MSB-first bit writer over a cleared buffer.
struct BitWriter {
    // Moves forward without a bounds check, so the buffer must hold the whole stream.
    uint8_t* out;
    int bits = 0;
    uint32_t acc = 0;  // pending bits (fewer than 8 after each put)
    int nacc = 0;

    explicit BitWriter(uint8_t* o) : out(o) {}
    void put(uint32_t value, int n) {  // n <= 24
        // Up to 7 bits are pending here, so 24 more make 31 and still fit the 32-bit accumulator.
        acc = (acc << n) | (value & ((uint32_t(1) << n) - 1));
        nacc += n;
        bits += n;
        while (nacc >= 8) {
            nacc -= 8;
            *out++ = static_cast<uint8_t>(acc >> nacc);
        }
        acc &= (uint32_t(1) << nacc) - 1;
    }
    void flush() {  // zero fill to the byte boundary
        if (nacc > 0) {
            *out++ = static_cast<uint8_t>(acc << (8 - nacc));
            // The fill bits count too, so afterwards bits >> 3 is the exact number of bytes
            // written.
            bits += 8 - nacc;
            nacc = 0;
            acc = 0;
        }
    }
};

inline int upperCase(int c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

int convnum(const uint8_t* s, BitWriter& w, int n) {
    int i = 0;
    // "12345" becomes 123 in 10 bits and 45 in 7.
    for (; i + 3 <= n; i += 3) w.put((s[i] - '0') * 100 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0'), 10);
    if (n - i == 2)
        w.put((s[i] - '0') * 10 + (s[i + 1] - '0'), 7);
    else if (n - i == 1)
        w.put(s[i] - '0', 4);
    return w.bits >> 3;
}

inline int alnumOf(int c) {
    c = upperCase(c);
    // Characters without a table entry give 0, the same value as the digit 0, so the segment must
    // be checked before it gets here.
    return (c >= 0x20 && c <= 0x5A) ? bcwtbl[c - 0x20] : 0;
}

int convalnum(const uint8_t* s, BitWriter& w, int n) {
    int i = 0;
    // The largest pair is 45 * 44 + 44 = 2024, which fits 11 bits. "AC" gives 45 * 10 + 12 = 462.
    for (; i + 2 <= n; i += 2) w.put(45 * alnumOf(s[i]) + alnumOf(s[i + 1]), 11);
    if (i < n) w.put(alnumOf(s[i]), 6);
    return w.bits >> 3;
}

int convbin(const uint8_t* s, BitWriter& w, int n) {
    for (int i = 0; i < n; ++i) w.put(s[i], 8);
    return w.bits >> 3;
}

int convknj(const uint8_t* s, BitWriter& w, int n) {
    for (int i = 0; i + 2 <= n; i += 2) {
        int hi = s[i], lo = s[i + 1];
        // The two subtrahends close the gap between the lead-byte ranges: 0x9F gives row 30 and
        // 0xE0 row 31. Each row has 0xC0 places, so 0xE0 0x40 becomes 31 * 192 = 5952.
        int v = (hi < 0xA0 ? hi - 0x81 : hi - 0xC1) * 0xC0 + lo - 0x40;
        w.put(static_cast<uint32_t>(v), 13);
    }
    return w.bits >> 3;
}

}  // namespace

// Needs DataBits for this version, which qrcode sets first. Returns the bytes used, and qrcode
// pads from there.
int conv2bin(int n, const qrdata* seg, uint8_t* out, int ver) {
    const int model = modelNo;
    BitWriter w(out);
    if (model == MC_MODEL_QR1) w.put(0, 4);
    if (model != MC_MODEL_MICRO && Jmode == 3) {
        w.put(3, 4);
        w.put(joint_data, 8);
        w.put(parity, 8);
    }
    const int modeLen = getModeBitLen(ver);
    for (int i = 0; i < n; ++i) {
        const qrdata& s = seg[i];
        // The smallest Micro version has no mode indicator at all.
        if (modeLen) w.put(static_cast<uint32_t>(getModeBitData(s.mode)), modeLen);
        // The count field holds characters, and a Kanji character is two bytes of s.length.
        const int count = s.mode == MODE_KANJI ? s.length / 2 : s.length;
        w.put(static_cast<uint32_t>(count), getNumcharBitLen(ver, s.mode));
        switch (s.mode) {
            case MODE_NUM: convnum(s.data, w, s.length); break;
            case MODE_ALNUM: convalnum(s.data, w, s.length); break;
            case MODE_BYTE: convbin(s.data, w, s.length); break;
            default: convknj(s.data, w, s.length); break;
        }
    }
    // Terminator, cut to the data capacity, then zero fill to the byte boundary.
    int term = model == MC_MODEL_MICRO ? micro_indicate[ver][4] + micro_indicate[ver][0] : 4;
    int room = DataBits - w.bits;
    if (term > room) term = room > 0 ? room : 0;
    if (term) w.put(0, term);
    w.flush();
    return w.bits >> 3;
}

// Polynomial division as a shift register: ecc holds the running remainder, highest power first.
// degree may be at most kMaxEcDegree.
void rs_encode(const uint8_t* data, int dlen, uint8_t* ecc, int degree) {
    const uint8_t* g = genpoly.p[degree];
    std::memset(ecc, 0, static_cast<size_t>(degree));
    for (int i = 0; i < dlen; ++i) {
        const uint8_t fb = static_cast<uint8_t>(data[i] ^ ecc[0]);
        std::memmove(ecc, ecc + 1, static_cast<size_t>(degree - 1));
        ecc[degree - 1] = 0;
        // Zero has no logarithm, and a zero feedback changes nothing. Otherwise both exponents are
        // at most 254, so their sum stays inside the doubled exp table.
        if (fb) {
            const int lf = gf.log[fb];
            for (int j = 0; j < degree; ++j) ecc[j] ^= gf.exp[lf + g[j + 1]];
        }
    }
}

void add_correction_code() {
    const int total = CodeWordLen, data = DataWordLen, blocks = BlockCount;
    if (modelNo == MC_MODEL_QR2) {
        const int ec = (total - data) / blocks;
        const int shortLen = data / blocks;
        // The remainder of the division goes to the last blocks, one codeword each. 62 data
        // codewords in 4 blocks give lengths 15, 15, 16, 16.
        const int longFrom = blocks - data % blocks;
        const uint8_t* d = Ccode;
        uint8_t* e = Ccode + data;
        for (int b = 0; b < blocks; ++b) {
            const int len = shortLen + (b >= longFrom ? 1 : 0);
            rs_encode(d, len, e, ec);
            d += len;
            e += ec;
        }
        // Reads the data and correction codewords of all blocks, so it comes after the loop. The
        // finished Model 2 sequence is in iCcode, while the other two models leave theirs in
        // Ccode.
        interLeave();
    } else if (modelNo == MC_MODEL_QR1) {
        const int len = data / blocks;
        const int ec = (total - data) / blocks;
        const uint8_t* d = Ccode;
        uint8_t* e = Ccode + data;
        for (int b = 0; b < blocks; ++b) {
            rs_encode(d, len, e, ec);
            d += len;
            e += ec;
        }
        // Codewords left over when the correction space does not divide evenly among the blocks
        // get the alternating pad bytes.
        for (int i = data + blocks * ec, k = 0; i < total; ++i, ++k) Ccode[i] = (k & 1) ? 0x11 : 0xEC;
    } else {
        // Micro QR: one block; the last data byte is cut to the data capacity and the EC
        // codewords follow the data bits without a gap.
        const int ec = total - data;
        // A 4-bit last codeword sits in the high nibble, and the correction is computed with its
        // low nibble zero.
        if (DataBits & 7) Ccode[data - 1] &= 0xF0;
        // ec must not exceed these 32 bytes.
        uint8_t e[32];
        rs_encode(Ccode, data, e, ec);
        if (DataBits & 7) {
            uint8_t* p = Ccode + data - 1;  // its low nibble is free
            // Each correction byte is split over two bytes: last data byte 0x70 with correction
            // 0xAB 0xCD gives 0x7A 0xBC 0xD0. The result still ends within CodeWordLen.
            for (int i = 0; i < ec; ++i) {
                p[i] = static_cast<uint8_t>(p[i] | (e[i] >> 4));
                p[i + 1] = static_cast<uint8_t>(e[i] << 4);
            }
        } else {
            std::memcpy(Ccode + data, e, static_cast<size_t>(ec));
        }
    }
}

void interLeave() {
    const int total = CodeWordLen, data = DataWordLen, blocks = BlockCount;
    const int ec = (total - data) / blocks;
    const int shortLen = data / blocks;
    const int longFrom = blocks - data % blocks;
    // With 5 data codewords in 2 blocks, the blocks are 0 1 and 2 3 4, and the output order is 0 2
    // 1 3 4.
    uint8_t* o = iCcode;
    // data: position i of every block, then the extra codeword of the long blocks
    for (int i = 0; i < shortLen; ++i) {
        int start = 0;
        for (int b = 0; b < blocks; ++b) {
            *o++ = Ccode[start + i];
            start += shortLen + (b >= longFrom ? 1 : 0);
        }
    }
    {
        int start = 0;
        for (int b = 0; b < blocks; ++b) {
            const int len = shortLen + (b >= longFrom ? 1 : 0);
            if (b >= longFrom) *o++ = Ccode[start + shortLen];
            start += len;
        }
    }
    // Correction blocks are equally long, so plain column order is enough.
    for (int i = 0; i < ec; ++i)
        for (int b = 0; b < blocks; ++b) *o++ = Ccode[data + b * ec + i];
}

}  // namespace mc
