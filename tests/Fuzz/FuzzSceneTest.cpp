// The TCP fuzz target's scene (fuzz/FuzzScene.h) run on inputs that make the server wait for a
// drain: after a login, or with more events than a connection may queue, the server reads that
// connection no more until a frame. The scene must run that frame instead of sitting the pause out
// on its 50 ms guard (or, at the end, on the receiver's poll of paused connections), and its peers
// must send each segment at once rather than wait for an ACK the server's kernel delays; any of
// these would make libFuzzer try a fraction of the inputs in its minute.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageTypes.h"
#include "Common/Network/Sender.h"
#include "Object.pb.h"
#include "fuzz/FuzzScene.h"
#include "support/TestSupport.h"

namespace {

using fuzzscene::TcpSender;
using testsupport::kTimingAssertions;

// The scene, started once per process. Its server allows two Additional logins from one address,
// then one a second, so inputs that each log one in find the allowance used up by the inputs run
// before them unless the scene gives every input the whole allowance.
fuzzscene::Harness& scene() {
    static fuzzscene::Harness* harness = [] {
        ConnectionLimits limits;
        limits.additionalLoginBurst = 2;
        limits.additionalLoginsPerSecond = 1;
        setConnectionLimitsForTests(limits);
        return &fuzzscene::Harness::instance();
    }();
    return *harness;
}

typedef std::vector<std::pair<TcpSender, std::string>> Segments;

std::string inputOf(const Segments& segments) {
    std::string input;
    for (const auto& segment : segments) {
        if (!input.empty())
            input += fuzzscene::SEGMENT_MARK;
        input += static_cast<char>(segment.first);
        input += segment.second;
    }
    return input;
}

// The smallest frame: a CoordinatorWelcome with no field, ignored from anybody but the coordinator.
std::string emptyFrame() { return fuzzscene::frameOf(MessageTypes::CoordinatorWelcome, Vemtra::CoordinatorWelcome()); }

std::string firstLogin() { return fuzzscene::loginFrame(LoginType::First, "x", 0, 0); }

std::string additionalLogin() { return fuzzscene::loginFrame(LoginType::Additional, "", 0, 0x7777); }

// A player logging out as a watcher: its connection is bound to nobody again and may log in anew.
std::string watcherLogout() {
    Vemtra::Logout logout;
    logout.set_logoutastype(LogoutType::Watcher);
    return fuzzscene::frameOf(MessageTypes::Logout, logout);
}

struct InputRun {
    fuzzscene::InputWaits waits;
    double milliseconds;
};

InputRun run(const Segments& segments) {
    const std::string input = inputOf(segments);
    const auto start = std::chrono::steady_clock::now();
    scene().runTcp(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return InputRun{scene().lastInputWaits(), took.count()};
}

// Under the kernel's 40 ms delay of an ACK, the scene's 50 ms guard and the receiver's 250 ms poll,
// and far above what an input of a few connections costs in the shipped build (about a millisecond).
const double kMillisecondsAnInputMayTake = 20;

TEST(FuzzScene, AStreamTheServerStopsReadingUntilADrainGetsThatFrameInsteadOfWaitingOutAClock) {
    const std::string longFrameStart = std::string("\xfc\xff", 2) + std::string(30, 'x');  // 65,532 announced
    std::string manyFrames;
    for (int i = 0; i < 300; i++)  // more than the 256 events a connection may queue
        manyFrames += emptyFrame();
    struct Case {
        const char* what;
        Segments segments;
        int streamsLeftWaiting;  // behind a login that waits for its connection's gap
    };
    const Case cases[] = {
        {"a First login, then more on its new connection",
         {{TcpSender::NewConnection, firstLogin()}, {TcpSender::LastNewConnection, emptyFrame()}}, 0},
        {"a login refused on a live player's link, then more on it",
         {{TcpSender::LivePlayerLink, firstLogin()}, {TcpSender::LivePlayerLink, emptyFrame()}}, 0},
        {"an Additional login, then more on its new connection",
         {{TcpSender::NewConnection, additionalLogin()}, {TcpSender::LastNewConnection, emptyFrame()}}, 0},
        {"more frames than a connection may queue", {{TcpSender::NewConnection, manyFrames}}, 0},
        // Read in pieces sized to the frame, so the server's kernel delays its ACKs.
        {"a login, then small writes into a long frame on its connection",
         {{TcpSender::NewConnection, additionalLogin() + longFrameStart},
          {TcpSender::LastNewConnection, std::string(10, 'a')},
          {TcpSender::LastNewConnection, std::string(3, 'b')},
          {TcpSender::LastNewConnection, std::string(68, 'c')},
          {TcpSender::LastNewConnection, std::string(20, 'd')}},
         0},
        // The login waits when the peer closes: its connection, paused, sees the close at a drain.
        {"a login within a second of the connection's last, after a logout, then more",
         {{TcpSender::NewConnection, firstLogin()},
          {TcpSender::LastNewConnection, watcherLogout()},
          {TcpSender::LastNewConnection, additionalLogin()},
          {TcpSender::LastNewConnection, emptyFrame()}},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const InputRun r = run(c.segments);
        EXPECT_GE(r.waits.framesForADrain, 1);
        EXPECT_EQ(r.waits.streamsStalled, 0);
        EXPECT_EQ(r.waits.streamsLeftWaiting, c.streamsLeftWaiting);
        if (kTimingAssertions) {
            EXPECT_LT(r.milliseconds, kMillisecondsAnInputMayTake);
        }
    }
}

TEST(FuzzScene, EveryInputHasTheWholeAllowanceOfAdditionalLogins) {
    const Segments loginThenMore = {{TcpSender::NewConnection, additionalLogin()},
                                    {TcpSender::LastNewConnection, emptyFrame()}};
    for (int input = 1; input <= 4; input++) {  // the server's own allowance ends after two
        SCOPED_TRACE("input " + std::to_string(input));
        const InputRun r = run(loginThenMore);
        EXPECT_EQ(r.waits.streamsLeftWaiting, 0);
        EXPECT_EQ(r.waits.streamsStalled, 0);
    }
}

}  // namespace
