// One host's crowd against a running region-server at the real limits of what one source address
// may hold: 256 players (its further First logins refused) and 256 watchers that are sent the game
// (its further watchers dormant, sent nothing). The crowd comes from 127.0.0.2, a newcomer from
// 127.0.0.3. Frames a second and the newcomer's wait are asserted in the build the server ships in;
// everywhere else the outcome of every login still is.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Object.pb.h"
#include "support/HostileArena.h"
#include "support/TestSupport.h"

namespace {

using hostile::Arena;
using hostile::loginFrame;
using hostile::receivedWelcome;
using peers::TcpLink;
using peers::UdpLink;
using Clock = std::chrono::steady_clock;

const char* const kCrowd = "127.0.0.2";
const char* const kNewcomer = "127.0.0.3";
const size_t kPlayersPerAddress = 256, kWatchersPerAddress = 256;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One connection of the crowd and what it has been told.
struct Member {
    std::unique_ptr<TcpLink> link;
    uint32_t qport = 0;  // from its Welcome, or the one its Additional login named
    uint64_t id = 0;     // from its Welcome
    size_t objectInfos = 0;
    bool welcomed = false;
};

// The crowd's connections, all from one address, read without parsing anything but Welcomes: a
// crowd that stopped reading would be shut down by the server's limits on unsent bytes.
class Crowd {
public:
    bool connect(size_t n, int port) {
        for (size_t i = 0; i < n; ++i) {
            Member m;
            m.link = TcpLink::connect("127.0.0.1", port, 5, kCrowd);
            if (!m.link)
                return false;
            members.push_back(std::move(m));
        }
        return true;
    }

    void read() {
        for (Member& m : members) {
            while (m.link->receiveSome(0)) {
            }
            peers::Frame frame;
            while (m.link->nextFrame(frame)) {
                if (frame.type == peers::ObjectInfoFrame) {
                    ++m.objectInfos;
                } else if (frame.type == peers::WelcomeFrame) {
                    peers::Received welcome = peers::parseFrame(frame);
                    m.welcomed = true;
                    m.qport = welcome.as<Vemtra::Welcome>().qport();
                    m.id = welcome.as<Vemtra::Welcome>().id();
                }
            }
        }
    }

    size_t welcomed() const {
        return static_cast<size_t>(std::count_if(members.begin(), members.end(), [](const Member& m) { return m.welcomed; }));
    }

    std::vector<Member> members;
};

class HostileInputCrowdCaps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(arena.start()) << arena.outputTail();
        since = hostile::nowMs();
    }

    // Pumps the scripted peers and reads the crowd until `done` holds; false when time ran out.
    bool pumpUntil(const std::function<bool()>& done, double seconds) {
        return arena.pumpUntil([&] {
            crowd.read();
            return done();
        }, seconds);
    }

    // The console's answer to the command (a number), read while the crowd is read too: a crowd
    // that stopped reading for seconds would pass its address's unsent bytes. "" when none came.
    std::string ask(const std::string& command) {
        const size_t before = arena.countOf("^[0-9]+$");
        arena.server().typeLine(command);
        if (!pumpUntil([&] { return arena.countOf("^[0-9]+$") > before; }, 3))
            return "";
        std::vector<std::string> lines = arena.server().lines();
        for (auto line = lines.rbegin(); line != lines.rend(); ++line)
            if (!line->empty() && line->find_first_not_of("0123456789") == std::string::npos)
                return *line;
        return "";
    }

    // Asks until the answer is `expected`, for at most that many seconds; the last answer.
    std::string askUntil(const std::string& command, size_t expected, double seconds = 3) {
        std::string answer;
        const Clock::time_point start = Clock::now();
        while ((answer = ask(command)) != std::to_string(expected) && secondsSince(start) < seconds)
            pumpUntil([] { return false; }, 0.1);
        return answer;
    }

    // A newcomer from another address connects and logs in: the seconds until its Welcome, or -1.
    double newcomerWelcomedAfter(double seconds) {
        const Clock::time_point start = Clock::now();
        newcomer = TcpLink::connect("127.0.0.1", arena.port(), seconds, kNewcomer);
        if (!newcomer)
            return -1;
        newcomer->send(loginFrame(hostile::FIRST));
        return pumpUntil([&] { return receivedWelcome(*newcomer); }, seconds) ? secondsSince(start) : -1;
    }

    // A player of the crowd's address, its client watching here with `qport`, is handed over by the
    // neighbour near their border; its client's datagrams steer it back across. True once the
    // server has handed it to the neighbour again: it took the player and its client's steering.
    // `taken` runs once the server has taken the player, before it is steered.
    bool handedOverAndPlays(uint64_t id, uint32_t qport, const std::function<void()>& taken = [] {}) {
        Vemtra::TransferControl transfer = hostile::handOver(id, "crossing", hostile::Vec3{410, 20, 0});
        transfer.mutable_playerinfo()->set_qport(qport);
        transfer.mutable_playerinfo()->set_host(kCrowd);
        const size_t seenBefore = arena.neighbour.received().size();
        arena.neighbour.send(transfer);
        pumpUntil([] { return false; }, 0.2);  // a frame or two: the hand-over is handled
        taken();
        UdpLink udp(0, kCrowd);
        auto handedBack = [&] {
            return hostile::findRecord(arena.neighbour, peers::TransferControlFrame, [&](const peers::Record& r) {
                       return r.as<Vemtra::TransferControl>().id() == id;
                   }, seenBefore) != nullptr;
        };
        const Clock::time_point began = Clock::now();
        while (!handedBack()) {
            if (secondsSince(began) > 10)
                return false;
            udp.sendTo(arena.port(), peers::datagramOf(qport, peers::frameOf(hostile::steering(hostile::THRUST_LEFT))));
            pumpUntil(handedBack, 0.03);
        }
        return true;
    }

    // Every second's frames since the crowd began, printed and checked.
    void expectFramesEverySecond(const char* what) {
        std::vector<double> rates = arena.frameRatesAfter(since);
        std::string text;
        for (double r : rates)
            text += " " + std::to_string(static_cast<int>(r));
        std::printf("%s: frames a second:%s\n", what, text.c_str());
        EXPECT_FALSE(rates.empty()) << "measurement rows";
        if (testsupport::kTimingAssertions && !rates.empty()) {
            EXPECT_GE(*std::min_element(rates.begin(), rates.end()), 20) << text;
        }
    }

    Arena arena;
    Crowd crowd;
    std::unique_ptr<TcpLink> newcomer;
    uint32_t since = 0;
};

}  // namespace

