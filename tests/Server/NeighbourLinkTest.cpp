// The links to neighbouring servers: who connects, the near-server login, and what a failed or
// missing link looks like. The neighbours are scripted; the server side runs in this process.
#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Debug/Logger.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Object.pb.h"
#include "Common/Scene/SceneGraph.h"
#include "Server/HostResolver.h"
#include "Server/RegionHandler.h"
#include "peers/ScriptedNeighbour.h"
#include "support/TestSupport.h"

namespace {

// Three regions in a row; region 0 lists 1 and 2 as neighbours, in that order.
std::string writeConfig(int port1, int port2) {
    std::string path = testsupport::makeTempDir() + "/regions.cfg";
    testsupport::writeFile(path, "3x1x1\n(0,0,0) (300,100,100)\n"
                                 "0 127.0.0.1 1 (0,0,0) (100,100,100) #1 2\n"
                                 "1 127.0.0.1 " + std::to_string(port1) + " (100,0,0) (200,100,100) #0\n"
                                 "2 127.0.0.1 " + std::to_string(port2) + " (200,0,0) (300,100,100) #0\n");
    return path;
}

boost::asio::io_service& processIoService() {
    static boost::asio::io_service* io = new boost::asio::io_service();
    return *io;
}

class NeighbourLinkTest : public ::testing::Test {
protected:
    void startAs(int ownId, const std::string& config) {
        regions->loadRegions(config);
        regions->service = &io;
        regions->myself = regions->getRegion(ownId);
        ownPort = testsupport::freePort();
        Network::getInstance()->init(static_cast<short>(ownPort), &io);
    }
    // Lets the send step write what was queued and the I/O service carry it out.
    void flush() {
        Network::getInstance()->networkSender->sendMessages();
        io.poll();
        io.restart();
    }
    // Lets the I/O service run for a while: connects complete, are refused or time out meanwhile.
    void runIo(double seconds) {
        io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
        io.restart();
    }
    // One check, which starts the connects, and a later one, which adopts or reports them.
    std::string checkTwice(int ownId, double secondsBetween = 0.2) {
        testsupport::StdoutCapture out;
        regions->testConnectionToNearBy(ownId);
        runIo(secondsBetween);
        regions->testConnectionToNearBy(ownId);
        return out.text();
    }
    // The region table and the hub are process-wide and keep what was started on the service (a
    // connect in flight, the sockets of init) past the test, so the service outlives every test.
    // Checks (each followed by a little I/O) until the condition holds; false after `seconds`.
    bool checkUntil(int ownId, const std::function<bool()>& done, double seconds = 5) {
        const auto start = std::chrono::steady_clock::now();
        testsupport::StdoutCapture quiet;
        while (!done()) {
            if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds)
                return false;
            regions->testConnectionToNearBy(ownId);
            runIo(0.02);
        }
        return true;
    }
    // Runs the I/O service and the receive step until a neighbour's message (its login, its
    // welcome) has arrived and been handled; what the handling printed.
    std::string receiveAndHandle() {
        testsupport::StdoutCapture out;
        const uint64_t before = Logger::getInstance()->bandwidth[CS_TCP_RCVD];
        const auto start = std::chrono::steady_clock::now();
        while (Logger::getInstance()->bandwidth[CS_TCP_RCVD] == before &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(5))
            runIo(0.01);
        runIo(0.01);
        Network::getInstance()->dispatchReceivedMessages(SceneGraph::getInstance());
        return out.text();
    }
    // The region server with id 1 between region 0 below it and nothing above; the hosts are given.
    static std::string twoRegions(const std::string& host0, const std::string& host1, int port1) {
        std::string path = testsupport::makeTempDir() + "/regions.cfg";
        testsupport::writeFile(path, "2x1x1\n(0,0,0) (200,100,100)\n"
                                     "0 " + host0 + " 1 (0,0,0) (100,100,100) #1\n"
                                     "1 " + host1 + " " + std::to_string(port1) + " (100,0,0) (200,100,100) #0\n");
        return path;
    }
    // This server as region 1, its neighbour region 0 named alpha.test and looked up as at start-up
    // (through whatever name service the test has set); region 0.
    Region* startBesideNamedRegion() {
        startAs(1, twoRegions("alpha.test", "127.0.0.1", testsupport::freePort()));
        regions->resolveHostNames();
        return regions->getRegion(0);
    }

