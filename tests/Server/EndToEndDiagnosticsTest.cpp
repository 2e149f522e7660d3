// What a running region-server prints about the messages it receives: a name whose text is not
// UTF-8 is taken with the protobuf library's complaint, and a frame that lacks a required field is
// refused with the line naming its message type and the missing fields. Both hold in every build,
// the shipped Release build among them, whose generated parser checks no text of its own.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "Object.pb.h"
#include "peers/ScriptedClient.h"
#include "peers/ScriptedCoordinator.h"
#include "peers/ServerProcess.h"
#include "support/TestSupport.h"

namespace {

using peers::ScriptedClient;
using peers::ScriptedCoordinator;
using peers::ServerProcess;

// One region and its server, logged in at a scripted coordinator.
class EndToEndDiagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        peers::writeRegionConfig(config_, {region_});
        server_.reset(new ServerProcess(REGION_SERVER_BINARY, dir_, config_, region_, coordinator_.port()));
        ASSERT_TRUE(coordinator_.waitForServer(0, 10)) << output();
    }

    int port() const { return region_.port; }

    // Lets the coordinator and the client answer until the server has printed a line matching
    // `pattern`; false when none came within five seconds.
    bool waitForLine(const std::string& pattern, ScriptedClient& client) {
        for (int i = 0; i < 100; ++i) {
            if (server_->waitForLine(pattern, 0.03))
                return true;
            coordinator_.pump(0.01);
            client.pump(0.01);
        }
        return false;
    }

    // The index of the server's first output line that matches, or -1.
    int lineIndex(const std::string& pattern) const {
        const std::regex re(pattern);
        const std::vector<std::string> lines = server_->lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (std::regex_search(lines[i], re))
                return static_cast<int>(i);
        return -1;
    }

    std::string output() const {
        std::string text = "server output:\n";
        for (const std::string& line : server_->lines())
            text += "  " + line + "\n";
        return text;
    }

private:
    std::string dir_ = testsupport::makeTempDir();
    std::string config_ = dir_ + "/regions.cfg";
    peers::RegionEntry region_ = peers::regionsInARow(1, 400).front();
    ScriptedCoordinator coordinator_;
    std::unique_ptr<ServerProcess> server_;
};

// The start of a line of the server's own diagnostics (not the library's default lines on standard
// error, which the test reads too).
const std::string diagnostic = "^id:[0-9a-f]+:\\[[0-9]+\\] ";

TEST_F(EndToEndDiagnostics, ANameThatIsNotUtf8IsTakenWithAComplaintAndAFrameLackingAFieldIsRefusedByName) {
    // The test's own peers parse and write the name too; what their library says is not checked here.
    google::protobuf::LogSilencer quiet;
    const std::string name("bad\xff\xfe" "name", 9);
    ScriptedClient client(name);
    ASSERT_TRUE(client.loginFirst(port(), 5));
    const peers::Record* welcome = client.waitFor(peers::WelcomeFrame, 5);
    ASSERT_TRUE(welcome && welcome->message) << "the login is taken\n" << output();
    EXPECT_EQ(welcome->as<Vemtra::Welcome>().playerdata().name(), name) << "and the name kept as it came";
    EXPECT_TRUE(waitForLine(diagnostic + "String field 'Vemtra\\.Login\\.name' contains invalid UTF-8 data when "
                                         "parsing a protocol buffer\\. Use the 'bytes' type if you intend to send "
                                         "raw bytes\\. $",
                            client))
        << output();

    // A steering update without its orientation, by datagram.
    Vemtra::ClientUpdate noOrientation;
    noOrientation.set_boosterson(0);
    client.sendDatagram(peers::frameOf(noOrientation));
    const std::vector<std::string> refused = {
        diagnostic + "Can't parse message of type \"Vemtra\\.ClientUpdate\" because it is missing required fields: "
        "orientation$",
        diagnostic + "Error in parseing message $",
        diagnostic + "Error in deserializing of message$",
    };
    ASSERT_TRUE(waitForLine(refused.back(), client)) << output();
    int previous = -1;
    for (const std::string& line : refused) {
        const int at = lineIndex(line);
        EXPECT_GT(at, previous) << line << "\n" << output();
        previous = at;
    }
}

}  // namespace
