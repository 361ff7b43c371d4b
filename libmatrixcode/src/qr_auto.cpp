// Automatic segmentation with a window of runs and cost rules.
#include "qr_internal.h"

#include <cstring>

namespace mc {

// Class of the character at p (left bytes remain from p on, left >= 1). A Kanji pair
// needs its second byte inside the data.
int chk_mode(const uint8_t* p, int left) {
    // Lower-case letters match none of these cases and end up in byte mode, so automatic text
    // keeps its case.
    const int c = p[0];
    if (c >= '0' && c <= '9') return MODE_NUM;
    if (c >= 'A' && c <= 'Z') return MODE_ALNUM;
    switch (c) {
        case ' ': case '$': case '%': case '*': case '+': case '-': case '.': case '/': case ':':
            return MODE_ALNUM;
        default:
            break;
    }
    if (left >= 2) {
        const int d = p[1];
        // The 0xBF limit under lead byte 0xEB is where the 13 bits of convknj end: 0xEB 0xBF gives
        // 42 * 192 + 127 = 8191. In a pair such as 0x81 0x7F the first byte counts as a byte
        // character of its own.
        if (d >= 0x40 && d <= 0xFC && d != 0x7F &&
            ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEA) || (c == 0xEB && d <= 0xBF)))
            return MODE_KANJI;
    }
    return MODE_BYTE;
}

int gouseiMode(int a, int b) {
    // Mode numbers rise from digits to bytes, so the larger mode can hold both runs. Kanji has no
    // code for a single byte, so Kanji joined with a lower mode becomes byte.
    int m = a > b ? a : b;
    if (m == MODE_KANJI && a != b) m = MODE_BYTE;
    return m;
}

int bit_indicator(int mode, int assumedVer) {
    if (modelNo == MC_MODEL_MICRO) {
        int v = assumedVer < 0 ? 0 : assumedVer;
        return micro_indicate[v][mode] + micro_indicate[v][4];
    }
    // assumedVer is an index, the version minus one: 8 stands for version 9, the last with the
    // shortest count fields.
    int range = assumedVer < 9 ? 0 : assumedVer < 26 ? 1 : 2;
    return 4 + nch_indicate[range][mode];
}

int bit_calc(int mode, int length, int assumedVer) {
    return data_bits(mode, length) + bit_indicator(mode, assumedVer);
}

namespace {

struct Run {
    int mode;
    int start;   // offset in the character buffer
    int length;  // bytes
};

// The window of one scan.
struct Scan {
    // t[0] to t[2] are weighed against each other and t[3] is the run behind them; MODE_END marks
    // the end of the text. Runs move down as they are emitted or merged, so t[0] is the oldest one
    // still held.
    Run t[4];
    qrdata* seg;
    uint8_t* buf;
    int ver;  // assumed version index

    int cost(int mode, int length) const { return bit_calc(mode, length, ver); }
    int cost(const Run& r) const { return bit_calc(r.mode, r.length, ver); }