    boost::asio::io_service& io = processIoService();
    RegionHandler* regions = RegionHandler::getInstance();
    int ownPort = 0;  // where this server listens
};

// A name service that the test controls, installed as the server's resolver: it answers every name
// with the addresses it was given, counts the look-ups, and holds each one while it is held.
class TestNameService {
public:
    TestNameService() : state_(std::make_shared<State>()) {
        std::shared_ptr<State> state = state_;
        setHostResolverForTests([state](const std::string&) {
            std::unique_lock<std::mutex> lock(state->mutex);
            ++state->started;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return !state->held; });
            ++state->finished;
            state->changed.notify_all();
            return state->answer;
        });
    }
    ~TestNameService() { release(); }

    void answer(const std::vector<std::string>& addresses) {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->answer.clear();
        for (const std::string& a : addresses)
            state_->answer.push_back(boost::asio::ip::make_address_v4(a));
    }
    void hold() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->held = true;
    }
    void release() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->held = false;
        state_->changed.notify_all();
    }
    int started() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->started;
    }
    // Waits until `count` look-ups in all have finished.
    bool waitFinished(int count, double seconds = 5) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                        [&] { return state_->finished >= count; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<boost::asio::ip::address_v4> answer;
        bool held = false;
        int started = 0;
        int finished = 0;
    };
    std::shared_ptr<State> state_;
};

std::vector<boost::asio::ip::address_v4> addressesOf(const std::vector<std::string>& texts) {
    std::vector<boost::asio::ip::address_v4> result;
    for (const std::string& t : texts)
        result.push_back(boost::asio::ip::make_address_v4(t));
    return result;
}

