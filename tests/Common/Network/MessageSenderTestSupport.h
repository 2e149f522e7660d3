#pragma once

// Helpers for the send-path tests: a frame reader of the tests' own (so a fault shared with the
// server's framing cannot hide), a UDP receiver with bounded waits, a scripted wall clock and a
// wait for counters that the I/O thread moves.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "Common/Network/TcpConnection.h"
#include "Object.pb.h"

namespace sendtest {

struct WireFrame {
    uint8_t type = 0;
    std::string payload;
};

// Cuts bytes into frames [2-byte little-endian length L][type][L - 1 payload bytes]. Stops at a
// length of 0 or an incomplete frame; *rest (if given) gets the number of bytes left over.
inline std::vector<WireFrame> splitFrames(const std::string& bytes, std::size_t* rest = nullptr) {
    std::vector<WireFrame> frames;
    std::size_t at = 0;
    while (bytes.size() - at >= 2) {
        std::size_t length = static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
        if (length == 0 || bytes.size() - at - 2 < length)
            break;
        WireFrame frame;
        frame.type = static_cast<uint8_t>(bytes[at + 2]);
        frame.payload = bytes.substr(at + 3, length - 1);
        frames.push_back(frame);
        at += 2 + length;
    }
    if (rest)
        *rest = bytes.size() - at;
    return frames;
}

// Parses a frame's payload, checking the required fields; fails the calling test if it does not.
template <typename M>
M parseAs(const WireFrame& frame) {
    M message;
    EXPECT_TRUE(message.ParseFromString(frame.payload)) << "frame of type " << int(frame.type) << " does not parse";
    return message;
}

inline std::string le32(uint32_t value) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i) & 0xFF);
    return bytes;
}

// A UDP socket on 127.0.0.1 that the test reads synchronously with a time limit.
class UdpReceiver {
public:
    UdpReceiver() : socket_(io_, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {}

    boost::asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    // The next datagram, or false when none came in time.
    bool receive(std::string& datagram, double timeoutSeconds) {
        pollfd p{socket_.native_handle(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeoutSeconds * 1000)) <= 0)
            return false;
        char buffer[65536];
        std::size_t n = socket_.receive(boost::asio::buffer(buffer));
        datagram.assign(buffer, n);
        return true;
    }

    // Every datagram that arrives within the time.
    std::vector<std::string> receiveAll(double timeoutSeconds) {
        std::vector<std::string> all;
        std::string datagram;
        while (receive(datagram, timeoutSeconds))
            all.push_back(datagram);
        return all;
    }

private:
    boost::asio::io_service io_;
    boost::asio::ip::udp::socket socket_;
};

// A loopback TCP connection: the server's end as a TcpConnection on the given I/O service, the
// client's end a plain socket that the test reads synchronously (testnet::readFor).
struct TcpClient {
    explicit TcpClient(boost::asio::io_service& io) : socket(io), connection(TcpConnection::create(io)) {
        using boost::asio::ip::tcp;
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        socket.connect(acceptor.local_endpoint());
        acceptor.accept(connection->socket());
        connection->connected();
    }
    boost::asio::ip::tcp::socket socket;
    tcpConnectionPtr connection;
};

// A wall clock for Timer::setTimeSourceForTest: returns the scripted readings in order, then keeps
// returning the last one.
struct ScriptedClock {
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex;
        return *m;
    }
    static std::deque<uint64_t>& readings() {
        static std::deque<uint64_t>* r = new std::deque<uint64_t>;
        return *r;
    }
    static uint64_t& last() {
        static uint64_t* l = new uint64_t(1000000);
        return *l;
    }
    static uint64_t now() {
        std::lock_guard<std::mutex> lock(mutex());
        if (!readings().empty()) {
            last() = readings().front();
            readings().pop_front();
        }
        return last();
    }
    static void script(std::initializer_list<uint64_t> values) {
        std::lock_guard<std::mutex> lock(mutex());
        readings().assign(values.begin(), values.end());
    }
    static void set(uint64_t value) {
        std::lock_guard<std::mutex> lock(mutex());
        readings().clear();
        last() = value;
    }
};

// Waits until `done()` holds or the time is up; returns done().
template <typename Predicate>
bool waitUntil(Predicate done, double timeoutSeconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace sendtest