// 400 First logins from one address: 256 players are welcomed, and the other 144 refused. The 256
// fire as fast as the game lets them. Still at least 20 frames in every second, a newcomer from
// another address is welcomed within a second, and a player of the crowd's address handed over
// by the neighbour is taken past the 256 and plays on. (Before: all 400 taken, and their shots'
// ObjectInfos, each by TCP to each of them, held the game at a few frames a second.)
TEST_F(HostileInputCrowdCaps, OneAddresssFourHundredFiringPlayersAreCutToItsShareAndTheGameRunsOn) {
    const size_t crowdSize = 400;
    ASSERT_TRUE(crowd.connect(crowdSize, arena.port()));
    for (Member& m : crowd.members)
        m.link->send(loginFrame(hostile::FIRST));
    ASSERT_TRUE(pumpUntil([&] { return crowd.welcomed() >= kPlayersPerAddress; }, 30)) << crowd.welcomed();
    pumpUntil([] { return false; }, 1);  // a refused login would have been welcomed by now
    EXPECT_EQ(crowd.welcomed(), kPlayersPerAddress);
    EXPECT_TRUE(arena.printed("Refusing a First login from 127.0.0.2: it has 256 players here"));

    // Each player's first datagram has it revived by the coordinator; from then on it fires.
    UdpLink crowdUdp(0, kCrowd);
    auto fire = [&] {
        for (const Member& m : crowd.members)
            if (m.welcomed)
                crowdUdp.sendTo(arena.port(),
                                peers::datagramOf(m.qport, peers::frameOf(hostile::steering(hostile::FIRE))));
    };
    Clock::time_point lastVolley = Clock::now();
    auto firing = [&](double seconds) {
        pumpUntil([&] {
            if (secondsSince(lastVolley) > 0.25) {
                fire();
                lastVolley = Clock::now();
            }
            return false;
        }, seconds);
    };
    // Every shot's ObjectInfo goes to every player by TCP (a shot fired in the crowd's midst hits
    // at once, so few are ever in flight): 256 players firing twice a second send each of them
    // about 1,500 in 3 s, their revivals alone 256 or so.
    const Member& reader = *std::find_if(crowd.members.begin(), crowd.members.end(),
                                         [](const Member& m) { return m.welcomed; });
    const size_t infosBefore = reader.objectInfos;
    fire();
    firing(3);
    const size_t shotInfos = reader.objectInfos - infosBefore;
    std::printf("%zu ObjectInfos to one player of the crowd in 3 s of firing\n", shotInfos);
    EXPECT_GT(shotInfos, 3 * kPlayersPerAddress) << "the crowd fires";

    const double waited = newcomerWelcomedAfter(10);
    std::printf("newcomer welcomed %.0f ms after its connect, beside 256 firing players of one host\n", waited * 1000);
    EXPECT_GE(waited, 0) << "welcomed\n" << arena.outputTail();
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(waited, 1.0);
    }

    // The address is at its 256 players: a hand-over of another is taken all the same.
    std::unique_ptr<TcpLink> client = TcpLink::connect("127.0.0.1", arena.port(), 5, kCrowd);
    ASSERT_TRUE(client);
    const uint32_t clientQport = 0x6601;
    client->send(loginFrame(hostile::ADDITIONAL, clientQport));
    ASSERT_EQ(askUntil("watchers", 1), "1");
    EXPECT_TRUE(handedOverAndPlays(0x777, clientQport, [&] {
        EXPECT_EQ(askUntil("players", kPlayersPerAddress + 2), std::to_string(kPlayersPerAddress + 2))
            << "the crowd's, the handed-over player and the newcomer";
    })) << arena.outputTail();
    firing(3);
    expectFramesEverySecond("400 players of one host firing");
}

