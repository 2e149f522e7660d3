// Writes the seed corpora of the fuzz targets: fuzz/corpus/<target>/<name>. Run by hand after a
// change of the scene or the protocol (`make-fuzz-seeds fuzz/corpus`); the corpora are kept in the
// repository. The seeds use the scene's numbers (FuzzScene.h): own id 3, players 0x300000002 to
// 0x300000004 with qports 0x30002 to 0x30004, the neighbour 1 with qport 0x10001.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "fuzz/FuzzScene.h"

namespace {

using fuzzscene::frameOf;
using fuzzscene::loginFrame;
using fuzzscene::qportBytes;

// Ids hold the owning server's id in their high 32 bits: 3 << 32 | 2 is 0x300000002, the scene's
// first player, whose qport is 0x30002. PLAYER2 is 0x300000004 with qport 0x30004, and REPLICA is
// 0x100000007, an object of the neighbour 1.
const uint64_t PLAYER0 = (uint64_t(3) << 32) | 2;
const uint64_t PLAYER2 = (uint64_t(3) << 32) | 4;
const uint64_t REPLICA = (uint64_t(1) << 32) | 7;

// Set by main before any seed function runs; write puts it in front of every path.
std::string root;

void write(const std::string& target, const std::string& name, const std::string& bytes) {
    std::string dir = root + "/" + target;
    // The result is not checked, so on a rerun the existing directory is simply reused. Only this
    // one level is made, so root must already exist, which main sees to.
    mkdir(dir.c_str(), 0755);
    // Binary mode writes zero bytes and CRLF unchanged. The stream truncates, so a rerun replaces
    // an older seed of the same name.
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
}

void setPosition(Vemtra::Position* p, float x, float y, float z) {
    p->set_x(x);
    p->set_y(y);
    p->set_z(z);
}

void setOrientation(Vemtra::Orientation* o, float w, float x, float y, float z) {
    o->set_w(w);
    o->set_x(x);
    o->set_y(y);
    o->set_z(z);
}

// Only w and the booster bits vary between seeds; passing NAN for w puts a NaN component into the
// orientation, and the latency serial is always 9.
std::string clientUpdate(float w, uint32_t boosters) {
    Vemtra::ClientUpdate m;
    setOrientation(m.mutable_orientation(), w, 0, 0.6f, 0);
    m.set_boosterson(boosters);
    m.set_latency_serial_num(9);
    return frameOf(MessageTypes::ClientUpdate, m);
}

std::string objectInfoPlayer(uint64_t id) {
    Vemtra::ObjectInfo m;
    m.set_id(id);
    m.set_objecttype(SceneGraphType::Player);
    m.set_timestamp(1000);
    setPosition(m.mutable_position(), 10, 10, 0);
    setOrientation(m.mutable_orientation(), 1, 0, 0, 0);
    m.mutable_playerdata()->set_health(80);
    m.mutable_playerdata()->set_blueteam(true);
    m.mutable_playerdata()->set_name("visitor");
    return frameOf(MessageTypes::ObjectInfo, m);
}

std::string objectInfoProjectile(uint64_t id) {
    Vemtra::ObjectInfo m;
    m.set_id(id);
    m.set_objecttype(SceneGraphType::Projectile);
    m.set_timestamp(1000);
    setPosition(m.mutable_position(), 400, 400, 0);
    setOrientation(m.mutable_orientation(), 1, 0, 0, 0);
    setPosition(m.mutable_projectiledata()->mutable_velocity(), 0, 50, 0);
    m.mutable_projectiledata()->set_blueteam(false);
    m.mutable_projectiledata()->set_shooterid(REPLICA);
    return frameOf(MessageTypes::ObjectInfo, m);
}

std::string objectUpdate(uint64_t id, float x) {
    Vemtra::ObjectUpdate m;
    m.set_id(id);
    m.set_timestamp(1100);
    setPosition(m.mutable_position(), x, 20, 0);
    setOrientation(m.mutable_orientation(), 1, 0, 0, 0);
    return frameOf(MessageTypes::ObjectUpdate, m);
}

std::string objectDestroy(uint64_t id) {
    Vemtra::ObjectDestroy m;
    m.set_id(id);
    return frameOf(MessageTypes::ObjectDestroy, m);
}

// The player flag picks the payload. A player gets player info (qport and host) and player data. A
// projectile gets no player info, and its projectile data names PLAYER0 as the shooter.
std::string transferControl(uint64_t id, bool player, uint32_t clientQport) {
    Vemtra::TransferControl m;
    m.set_id(id);
    setPosition(m.mutable_data()->mutable_position(), 300, 300, 0);
    setPosition(m.mutable_data()->mutable_velocity(), 1, 0, 0);
    if (player) {
        m.mutable_playerinfo()->set_qport(clientQport);
        m.mutable_playerinfo()->set_host("127.0.0.1");
    }
    Vemtra::ObjectInfo* info = m.mutable_objectinfo();
    info->set_id(id);
    info->set_objecttype(player ? SceneGraphType::Player : SceneGraphType::Projectile);
    info->set_timestamp(1200);
    setPosition(info->mutable_position(), 300, 300, 0);
    setOrientation(info->mutable_orientation(), 1, 0, 0, 0);
    if (player) {
        info->mutable_playerdata()->set_health(100);
        info->mutable_playerdata()->set_blueteam(false);
        info->mutable_playerdata()->set_name("arrival");
    } else {
        setPosition(info->mutable_projectiledata()->mutable_velocity(), 0, 10, 0);
        info->mutable_projectiledata()->set_blueteam(true);
        info->mutable_projectiledata()->set_shooterid(PLAYER0);
    }
    return frameOf(MessageTypes::TransferControl, m);
}

std::string transferPlayerTo(uint64_t player, uint64_t region) {
    Vemtra::TransferPlayerTo m;
    m.set_playerid(player);
    m.set_regionid(region);
    return frameOf(MessageTypes::TransferPlayerTo, m);
}

std::string logout(uint32_t type) {
    Vemtra::Logout m;
    m.set_logoutastype(type);
    return frameOf(MessageTypes::Logout, m);
}

std::string ping(uint32_t serial) {
    Vemtra::Ping m;
    m.set_ping_serial_num(serial);
    return frameOf(MessageTypes::Ping, m);
}

std::string pong(uint32_t serial) {
    Vemtra::Pong m;
    m.set_ping_serial_num(serial);
    return frameOf(MessageTypes::Pong, m);
}

std::string coordinatorWelcome(uint32_t timestamp) {
    Vemtra::CoordinatorWelcome m;
    m.set_timestamp(timestamp);
    return frameOf(MessageTypes::CoordinatorWelcome, m);
}

std::string serverWelcome(uint32_t qport) {
    Vemtra::ServerWelcome m;
    m.set_qport(qport);
    return frameOf(MessageTypes::ServerWelcome, m);
}

std::string connectToNearBy() {
    Vemtra::ConnectToNearBy m;
    m.set_host("127.0.0.1");
    m.set_port("21043");
    m.set_isyournewmaster(true);
    setPosition(m.mutable_min(), 0, -1000, -1000);
    setPosition(m.mutable_max(), 1000, 0, 1000);
    return frameOf(MessageTypes::ConnectToNearBy, m);
}

// A neighbour's traffic: a replica player and projectile, their updates, a player handed over
// (whose client then logs in), a move order and a removal.
std::string neighbourTraffic() {
    // The handed-over player (2 << 32 | 9) carries qport 0x20009, which
    // fresh-near-server-then-objects reuses for the login after this traffic, so the hand-over and
    // the login meet.
    return objectInfoPlayer(REPLICA) + objectInfoProjectile(REPLICA + 1) + objectUpdate(REPLICA, 12) +
           transferControl((uint64_t(2) << 32) | 9, true, 0x20009) + transferPlayerTo(PLAYER0, 0) +
           objectDestroy(REPLICA + 1);
}

void tcpSeeds() {
    const std::string t = "TcpStreamFuzz";
    // The first byte of each segment picks its connection, 0 to 3 in the order of these names;
    // bytes 4 and 5 are added below for the multi-segment seeds.
    const std::string fresh(1, '\0'), player(1, '\1'), neighbour(1, '\2'), coordinator(1, '\3');
    write(t, "fresh-first-login", fresh + loginFrame(LoginType::First, "newcomer", 0, 0));
    // An empty name, then steering and a watcher logout on the same fresh connection.
    write(t, "fresh-first-login-steer-logout", fresh + loginFrame(LoginType::First, "", 0, 0) +
                                                   clientUpdate(1, 0x81) + logout(LogoutType::Watcher));
    // An additional login that names 0x30002, the qport of PLAYER0.
    write(t, "fresh-additional-login", fresh + loginFrame(LoginType::Additional, "", 0, 0x30002));
    write(t, "fresh-near-server-then-objects",
          fresh + loginFrame(LoginType::NearServer, "", 2, 0x20001) + neighbourTraffic() +
              loginFrame(LoginType::Additional, "", 0, 0x20009));
    write(t, "fresh-ping-then-login", fresh + ping(5) + loginFrame(LoginType::First, "late", 0, 0));
    // Five hand-written bytes, kept whole by the length argument: a plain literal would end at its
    // first zero byte.
    write(t, "fresh-zero-length", fresh + std::string("\0\0\x30\x08\x00", 5));
    // Only the first six bytes of the login frame are kept, so the stream ends inside the frame.
    write(t, "fresh-partial-frame", fresh + loginFrame(LoginType::First, "cut short", 0, 0).substr(0, 6));
    // A NaN orientation between two valid updates, then a logout and a new first login on the same
    // player connection.
    write(t, "player-steer-logout-relogin", player + clientUpdate(0.8f, 0xFF) + clientUpdate(NAN, 1) +
                                                logout(LogoutType::Watcher) + loginFrame(LoginType::First, "", 0, 0));
    // A player connection sending messages that are meant to come from servers.
    write(t, "player-sends-server-messages", player + objectDestroy(PLAYER2) + transferPlayerTo(PLAYER2, 1) +
                                                 coordinatorWelcome(1));
    write(t, "neighbour-traffic", neighbour + serverWelcome(0x10001) + neighbourTraffic() + connectToNearBy() +
                                      objectDestroy(PLAYER2) + transferPlayerTo(PLAYER0, 1));
    write(t, "coordinator-welcome-and-return",
          coordinator + coordinatorWelcome(123456) + transferControl(PLAYER2, true, 0x30004));

    // Several connections in one input, segment by segment.
    const std::string next = fuzzscene::SEGMENT_MARK, again(1, '\4'), deadPlayer(1, '\5');
    // The id 0x100000014 belongs to the neighbour. Its hand-over carries qport 0x10020, which the
    // fresh login in the next segment names.
    const uint64_t arriving = (uint64_t(1) << 32) | 20;
    write(t, "hand-over-then-client-logs-in", neighbour + transferControl(arriving, true, 0x10020) + next + fresh +
                                                  loginFrame(LoginType::Additional, "", 0, 0x10020) +
                                                  clientUpdate(1, 0x80));
    // The reverse order: a watcher logs in with 0x10021 before the hand-over with the same qport
    // arrives, and a third segment, opened by byte 4, steers and logs out.
    write(t, "watcher-then-hand-over-adopts-it", fresh + loginFrame(LoginType::Additional, "", 0, 0x10021) + next +
                                                     neighbour + transferControl(arriving + 1, true, 0x10021) + next +
                                                     again + clientUpdate(0.7f, 0x81) + logout(LogoutType::Watcher));
    // PLAYER0 is moved to region 1 by the neighbour, logs out, is handed back by the coordinator
    // with its qport 0x30002, and a fresh connection then logs in with that qport.
    write(t, "moved-away-then-back", neighbour + transferPlayerTo(PLAYER0, 1) + next + player +
                                         logout(LogoutType::Watcher) + next + coordinator +
                                         transferControl(PLAYER0, true, 0x30002) + next + fresh +
                                         loginFrame(LoginType::Additional, "", 0, 0x30002));
    // Byte 5 opens a logout, a fresh login names PLAYER2's qport 0x30004, and a last segment holds
    // only two zero bytes.
    write(t, "dead-player-logs-out-and-comes-back", deadPlayer + logout(LogoutType::Watcher) + next + fresh +
                                                        loginFrame(LoginType::Additional, "", 0, 0x30004) + next +
                                                        again + std::string("\0\0", 2));
}

void udpSeeds() {
    const std::string t = "UdpDatagramFuzz";
    // qportBytes gives the four-byte sender prefix that each datagram starts with.
    const std::string player0 = qportBytes(0x30002), neighbour = qportBytes(fuzzscene::NEIGHBOUR_QPORT);
    write(t, "player-steers", player0 + clientUpdate(0.9f, 0x81));
    write(t, "player-steers-nan", player0 + clientUpdate(NAN, 0x80));
    write(t, "player-sends-destroy", player0 + objectDestroy(PLAYER2) + transferPlayerTo(PLAYER2, 0));
    write(t, "neighbour-objects", neighbour + objectInfoPlayer(REPLICA) + objectInfoProjectile(REPLICA + 1) +
                                      objectUpdate(REPLICA, 30) + objectUpdate(PLAYER2, 40));
    write(t, "neighbour-hand-over", neighbour + transferControl((uint64_t(1) << 32) | 11, false, 0) +
                                        transferControl(REPLICA, true, 0x10007));
    write(t, "neighbour-destroy-and-move", neighbour + objectDestroy(PLAYER2) + transferPlayerTo(PLAYER0, 1));
    // 0x77 is none of the scene's qports, so this datagram comes from an unknown sender.
    write(t, "ping-pong", qportBytes(0x77) + ping(3) + pong(4));
    // A login sent by datagram from an unknown qport.
    write(t, "unknown-login", qportBytes(0x12345678) + loginFrame(LoginType::First, "by datagram", 0, 0));
    // Two whole frames, then the first five bytes of a third, so the datagram ends inside a frame.
    write(t, "two-frames-and-a-half", player0 + clientUpdate(1, 1) + clientUpdate(1, 2) + clientUpdate(1, 4).substr(0, 5));
    // Two bytes, shorter than the four-byte qport prefix.
    write(t, "shorter-than-qport", std::string("\x02\x00", 2));
    // A valid player qport with no frame after it.
    write(t, "qport-only", player0);
}

void configSeeds() {
    const std::string t = "RegionConfigFuzz";
    // The text seeds follow one line layout: a grid such as 2x1x1, the world box, then one entry
    // per region with its id, host, port, box and, after '#', the ids of its neighbours.
    write(t, "two-regions", "2x1x1\n(-1000,-1000,-1000) (1000,1000,1000)\n"
                            "0 127.0.0.1 21042 (-1000,-1000,-1000) (0,1000,1000) #1\n"
                            "1 127.0.0.1 21043 (0,-1000,-1000) (1000,1000,1000) #0\n");
    // The same layout with CRLF line ends and a 2x2 grid, each region listing the other three.
    write(t, "four-regions-crlf", "2x2x1\r\n(-1000,-1000,-1000) (1000,1000,1000)\r\n"
                                  "0 127.0.0.1 21042 (-1000,-1000,-1000) (0,0,1000) #1 2 3\r\n"
                                  "1 127.0.0.1 21043 (0,-1000,-1000) (1000,0,1000) #0 2 3\r\n"
                                  "2 127.0.0.1 21044 (-1000,0,-1000) (0,1000,1000) #0 1 3\r\n"
                                  "3 127.0.0.1 21045 (0,0,-1000) (1000,1000,1000) #0 1 2\r\n");
    // Region 2's entry runs over two lines, its list repeats the hash, and region 0's list has
    // extra spaces.
    write(t, "entry-over-two-lines-and-repeated-hash",
          "3x1x1\n(0,0,0) (3,1,1)\n2 localhost 9\n(2,0,0) (3,1,1) #1##0\n0 h 1 (0,0,0) (1,1,1) #  1  2\n");
    // With 2x1x1 only ids 0 and 1 fit, so -1 and 5 fall outside. The neighbour ids 7 and -3 are
    // also out of range, and 99999999999 does not fit in 32 bits. The last entry has no newline.
    write(t, "bad-ids-and-no-final-newline",
          "2x1x1\n(0,0,0) (1,1,1)\n-1 h 1 (0,0,0) (1,1,1) #0\n5 h 1 (0,0,0) (1,1,1) #0\n"
          "0 h 1 (0,0,0) (1,1,1) #7 -3 99999999999\n1 h 2 (1,0,0) (2,1,1) #0");
    // A grid of 10^9 cells with a single entry.
    write(t, "grid-too-big", "1000x1000x1000\n(0,0,0) (1,1,1)\n0 h 1 (0,0,0) (1,1,1) #\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Without exactly one argument nothing is written, and the exit status is 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);
    // Each seed function writes only under its own target directory, so their order does not
    // matter once root is set.
    tcpSeeds();
    udpSeeds();
    configSeeds();
    return 0;
}
