// What a drawing puts on the laser, read from the servo stand-in's record of
// the real talvexmarker: an ellipse's angles sweep at most two turns however
// far they lie, a no-cross blanked run dwells its own chain's end delay, and
// a dotted arc dwells its end delay once, at its end.
#include "HostSessionTest.h"

#include <algorithm>
#include <cmath>

namespace {

const char kStandalone[] = "\tStandaloneMode=1\n\tTalLens=128\n\tUserFieldWidth=127.0\n\tUserFieldHeight=127.0\n";
// The 127 mm field of kStandalone.
const double kCountsPerInch = 65535.0 / 5.0;

int TimeOf(const SServoPacket& p) { return p.abBytes[2] + 256 * (p.abBytes[3] & 0xF); }

// A lit place: where the laser dwelt without moving, and for how long (us).
struct SDwell {
    int iX, iY;
    long lUs;
};

class LaserTimeTest : public CHostSessionTest {
protected:
    void SetUp() override { StartMarker(kStandalone); }
    // Opens the drawing and marks it; its packets.
    std::vector<SServoPacket> MarkDrawing(const Bytes& drawing)
    {
        m_Root.WriteFile("/filestore/job.mrk", AsText(drawing));
        EXPECT_EQ(1u, ReadU32(AskMain(FileMessage(FILE_SUBTYPE_OPEN, 0, 0, 0, 0, Text("/job.mrk"))), 12));
        const size_t from = ReadServoPackets(m_Root.Path()).size();
        const Clock::time_point start = Clock::now();
        EXPECT_TRUE(MarkToTheEnd());
        m_dMarkSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        const std::vector<SServoPacket> all = ReadServoPackets(m_Root.Path());
        return std::vector<SServoPacket>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
    }
    std::string Get(const std::string& prop)
    {
        Bytes texts = Text("E");
        const Bytes p = Text(prop);
        texts.insert(texts.end(), p.begin(), p.end());
        const Bytes reply = AskMain(FileMessage(FILE_SUBTYPE_GET_PROPERTY, 0, 0, 0, 0, texts));
        return reply.size() > FILE_HEADER_SIZE ? std::string(reinterpret_cast<const char*>(&reply[FILE_HEADER_SIZE]))
                                               : std::string();
    }
    // Microseconds of lit vectors, stretched by the time scale in force.
    static double LitSeconds(const std::vector<SServoPacket>& packets)
    {
        double us = 0;
        int scale = 0;
        for (const SServoPacket& p : packets) {
            if (p.Command() == 0x40)
                scale = p.abBytes[0] & 0xF;
            if (p.IsVector() && Power(p) != 0)
                us += static_cast<double>(TimeOf(p)) * (scale + 1);
        }
        return us * 1e-6;
    }
    // Calls f(packet, moved) for every vector; moved: it leaves the place of
    // the vector before.
    template <class F>
    static void EachVector(const std::vector<SServoPacket>& packets, F f)
    {
        int x = 0, y = 0;
        for (const SServoPacket& p : packets) {
            if (!p.IsVector())
                continue;
            const bool moved = p.X() != x || p.Y() != y;
            x = p.X();
            y = p.Y();
            f(p, moved);
        }
    }
    // Degrees the lit moves turn about the centre, in counts.
    static double SweptDegrees(const std::vector<SServoPacket>& packets, int cx, int cy)
    {
        double swept = 0, last = 0;
        bool placed = false;
        EachVector(packets, [&](const SServoPacket& p, bool moved) {
            const double angle = std::atan2(p.Y() - cy, p.X() - cx) * 180.0 / M_PI;
            if (placed && moved && Power(p) != 0)
                swept += std::remainder(angle - last, 360.0);
            last = angle;
            placed = true;
        });
        return swept;
    }
    // The lit dwells in order, one per place the laser stayed at.
    static std::vector<SDwell> LitPlaces(const std::vector<SServoPacket>& packets)
    {
        std::vector<SDwell> places;
        bool open = false;
        EachVector(packets, [&](const SServoPacket& p, bool moved) {
            if (moved || Power(p) == 0) {
                open = false;
                return;
            }
            if (!open)
                places.push_back({p.X(), p.Y(), 0});
            places.back().lUs += TimeOf(p);
            open = true;
        });
        return places;
    }