    // Closes run k at start and opens run k + 1 there. An open run has length 0 until it is
    // closed, so its cost means nothing before that.
    void save_d_inf(int k, int mode, int start) {
        t[k + 1].mode = mode;
        t[k + 1].start = start;
        t[k + 1].length = 0;
        t[k].length = start - t[k].start;
    }
    void tQRmode0_decide() {  // emit t0
        qrdata& q = seg[Blksu++];
        q.mode = static_cast<unsigned char>(t[0].mode);
        q.length = t[0].length;
        q.data = buf + t[0].start;
        t[0] = t[1];
        t[1] = t[2];
        t[2] = t[3];
    }
    void merge01() {
        t[0].mode = gouseiMode(t[0].mode, t[1].mode);
        t[0].length += t[1].length;
        t[1] = t[2];
        t[2] = t[3];
    }
    void merge12() {
        t[1].mode = gouseiMode(t[1].mode, t[2].mode);
        t[1].length += t[2].length;
        t[2] = t[3];
    }
    // The eval functions return the index of the run still open, which run() goes on with. Once
    // MODE_END is in the window they emit all that is left.
    int eval_L1() {
        if (t[1].mode == MODE_END) {
            tQRmode0_decide();
            return 0;
        }
        return 1;
    }
    int eval_L2() {
        if (t[2].mode != MODE_END) return 2;
        int a = cost(t[0]), b = cost(t[1]);
        int ab = cost(gouseiMode(t[0].mode, t[1].mode), t[0].length + t[1].length);
        // A tie merges. For "A1" at versions 1 to 9, two segments cost 19 + 18 bits and one
        // alphanumeric segment 24, so the runs merge.
        if (ab > a + b)
            tQRmode0_decide();
        else
            merge01();
        return eval_L1();
    }
    int eval_L3() {
        if (t[2].mode == MODE_END) return eval_L2();
        const int a = cost(t[0]), b = cost(t[1]), c = cost(t[2]);
        const int m01 = gouseiMode(t[0].mode, t[1].mode);
        const int ab = cost(m01, t[0].length + t[1].length);
        const int m12 = gouseiMode(t[1].mode, t[2].mode);
        const int bc = cost(m12, t[1].length + t[2].length);
        const int m012 = gouseiMode(m01, m12);
        const int abc = cost(m012, t[0].length + t[1].length + t[2].length);
        // Joining all three costs more than ab + c, so two runs at most are joined in this step.
        // If the first pair does not win, t0 goes out alone when joining t1 and t2 would make
        // bytes or cost more.
        if (abc > ab + c) {
            if ((bc < b + c && ab + c <= a + bc) || (bc >= b + c && ab <= a + b))
                merge01();
            else if (m12 == MODE_BYTE || bc > b + c)
                tQRmode0_decide();
            else
                merge12();
        } else {
            if ((bc < b + c && abc <= a + bc) || (bc >= b + c && abc <= a + b + c)) {
                // t0 would drag the other two into byte mode, yet t1, t2 and the next run fit one
                // alphanumeric segment. Joining t1 and t2 first keeps that stretch out of the
                // bytes, as with lower-case text before "12AB34".
                if (m012 == MODE_BYTE && bc <= b + c && gouseiMode(m12, t[3].mode) == MODE_ALNUM)
                    merge12();
                else
                    merge01();
            } else if (m12 == MODE_BYTE || bc > b + c) {
                tQRmode0_decide();
            } else {
                merge12();
            }
        }
        return eval_L2();
    }

    // One scan over data (n bytes, already copied into buf). Returns the characters taken.
    int run(const uint8_t* data, int n) {
        Blksu = 0;
        for (Run& r : t) r = Run{MODE_END, 0, 0};
        if (n <= 0) return 0;  // empty data: no segment
        int cls = chk_mode(data, n);
        t[0] = Run{cls, 0, 0};
        int pos = c_byte[cls];
        int k = 0;
        int taken = 1;
        // An evaluation inside the loop emits at most one segment, so the loop stops at exactly
        // kMaxSegments. The closing evaluation then adds one to three more: seg needs slots for
        // them, and QRmain turns the excess into -2.
        while (pos < n && taken < kMaxChars && Blksu < kMaxSegments) {
            cls = chk_mode(data + pos, n - pos);
            if (cls != t[k].mode) {
                save_d_inf(k, cls, pos);
                ++k;
                if (k == 3) k = eval_L3();
            }
            pos += c_byte[cls];
            ++taken;
        }
        save_d_inf(k, MODE_END, pos);
        ++k;
        if (k == 1)
            tQRmode0_decide();
        else if (k == 2)
            eval_L2();
        else
            eval_L3();
        return taken;
    }
};

}  // namespace

// Splits text (length bytes, at most kMaxChars) into segments; fills seg, buf, Blksu and
// Cver. Returns the number of characters taken by the last scan.
int auto_conv(qrdata* seg, const uint8_t* text, uint8_t* buf, int length) {
    if (length > kMaxChars) length = kMaxChars;
    if (length > 0) std::memcpy(buf, text, static_cast<size_t>(length));
    const bool micro = modelNo == MC_MODEL_MICRO;
    Scan s;
    s.seg = seg;
    s.buf = buf;
    s.ver = micro ? 1 : 0;
    int taken = 0;
    // Costs depend on the version and the version on the segments, so the text is scanned again
    // with the version just found, four times at most.
    for (int scan = 1;; ++scan) {
        taken = s.run(buf, length);
        const int found = micro ? getversionMicro(Blksu, seg, Clvl) : getversion12(Blksu, seg, Clvl);
        int next = found;
        bool accept;
        if (micro) {
            // Nothing fits under the assumed version: try once more with the header lengths of the
            // largest Micro symbol before giving up.
            if (next < 0 && s.ver != 3) next = 3;
            accept = next == s.ver;
        } else {
            // A result counts once the scan assumed count fields at least as long as its own.
            // Finding index 12 after assuming 0 forces a second scan with 12; finding 11 then is
            // accepted.
            accept = next >= 0 &&
                     (next <= 8 || (next <= 25 && s.ver >= 9) || (next >= 26 && s.ver >= 26));
        }
        if (accept || next < 0 || scan == 4) {
            Cver = found;
            break;
        }
        s.ver = next;
    }
    return taken;
}

}  // namespace mc
