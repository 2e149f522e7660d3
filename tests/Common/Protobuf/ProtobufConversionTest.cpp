/*
 * Tests that ProtobufConversion moves quaternions, vectors and player data into Vemtra messages
 * and back, field by field. The orientation and position cases convert, serialize, parse and
 * convert back, then compare with the starting value. The remaining cases check what is read from
 * unset submessages and what player data carries.
 */
#include "Common/Protobuf/ProtobufConversion.h"

#include <gtest/gtest.h>

#include <string>

#include "Common/Gamelogic/General.h"

namespace {

TEST(ProtobufConversionTest, OrientationComponentsMatchByName) {
    const Quaternion cases[] = {
        Quaternion(0.5f, 0.1f, 0.2f, 0.3f),
        Quaternion(),                        // identity
        Quaternion(3, -4, 0, 12),            // not of unit length: passes unchanged
        Quaternion(-0.0f, 1e-30f, -7, 0.25f),
    };
    for (const Quaternion& q : cases) {
        Vemtra::Orientation o;
        ProtobufConversion::orientation(&o, &q);
        EXPECT_TRUE(o.has_x() && o.has_y() && o.has_z() && o.has_w()) << q.toString();
        EXPECT_EQ(o.w(), q.w) << q.toString();
        EXPECT_EQ(o.x(), q.x) << q.toString();
        EXPECT_EQ(o.y(), q.y) << q.toString();
        EXPECT_EQ(o.z(), q.z) << q.toString();
        // Through the wire bytes: w is field 4, not the first.
        Vemtra::Orientation parsed;
        ASSERT_TRUE(parsed.ParseFromString(o.SerializeAsString()));
        // Preset to nines so that any component the conversion leaves unwritten fails the
        // comparison.
        Quaternion back(9, 9, 9, 9);
        ProtobufConversion::orientation(&back, &parsed);
        EXPECT_EQ(back, q) << q.toString();
    }
    // The reverse direction alone: message fields set first, then converted into a default
    // quaternion.
    Vemtra::Orientation o;
    o.set_w(0.5f);
    o.set_x(0.1f);
    o.set_y(0.2f);
    o.set_z(0.3f);
    Quaternion q;
    ProtobufConversion::orientation(&q, &o);
    EXPECT_EQ(q, Quaternion(0.5f, 0.1f, 0.2f, 0.3f));
}

TEST(ProtobufConversionTest, PositionRoundTrip) {
    const Vector3 cases[] = {Vector3(1, -2, 3.5f), Vector3(0, 0, 0), Vector3(-1000, 1e6f, 1e-7f)};
    for (const Vector3& v : cases) {
        Vemtra::Position p;
        ProtobufConversion::position(&p, &v);
        // IsInitialized holds only when every required field of the message is set.
        EXPECT_TRUE(p.IsInitialized()) << v.toString();
        Vemtra::Position parsed;
        ASSERT_TRUE(parsed.ParseFromString(p.SerializeAsString()));
        Vector3 back(9, 9, 9);
        ProtobufConversion::position(&back, &parsed);
        EXPECT_EQ(back, v) << v.toString();
    }
}

TEST(ProtobufConversionTest, AbsentSubMessagesReadAsZero) {
    Vemtra::ObjectUpdate update;  // neither position nor orientation set
    Vector3 v(5, 5, 5);
    // The accessors of unset submessages return default instances. v and q start non-zero (q as
    // identity), so the all-zero results show that every component is written.
    ProtobufConversion::position(&v, &update.position());
    EXPECT_EQ(v, Vector3(0, 0, 0));
    Quaternion q;
    ProtobufConversion::orientation(&q, &update.orientation());
    EXPECT_EQ(q, Quaternion(0, 0, 0, 0));
}

struct PlayerDataCase {
    Team::Team team;
    bool blueTeam;
};

TEST(ProtobufConversionTest, PlayerDataCarriesThePlayerAndZeroTeamScores) {
    const PlayerDataCase cases[] = {{Team::None, false}, {Team::Red, false}, {Team::Blue, true}};
    // The singleton's scores are set to non-zero values, yet the team scores written into the
    // message must stay 0.
    General::getInstance()->redTeamScore = 4;
    General::getInstance()->blueTeamScore = 9;
    for (const PlayerDataCase& c : cases) {
        Player player(7ULL, c.team, 100);
        player.name = "pilot";
        player.score = -3;
        player.health = 15.16f;
        Vemtra::ObjectInfo info;
        ProtobufConversion::playerData(info.mutable_playerdata(), &player);
        const Vemtra::PlayerData& d = info.playerdata();
        EXPECT_TRUE(info.has_playerdata());
        EXPECT_TRUE(d.has_health() && d.has_blueteam() && d.has_name() && d.has_score() && d.has_redteamscore() &&
                    d.has_blueteamscore());
        EXPECT_FLOAT_EQ(d.health(), 15.16f);
        // Only Team::Blue gives true; None and Red both give false.
        EXPECT_EQ(d.blueteam(), c.blueTeam) << c.team;
        EXPECT_EQ(d.name(), "pilot");
        EXPECT_EQ(d.score(), -3);
        EXPECT_EQ(d.redteamscore(), 0);
        EXPECT_EQ(d.blueteamscore(), 0);
    }
}

}  // namespace