TEST_F(NeighbourLinkTest, LowerIdConnectsAndLogsInAsNearServer) {
    peers::ScriptedNeighbour neighbour(1, 0x10001);
    startAs(0, writeConfig(neighbour.port(), testsupport::freePort()));
    std::string text = checkTwice(0);
    const std::string address = "127.0.0.1:" + std::to_string(neighbour.port());
    EXPECT_NE(text.find("] Attempting to connect to near server (id:1) 127.0.0.1:" +
                        std::to_string(neighbour.port()) + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("] Connected to server(id:1)\n"), std::string::npos) << text;

    Region* r = regions->getRegion(1);
    ASSERT_TRUE(r->getTcpSocket());
    ASSERT_NE(r->getUdpEndpoint(), nullptr);
    EXPECT_EQ(r->getUdpEndpoint()->port(), neighbour.port()) << "the neighbour's datagrams use its game port";

    flush();
    const peers::Record* login = neighbour.waitFor(48, 3);
    ASSERT_NE(login, nullptr);
    const auto& message = login->as<Vemtra::Login>();
    EXPECT_EQ(message.logintype(), 2u);
    EXPECT_EQ(message.serverid(), 0u);
    EXPECT_EQ(message.qport(), Network::getInstance()->myQport);

    // A standing link is left alone (region 2, with nobody listening, is tried again).
    tcpConnectionPtr link = r->getTcpSocket();
    testsupport::StdoutCapture again;
    regions->testConnectionToNearBy(0);
    EXPECT_EQ(again.text().find("(id:1)"), std::string::npos) << again.text();
    EXPECT_EQ(r->getTcpSocket(), link);
    EXPECT_TRUE(link->is_open());
}

TEST_F(NeighbourLinkTest, AFailedConnectIsReportedAndTheNextNeighbourIsStillTried) {
    peers::ScriptedNeighbour second(2, 0x20001);
    int deadPort = testsupport::freePort();
    startAs(0, writeConfig(deadPort, second.port()));
    std::string text = checkTwice(0);
    EXPECT_NE(text.find("] Could not connect to 127.0.0.1:" + std::to_string(deadPort) + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("] Exception: "), std::string::npos) << text;
    Region* dead = regions->getRegion(1);
    EXPECT_FALSE(dead->getTcpSocket());
    EXPECT_EQ(dead->getUdpEndpoint(), nullptr);
    EXPECT_TRUE(regions->getRegion(2)->getTcpSocket()) << "one unreachable neighbour must not block the others";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A neighbour whose host drops every connection attempt holds up neither the check nor the other
// neighbour. Its region holds no socket while the attempt is in flight; after a second the attempt
// is given up and reported, and the next one starts; once the host answers, the link is adopted and
// the login sent on it.
TEST_F(NeighbourLinkTest, ANeighbourThatNeverAnswersIsRetriedEverySecondWithoutHoldingUpTheCheck) {
    std::unique_ptr<peers::SilentListener> silent(new peers::SilentListener());
    const int port = silent->port();
    peers::ScriptedNeighbour second(2, 0x20001);
    startAs(0, writeConfig(port, second.port()));
    Region* r = regions->getRegion(1);

    testsupport::StdoutCapture first;
    const auto start = std::chrono::steady_clock::now();
    regions->testConnectionToNearBy(0);
    const double checkTook = secondsSince(start);
    std::string text = first.text();
    EXPECT_TRUE(contains(text, "] Attempting to connect to near server (id:1) 127.0.0.1:" + std::to_string(port) + "\n"))
        << text;
    EXPECT_TRUE(contains(text, "] Attempting to connect to near server (id:2) ")) << text;
    EXPECT_FALSE(r->getTcpSocket()) << "nothing may be queued to a neighbour still connecting";
    EXPECT_FALSE(regions->getRegion(2)->getTcpSocket());
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(checkTook, 0.05);
    }

    runIo(0.2);
    text = checkTwice(0, 0);
    EXPECT_TRUE(regions->getRegion(2)->getTcpSocket()) << "the neighbour that answers is linked meanwhile";
    EXPECT_FALSE(r->getTcpSocket());
    EXPECT_FALSE(contains(text, "Could not connect")) << "given up only after its second: " << text;

    runIo(1.0 - secondsSince(start) + 0.05);
    testsupport::StdoutCapture late;
    regions->testConnectionToNearBy(0);
    text = late.text();
    EXPECT_TRUE(contains(text, "] Could not connect to 127.0.0.1:" + std::to_string(port) + "\n")) << text;
    EXPECT_TRUE(contains(text, "] Exception: Connection timed out\n")) << text;
    EXPECT_TRUE(contains(text, "] Attempting to connect to near server (id:1) ")) << "tried again at once: " << text;
    EXPECT_FALSE(r->getTcpSocket());
    EXPECT_EQ(r->getUdpEndpoint(), nullptr);

    // The host answers again: a check within about two seconds adopts the link.
    silent.reset();
    peers::ScriptedNeighbour neighbour(1, 0x10001, port);
    const auto back = std::chrono::steady_clock::now();
    while (!r->getTcpSocket() && secondsSince(back) < 4) {
        runIo(0.25);
        testsupport::StdoutCapture quiet;
        regions->testConnectionToNearBy(0);
    }
    ASSERT_TRUE(r->getTcpSocket());
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(secondsSince(back), 2.5);
    }
    flush();
    const peers::Record* login = neighbour.waitFor(48, 3);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->as<Vemtra::Login>().logintype(), 2u);
    EXPECT_EQ(login->as<Vemtra::Login>().serverid(), 0u);
}

