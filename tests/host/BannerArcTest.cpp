// Ellipse arcs of the host stream (types 3 and 12) take the centre clamp of
// the last banner tracking set-up: the real talvexmarker over loopback, the
// packets at the servo stand-in.
#include <climits>

#include "HostSessionTest.h"

namespace {

// 127 mm field: 65535 counts over 5 inches.
const double kCountsPerInch = 65535.0 / 5.0;

class BannerArcTest : public CHostSessionTest {
protected:
    // The left side of a circle of 1 inch about (3, 0): the arc lies on the
    // field, its centre half an inch beyond the edge.
    static Bytes LeftArc(uint16_t type)
    {
        Bytes payload;
        for (float v : {2.015f, -0.17f, 3.0f, 0.0f, 1.0f, 1.0f, 170.0f, 190.0f, 0.0f})
            AppendF32(&payload, v);
        if (type == ENTITY_ELLIPSE)
            return BlockEntity(type, StreamBlock(ENTITY_MODE_LASER_ON, 100, 0, 0), payload);
        Bytes m;
        AppendU16(&m, ENTITY_MAGIC_NUM);
        AppendU16(&m, type);
        AppendU32(&m, static_cast<uint32_t>(payload.size()));
        m.insert(m.end(), payload.begin(), payload.end());
        return m;
    }
    // The least X of the powered packets after the first `from`.
    int LeastPoweredX(size_t from) const
    {
        const std::vector<SServoPacket> packets = ReadServoPackets(m_Root.Path());
        int least = INT_MAX;
        for (size_t i = from; i < packets.size(); ++i)
            if (packets[i].IsVector() && Power(packets[i]) != 0 && packets[i].X() < least)
                least = packets[i].X();
        return least;
    }
    int MarkArc(uint16_t type)
    {
        const size_t before = ReadServoPackets(m_Root.Path()).size();
        EXPECT_TRUE(m_Host.SendMain(LeftArc(type)));
        EndHostMark();
        return LeastPoweredX(before);
    }
};

// Without a banner set-up the centre is clamped onto the field like any
// point, so the arc is drawn about the edge; a banner set-up whose encoder
// word asks for the Y axis alone leaves the centre where it is.
TEST_F(BannerArcTest, EllipseArcsTakeTheBannerCentreClamp)
{
    StartMarker(kField);
    SendLens();
    const double aboutEdge = (2.5 - 0.985) * kCountsPerInch, aboutCentre = (3.0 - 0.985) * kCountsPerInch;
    EXPECT_NEAR(aboutEdge, MarkArc(ENTITY_ELLIPSE), 0.02 * kCountsPerInch) << "both axes clamped";

    Bytes banner(BANNER_SIZE);
    EncodeBanner(banner.data(), SBanner{2, 0.5f});
    ASSERT_TRUE(m_Host.SendMain(banner));
    Bytes tracking(TRACKING_SIZE);
    EncodeTracking(tracking.data(), STracking{TRACKING_FLAG_BANNER, {0, 0x00010000u, 0, 0, 0, 0}});
    ASSERT_TRUE(m_Host.SendMain(tracking));
    for (uint16_t type : {ENTITY_ELLIPSE, ENTITY_ELLIPSE_NP}) {
        SCOPED_TRACE(type);
        EXPECT_NEAR(aboutCentre, MarkArc(type), 0.02 * kCountsPerInch) << "the motion axis is left free";
    }
}

}  // namespace
