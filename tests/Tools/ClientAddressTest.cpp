// The addresses the tools' and the tests' crowds of clients come from: which address the index-th
// client gets, and that a client's sockets really leave from it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "peers/PeerSockets.h"
#include "peers/ScriptedClient.h"

namespace {

std::string addressText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
}

// The address a socket's peer sees it come from.
std::string peerAddressOf(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return addressText(address);
}

TEST(ClientAddress, EachAddressTakesItsShareOfTheClientsInTurn) {
    const struct {
        const char* first;
        size_t index, perAddress;
        const char* expected;
    } cases[] = {
        {"127.0.0.2", 0, 250, "127.0.0.2"},
        {"127.0.0.2", 249, 250, "127.0.0.2"},
        {"127.0.0.2", 250, 250, "127.0.0.3"},
        {"127.0.0.2", 999, 250, "127.0.0.5"},
        {"127.0.0.255", 250, 250, "127.0.1.0"},  // on into the next byte
        {"127.0.1.1", 3, 1, "127.0.1.4"},
        {"127.255.255.254", 250, 250, "127.255.255.255"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(peers::spreadAddress(c.first, c.index, c.perAddress), c.expected)
            << c.first << ", client " << c.index << ", " << c.perAddress << " an address";
}

TEST(ClientAddress, NoAddressOutsideTheFirstOnesEighthOrNoneAtAllIsGiven) {
    const struct {
        const char* first;
        size_t index, perAddress;
    } cases[] = {
        {"127.255.255.255", 250, 250},  // would be 128.0.0.0
        {"localhost", 0, 250},
        {"127.0.0.2", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_THROW(peers::spreadAddress(c.first, c.index, c.perAddress), std::invalid_argument)
            << c.first << ", client " << c.index << ", " << c.perAddress << " an address";
}

// A scripted client given an address connects from it and sends its datagrams from it.
TEST(ClientAddress, AScriptedClientsConnectionAndDatagramsLeaveFromItsAddress) {
    peers::TcpListener listener;
    peers::UdpLink receiver;
    peers::ScriptedClient client("spread", "127.0.0.7");
    ASSERT_TRUE(client.connectToMaster(listener.port(), 5));
    std::unique_ptr<peers::TcpLink> accepted = listener.accept(5);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(peerAddressOf(accepted->fd()), "127.0.0.7");

    client.sendDatagram("x", receiver.port());
    ASSERT_TRUE(peers::readable(receiver.fd(), 5));
    sockaddr_in from{};
    socklen_t length = sizeof from;
    char byte[64];
    ASSERT_GT(recvfrom(receiver.fd(), byte, sizeof byte, 0, reinterpret_cast<sockaddr*>(&from), &length), 0);
    EXPECT_EQ(addressText(from), "127.0.0.7");
}

TEST(ClientAddress, BindingToNoNumericAddressFails) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_FALSE(peers::bindToAddress(fd, "nowhere"));
    EXPECT_FALSE(peers::bindToAddress(fd, ""));
    ::close(fd);
}

}  // namespace