// Host names are resolved off the game thread: the check that finds a name unresolved reports the
// attempt failed and resolves it meanwhile; a later check connects to the answer, which is kept. A
// name that never resolves is reported at every check.
TEST_F(NeighbourLinkTest, AHostNameIsResolvedOffTheCheckAndItsAnswerKept) {
    peers::ScriptedNeighbour neighbour(1, 0x10001);
    std::string config = testsupport::makeTempDir() + "/regions.cfg";
    testsupport::writeFile(config, "3x1x1\n(0,0,0) (300,100,100)\n"
                                   "0 127.0.0.1 1 (0,0,0) (100,100,100) #1 2\n"
                                   "1 localhost " + std::to_string(neighbour.port()) + " (100,0,0) (200,100,100) #0\n"
                                   "2 no-such-host.invalid 2 (200,0,0) (300,100,100) #0\n");
    startAs(0, config);
    Region* named = regions->getRegion(1);
    Region* nowhere = regions->getRegion(2);
    ASSERT_TRUE(named->addresses.empty()) << "names are not resolved when the table is read";

    testsupport::StdoutCapture out;
    const auto start = std::chrono::steady_clock::now();
    regions->testConnectionToNearBy(0);
    const double checkTook = secondsSince(start);
    std::string text = out.text();
    EXPECT_TRUE(contains(text, "] Could not connect to localhost:" + std::to_string(neighbour.port()) + "\n")) << text;
    EXPECT_TRUE(contains(text, "] Could not connect to no-such-host.invalid:2\n")) << text;
    EXPECT_TRUE(contains(text, "] Exception: ")) << text;
    EXPECT_FALSE(contains(text, "Attempting")) << text;
    if (testsupport::kTimingAssertions) {
        EXPECT_LT(checkTook, 0.05);
    }

    const auto resolving = std::chrono::steady_clock::now();
    while (!named->getTcpSocket() && secondsSince(resolving) < 5) {
        runIo(0.1);
        testsupport::StdoutCapture quiet;
        regions->testConnectionToNearBy(0);
    }
    ASSERT_TRUE(named->getTcpSocket());
    ASSERT_FALSE(named->addresses.empty());
    EXPECT_TRUE(named->addresses.front().is_loopback()) << named->addresses.front().to_string();
    EXPECT_FALSE(nowhere->getTcpSocket());
    EXPECT_TRUE(nowhere->addresses.empty());

    // The link drops; the next connect uses the kept answer without resolving again.
    regions->endconnection(named);
    testsupport::StdoutCapture again;
    regions->testConnectionToNearBy(0);
    text = again.text();
    EXPECT_TRUE(contains(text, "] Attempting to connect to near server (id:1) localhost:")) << text;
    EXPECT_TRUE(contains(text, "] Could not connect to no-such-host.invalid:2\n")) << text;
}

// The link the check adopts carries no game state until the neighbour has welcomed the login sent
// on it (the neighbour may refuse that login); a link adopted again after a drop starts anew.
TEST_F(NeighbourLinkTest, AnAdoptedLinkIsUsableOnlyOnceTheNeighbourWelcomesItsLogin) {
    peers::ScriptedNeighbour neighbour(1, 0x10001);
    startAs(0, writeConfig(neighbour.port(), testsupport::freePort()));
    Region* r = regions->getRegion(1);
    for (const char* round : {"first link", "link adopted again"}) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(checkUntil(0, [&] { return bool(r->getTcpSocket()); }));
        EXPECT_FALSE(r->linkIsUsable()) << "adopted, its login not answered yet";
        flush();
        ASSERT_NE(neighbour.waitFor(peers::LoginFrame, 3), nullptr);  // and answered with a welcome
        std::string text = receiveAndHandle();
        EXPECT_TRUE(contains(text, "] Server connected (id:1)\n")) << text;
        EXPECT_TRUE(r->linkIsUsable());
        regions->endconnection(r);  // the link drops
        EXPECT_FALSE(r->linkIsUsable());
    }
}

TEST_F(NeighbourLinkTest, HigherIdWaitsForTheLinkAndReportsItMissing) {
    int port0 = testsupport::freePort();
    startAs(1, writeConfig(port0, testsupport::freePort()));
    regions->getRegion(0)->port = std::to_string(port0);
    testsupport::StdoutCapture out;
    regions->testConnectionToNearBy(1);
    EXPECT_NE(out.text().find("] Missing connection from 0 127.0.0.1:" + std::to_string(port0) + "\n"),
              std::string::npos)
        << out.text();
    EXPECT_FALSE(regions->getRegion(0)->getTcpSocket()) << "the higher id never connects";
}

// ------------------------------------------------------------------------------------------------
// Host names looked up again, through a name service that the test controls