    double m_dMarkSeconds = 0;
};

// An ellipse of 0.2 x 0.1 in, its angles read from the file's texts.
Bytes Ellipse(const char* start, const char* end)
{
    return JobDrawing({ArcRecordV3({0.2f, 0}, {0, 0}, {0, 0.1f},
                                  MarkedPairs("E", {{"ArcRadius", "0.2"}, {"ArcMinorRadius", "0.1"},
                                          {"ArcStart", start}, {"ArcEnd", end}}))});
}

// Angles far beyond one turn, within the int of hundredths or beyond it:
// the mark ends by itself, lit for more than nothing and no longer than two
// whole turns; the angles read back as set (limited to the int). A pair
// within one turn of 0 sweeps as it always has.
TEST_F(LaserTimeTest, EllipseAnglesSweepAtMostTwoTurns)
{
    const double turn = LitSeconds(MarkDrawing(Ellipse("0", "0")));
    ASSERT_GT(turn, 0.02);
    const struct {
        const char* start;
        const char* end;
        const char* readBack;
    } cases[] = {
        {"3e9", "90", "21474836.470000"},
        {"2.2e7", "90", "21474836.470000"},
        {"-1e6", "90", "-1000000.000000"},
        {"100000.5", "90", "100000.500000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " to " + c.end);
        const std::vector<SServoPacket> packets = MarkDrawing(Ellipse(c.start, c.end));
        EXPECT_LT(m_dMarkSeconds, 10.0);
        const double lit = LitSeconds(packets);
        EXPECT_GT(lit, 0.0);
        EXPECT_LE(lit, 2 * turn);
        EXPECT_LE(std::fabs(SweptDegrees(packets, 0, 0)), 720.5);
        EXPECT_EQ(c.readBack, Get("ArcStart"));
    }
    const std::vector<SServoPacket> packets = MarkDrawing(Ellipse("-180", "270"));
    EXPECT_NEAR(450.0, SweptDegrees(packets, 0, 0), 1.0);
}

// NoCross: line A, line B across it at a shallow angle (so that a run of
// its packets lies in A's cells), line C elsewhere, each with its own end
// delay. Where B's blanked run starts the laser dwells B's end delay (one
// packet's time at most), and the laser-off move out of the run takes as
// long, whatever A's and C's are.
TEST_F(LaserTimeTest, ABlankedRunDwellsItsOwnChainsEndDelay)
{
    const struct {
        int a, b, c;
    } cases[] = {{0, 0, 4000}, {0, 4000, 0}, {450, 450, 450}, {0, 10000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.a) + "/" + std::to_string(c.b) + "/" + std::to_string(c.c));
        const auto line = [](SRecordPoint from, SRecordPoint to, int delay) {
            return PolylineRecord({from, to}, MarkedPairs("L", {{"PlineEndDelay", std::to_string(delay)}}));
        };
        const std::vector<SServoPacket> packets =
            MarkDrawing(JobDrawing({line({0, 0}, {0.5f, 0}, c.a), line({0.1f, -0.02f}, {0.4f, 0.02f}, c.b),
                                   line({-2, -2}, {-1.5f, -2}, c.c)},
                                  {{"NoCross", "1"}}));
        std::vector<SServoPacket> v;
        for (const SServoPacket& p : packets)
            if (p.IsVector())
                v.push_back(p);
        // A is marked first and C lies elsewhere: only B is blanked, in the
        // middle of the crossing. A run of one packet is its own move out;
        // the first of two or more keeps its power.
        const auto inCrossing = [](const SServoPacket& p) {
            return p.X() > 0.15 * kCountsPerInch && p.X() < 0.35 * kCountsPerInch;
        };
        size_t run = 0;
        while (run + 2 < v.size() &&
               !(Power(v[run]) != 0 && Power(v[run + 1]) == 0 && Power(v[run + 2]) == 0 && inCrossing(v[run + 1])))
            ++run;
        ASSERT_LT(run + 2, v.size()) << "B is blanked where it crosses A";
        size_t edge = run + 1;
        while (edge + 1 < v.size() && Power(v[edge + 1]) == 0)
            ++edge;
        const int dwell = std::min(c.b, 4095);
        EXPECT_EQ(dwell, TimeOf(v[run])) << "lit where the run starts";
        EXPECT_EQ(dwell, TimeOf(v[edge])) << "the move out of the run";
    }
}

// A dotted arc (1 ms dots, radius 0.1 in, 0 to 90 degrees) and a line after
// it: every dot's place is lit for the dot time, and the arc's end delay is
// dwelt once, at its end (where its last dot is).
TEST_F(LaserTimeTest, ADottedArcDwellsItsEndDelayOnceAtItsEnd)
{
    const int r = static_cast<int>(0.1 * kCountsPerInch);
    for (int delay : {4000, 450}) {
        SCOPED_TRACE(delay);
        const Bytes arc = ArcRecord(2, {{-0.1f, -0.1f}, {0, 0}, {0.1f, 0.1f}},
                                    MarkedPairs("A", {{"ArcRadius", "0.1"}, {"ArcStart", "0"}, {"ArcEnd", "90"},
                                            {"SpotMarkingStyle", "1"}, {"SpotMarkDuration", "10"},
                                            {"PlineEndDelay", std::to_string(delay)}}));
        const Bytes line = PolylineRecord({{1, 0}, {1.5f, 0}}, MarkedPairs("L"));
        std::vector<SDwell> dots;
        for (const SDwell& d : LitPlaces(MarkDrawing(JobDrawing({arc, line}))))
            if (std::fabs(std::hypot(d.iX, d.iY) - r) < 5)
                dots.push_back(d);
        ASSERT_GT(dots.size(), 20u);
        // The end of the arc, 90 degrees: (0, r) in counts.
        const auto end = std::min_element(dots.begin(), dots.end(), [&](const SDwell& a, const SDwell& b) {
            return std::hypot(a.iX, a.iY - r) < std::hypot(b.iX, b.iY - r);
        });
        for (auto d = dots.begin(); d != dots.end(); ++d) {
            if (d != end) {
                EXPECT_EQ(1000, d->lUs) << "dot " << (d - dots.begin()) << " at " << d->iX << "," << d->iY;
            }
        }
        EXPECT_LE(std::hypot(end->iX, end->iY - r), 0.01 * kCountsPerInch);
        EXPECT_EQ(1000 + delay, end->lUs) << "the last dot, at the arc's end, and the end delay";
    }
}

}  // namespace
