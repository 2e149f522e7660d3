#pragma once

// Two connected TcpConnections over 127.0.0.1 for tests, plus a bounded blocking read on a raw
// socket, so no test can hang on a peer that never writes, and a look at a socket's send queue.

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include <boost/asio.hpp>

#include "Common/Network/TcpConnection.h"

namespace testnet {

struct LoopbackPair {
    boost::asio::io_service io;
    tcpConnectionPtr client;  // connected to server
    tcpConnectionPtr server;  // accepted from client

    // The client connects from `clientAddress` (another address of 127.0.0.0/8 makes another host).
    explicit LoopbackPair(const char* clientAddress = "127.0.0.1")
        : client(TcpConnection::create(io)), server(TcpConnection::create(io)) {
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        client->socket().open(tcp::v4());
        client->socket().bind(tcp::endpoint(boost::asio::ip::make_address_v4(clientAddress), 0));
        client->socket().connect(acceptor.local_endpoint());
        acceptor.accept(server->socket());
        client->connected();
        server->connected();
    }
};

// Reads until `bytes` bytes have arrived, the peer closes, or the time is up; returns what came and
// tells in *closed whether the stream ended.
inline std::string readFor(boost::asio::ip::tcp::socket& socket, std::size_t bytes, double timeoutSeconds,
                           bool* closed = nullptr) {
    std::string data;
    if (closed)
        *closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (data.size() < bytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[65536];
        std::size_t want = bytes - data.size() < sizeof buffer ? bytes - data.size() : sizeof buffer;
        ssize_t n = ::read(socket.native_handle(), buffer, want);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// What the kernel holds unsent or unacknowledged for the socket's peer, or -1 if it cannot say.
inline int heldInKernel(boost::asio::ip::tcp::socket& socket) {
    int bytes = 0;
    return ::ioctl(socket.native_handle(), SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

// The reader takes what the sender sent it, a little at a time, until the sender's kernel passes
// bytes on for it (what it holds for the reader changes): a window update may wait for more than
// one read. False when that did not happen within a second.
inline bool readUntilTheSenderPassesOn(boost::asio::ip::tcp::socket& reader, boost::asio::ip::tcp::socket& sender) {
    const int before = heldInKernel(sender);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (heldInKernel(sender) == before) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        readFor(reader, 4096, 0.01);
    }
    return true;
}

}  // namespace testnet