// The accepting side takes a near-server login only from its host's answer. A name that had none
// at start-up is looked up by every check, one look-up at a time, until it has one; a login before
// that is refused and the next one taken.
TEST_F(NeighbourLinkTest, TheAcceptingSideLooksANameWithoutAnswerUpUntilItResolvesAndThenTakesTheLogin) {
    TestNameService names;
    names.hold();
    startAs(1, twoRegions("alpha.test", "127.0.0.1", testsupport::freePort()));
    Region* lower = regions->getRegion(0);
    ASSERT_TRUE(lower->addresses.empty());

    for (int i = 0; i < 3; ++i) {
        testsupport::StdoutCapture quiet;
        regions->testConnectionToNearBy(1);
        runIo(0.05);
    }
    EXPECT_EQ(names.started(), 1) << "one look-up in flight at a time";

    peers::ScriptedNeighbour neighbour(0, 0x00001);
    ASSERT_TRUE(neighbour.connectTo(ownPort, 3));
    std::string text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "NearServer login for region 0 from 127.0.0.1, whose host alpha.test has not resolved\n"))
        << text;
    EXPECT_FALSE(lower->getTcpSocket());
    runIo(0.05);
    EXPECT_EQ(names.started(), 1) << "nor does a login start a second one";

    // The name service answers nothing yet: the name is looked up again.
    names.release();
    ASSERT_TRUE(checkUntil(1, [&] { return names.started() >= 2; }));
    EXPECT_TRUE(lower->addresses.empty());

    names.answer({"127.0.0.1"});
    ASSERT_TRUE(checkUntil(1, [&] { return !lower->addresses.empty(); }));
    EXPECT_EQ(lower->addresses, addressesOf({"127.0.0.1"}));
    ASSERT_TRUE(neighbour.connectTo(ownPort, 3));
    text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "] Server 0 has connected to us\n")) << text;
    EXPECT_TRUE(lower->getTcpSocket());

    // With an answer, checks look the name up no more.
    const int lookUps = names.started();
    checkUntil(1, [] { return false; }, 0.3);
    EXPECT_EQ(names.started(), lookUps);
}

// A login from an address that the answer does not hold (the neighbour moved) is refused and has
// the name looked up again, so the neighbour's next attempt is judged on the fresh answer. Logins
// start such a look-up at most once every ten seconds per region.
TEST_F(NeighbourLinkTest, ALoginFromAnAddressNotInTheAnswerHasTheNameLookedUpAgainAtMostEveryTenSeconds) {
    TestNameService names;
    names.answer({"127.0.0.2"});
    Region* lower = startBesideNamedRegion();
    ASSERT_EQ(lower->addresses, addressesOf({"127.0.0.2"}));
    const int atStartUp = names.started();

    names.answer({"127.0.0.1"});
    peers::ScriptedNeighbour neighbour(0, 0x00001);
    ASSERT_TRUE(neighbour.connectTo(ownPort, 3));
    std::string text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "NearServer login for region 0 from 127.0.0.1, not from its host alpha.test\n")) << text;
    EXPECT_FALSE(lower->getTcpSocket());
    EXPECT_TRUE(lower->lookup.inFlight()) << "the refused login looks the name up again";
    ASSERT_TRUE(names.waitFinished(atStartUp + 1));

    ASSERT_TRUE(neighbour.connectTo(ownPort, 3));
    text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "] Server 0 has connected to us\n")) << "judged on the fresh answer: " << text;
    EXPECT_TRUE(lower->getTcpSocket());
    EXPECT_EQ(lower->addresses, addressesOf({"127.0.0.1"}));

    // Another refused login within ten seconds of the first starts no look-up of its own.
    peers::ScriptedNeighbour impostor(0, 0x00009);
    ASSERT_TRUE(impostor.connectTo(ownPort, 3, "127.0.0.3"));
    text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "NearServer login for region 0 from 127.0.0.3, not from its host alpha.test\n")) << text;
    EXPECT_FALSE(lower->lookup.inFlight());
    // Ten seconds after the first, one starts again.
    regions->lookUpForLogin(lower, connectionClockMs() + NameLookup::LOGIN_INTERVAL_MS);
    EXPECT_TRUE(lower->lookup.inFlight());
}