// 200 players and then 1,000 Additional logins of watchers from one address: 256 watchers are sent
// every player, the other 744 are bound and sent nothing, not even the newcomer's ObjectInfo that
// goes to every watcher. A player handed over to a dormant watcher's qport becomes its player, is
// sent every player and plays on; when awake watchers leave, as many dormant ones wake and are
// sent every player. At least 20 frames in every second throughout.
TEST_F(HostileInputCrowdCaps, OneAddresssThousandWatchersAreCutToItsShareAndTheRestSentNothing) {
    const size_t players = 200, watchers = 1000;
    ASSERT_TRUE(crowd.connect(players + watchers, arena.port()));
    for (size_t i = 0; i < players; ++i)
        crowd.members[i].link->send(loginFrame(hostile::FIRST));
    ASSERT_TRUE(pumpUntil([&] { return crowd.welcomed() == players; }, 30)) << crowd.welcomed();
    for (size_t i = players; i < crowd.members.size(); ++i) {
        crowd.members[i].qport = 0x7000 + static_cast<uint32_t>(i);
        crowd.members[i].link->send(loginFrame(hostile::ADDITIONAL, crowd.members[i].qport));
    }
    ASSERT_EQ(askUntil("watchers", watchers, 30), std::to_string(watchers));
    const double waited = newcomerWelcomedAfter(10);
    EXPECT_GE(waited, 0) << "welcomed\n" << arena.outputTail();
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(waited, 1.0);
    }
    const size_t scene = players + 1;  // and the newcomer
    auto sentTheGame = [&](const Member& m) { return m.objectInfos >= scene; };
    const auto firstWatcher = crowd.members.begin() + static_cast<std::ptrdiff_t>(players);
    pumpUntil([&] {
        return std::count_if(firstWatcher, crowd.members.end(), sentTheGame) >=
               static_cast<std::ptrdiff_t>(kWatchersPerAddress);
    }, 10);
    pumpUntil([] { return false; }, 1);
    std::vector<size_t> dormant;
    size_t awake = 0;
    for (size_t i = players; i < crowd.members.size(); ++i) {
        const Member& m = crowd.members[i];
        if (m.objectInfos == 0)
            dormant.push_back(i);
        else
            awake += sentTheGame(m);
    }
    EXPECT_EQ(awake, kWatchersPerAddress);
    EXPECT_EQ(dormant.size(), watchers - kWatchersPerAddress) << "the rest sent nothing";
    ASSERT_FALSE(dormant.empty());

    // A player handed over to a dormant watcher's qport: its connection is sent the game now.
    Member& adopted = crowd.members[dormant.front()];
    EXPECT_TRUE(handedOverAndPlays(0x778, adopted.qport)) << arena.outputTail();
    EXPECT_GE(adopted.objectInfos, scene + 1) << "every player, the handed-over one included";
    dormant.erase(dormant.begin());

    // Ten awake watchers leave: ten dormant ones wake and are sent every player.
    size_t left = 0;
    for (size_t i = players; i < crowd.members.size() && left < 10; ++i)
        if (crowd.members[i].objectInfos > 0 && crowd.members[i].link.get() != adopted.link.get()) {
            crowd.members[i].link->close();
            ++left;
        }
    auto woken = [&] {
        return static_cast<size_t>(std::count_if(dormant.begin(), dormant.end(), [&](size_t i) {
            return crowd.members[i].objectInfos > 0;
        }));
    };
    pumpUntil([&] { return woken() >= left; }, 5);
    pumpUntil([] { return false; }, 0.5);
    EXPECT_EQ(woken(), left);
    for (size_t i : dormant)
        if (crowd.members[i].objectInfos > 0) {
            EXPECT_GE(crowd.members[i].objectInfos, scene + 1) << "a woken watcher is sent every player";
        }
    expectFramesEverySecond("1,000 watchers and 200 players of one host");
}
