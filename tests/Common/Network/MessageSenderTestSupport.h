#pragma once

// Helpers for the send-path tests: a frame reader of the tests' own (so a fault shared with the
// server's framing cannot hide), a UDP receiver with bounded waits, a scripted wall clock, a
// scripted immediate datagram send, a hold on the I/O thread and a wait for counters that the I/O
// thread moves.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "Common/Network/MessageSender.h"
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

// A clock for either Timer seam (setTimeSourceForTest, setMonotonicSourceForTest): returns the
// scripted readings in order, then keeps returning the last one.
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

// The immediate datagram send of the message senders while an object of this type lives: every
// call is recorded, the calls named in refuse() fail as a kernel without room would, and the
// others really send.
class ScriptedDatagramSend {
public:
    struct Call {
        boost::asio::ip::udp::endpoint to;
        std::string packet;
    };

    ScriptedDatagramSend() {
        std::lock_guard<std::mutex> lock(mutex());
        calls().clear();
        refusals().clear();
        MessageSender::setDatagramSendForTest(&send);
    }
    ~ScriptedDatagramSend() { MessageSender::setDatagramSendForTest(&MessageSender::sendWithoutWaiting); }
    ScriptedDatagramSend(const ScriptedDatagramSend&) = delete;
    ScriptedDatagramSend& operator=(const ScriptedDatagramSend&) = delete;

    // The call with that number (1 for the first since construction) fails with `error`.
    void refuse(std::size_t callNumber, boost::system::error_code error) {
        std::lock_guard<std::mutex> lock(mutex());
        refusals()[callNumber] = error;
    }
    std::vector<Call> recorded() const {
        std::lock_guard<std::mutex> lock(mutex());
        return calls();
    }

private:
    static std::size_t send(boost::asio::ip::udp::socket& socket, const std::string& packet,
                            const boost::asio::ip::udp::endpoint& to, boost::system::error_code& error) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            calls().push_back(Call{to, packet});
            auto refusal = refusals().find(calls().size());
            if (refusal != refusals().end()) {
                error = refusal->second;
                return 0;
            }
        }
        return MessageSender::sendWithoutWaiting(socket, packet, to, error);
    }
    static std::mutex& mutex() {
        static std::mutex* m = new std::mutex;
        return *m;
    }
    static std::vector<Call>& calls() {
        static std::vector<Call>* c = new std::vector<Call>;
        return *c;
    }
    static std::map<std::size_t, boost::system::error_code>& refusals() {
        static auto* r = new std::map<std::size_t, boost::system::error_code>;
        return *r;
    }
};

// Keeps the thread running the I/O service inside one handler until release() (or destruction), so
// that no completion runs meanwhile.
class IoThreadHold {
public:
    explicit IoThreadHold(boost::asio::io_service& io) {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> inside = entered->get_future();
        std::shared_future<void> go = released_.get_future().share();
        boost::asio::post(io, [entered, go] {
            entered->set_value();
            go.wait();
        });
        inside.wait();
    }
    ~IoThreadHold() { release(); }
    IoThreadHold(const IoThreadHold&) = delete;
    IoThreadHold& operator=(const IoThreadHold&) = delete;

    void release() {
        if (!done_) {
            done_ = true;
            released_.set_value();
        }
    }

private:
    std::promise<void> released_;
    bool done_ = false;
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