// A look-up that finds nothing (the name service down for a moment) keeps the answer there was:
// the neighbour's login is still taken from it.
TEST_F(NeighbourLinkTest, ALookUpThatFindsNothingKeepsTheAnswerThereWas) {
    TestNameService names;
    names.answer({"127.0.0.1"});
    Region* lower = startBesideNamedRegion();
    ASSERT_EQ(lower->addresses, addressesOf({"127.0.0.1"}));
    const int atStartUp = names.started();

    // A login from elsewhere is refused and has the name looked up again, which finds nothing.
    names.answer({});
    peers::ScriptedNeighbour impostor(0, 0x00009);
    ASSERT_TRUE(impostor.connectTo(ownPort, 3, "127.0.0.3"));
    std::string text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "NearServer login for region 0 from 127.0.0.3, not from its host alpha.test\n")) << text;
    ASSERT_TRUE(names.waitFinished(atStartUp + 1));
    // The game thread takes the answer, as the next check or login does.
    ASSERT_TRUE(testsupport::runIoUntil(io, [&] {
        regions->takeLookedUpAddresses(lower);
        return !lower->lookup.inFlight();
    }));
    EXPECT_EQ(lower->addresses, addressesOf({"127.0.0.1"}));

    peers::ScriptedNeighbour neighbour(0, 0x00001);
    ASSERT_TRUE(neighbour.connectTo(ownPort, 3));
    text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "] Server 0 has connected to us\n")) << text;
    EXPECT_TRUE(lower->linkIsUsable());
}

// The connecting side looks a name up again after an attempt to its answer failed: a neighbour
// that moved is connected at its new address.
TEST_F(NeighbourLinkTest, AConnectingSideWhoseAttemptFailedLooksTheNameUpAgainAndConnectsToTheFreshAnswer) {
    peers::ScriptedNeighbour neighbour(1, 0x10001);  // listens on 127.0.0.1 only
    TestNameService names;
    names.answer({"127.0.0.2"});
    startAs(0, twoRegions("127.0.0.1", "beta.test", neighbour.port()));
    regions->resolveHostNames();
    Region* higher = regions->getRegion(1);
    ASSERT_EQ(higher->addresses, addressesOf({"127.0.0.2"}));

    names.answer({"127.0.0.1"});
    ASSERT_TRUE(checkUntil(0, [&] { return bool(higher->getTcpSocket()); }));
    EXPECT_EQ(higher->addresses, addressesOf({"127.0.0.1"}));
    flush();
    const peers::Record* login = neighbour.waitFor(48, 3);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->as<Vemtra::Login>().logintype(), 2u);
}

// A numeric host is its own answer: neither side ever looks it up, whatever fails.
TEST_F(NeighbourLinkTest, NumericHostsAreNeverLookedUp) {
    TestNameService names;
    // Server 1 accepts from region 0 (at 127.0.0.2) and connects to region 2 (nobody listening).
    std::string config = testsupport::makeTempDir() + "/regions.cfg";
    testsupport::writeFile(config, "3x1x1\n(0,0,0) (300,100,100)\n"
                                   "0 127.0.0.2 1 (0,0,0) (100,100,100) #1\n"
                                   "1 127.0.0.1 1 (100,0,0) (200,100,100) #0 2\n"
                                   "2 127.0.0.1 " + std::to_string(testsupport::freePort()) +
                                   " (200,0,0) (300,100,100) #1\n");
    startAs(1, config);
    regions->resolveHostNames();

    std::string text = checkTwice(1);
    EXPECT_TRUE(contains(text, "] Could not connect to 127.0.0.1:")) << text;
    peers::ScriptedNeighbour neighbour(0, 0x00001);
    ASSERT_TRUE(neighbour.connectTo(ownPort, 3));
    text = receiveAndHandle();
    EXPECT_TRUE(contains(text, "NearServer login for region 0 from 127.0.0.1, not from its host 127.0.0.2\n")) << text;
    text = checkTwice(1);
    EXPECT_TRUE(contains(text, "] Could not connect to 127.0.0.1:")) << text;
    runIo(0.1);
    EXPECT_EQ(names.started(), 0);
    EXPECT_FALSE(regions->getRegion(0)->lookup.inFlight());
    EXPECT_FALSE(regions->getRegion(2)->lookup.inFlight());
}

}  // namespace
