#pragma once

// What the receiver's tests share: a recording dispatcher, the receiver on a UDP socket of its
// own run on the test's thread, and frames to send it.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/weak_ptr.hpp>
#include <google/protobuf/unknown_field_set.h>

#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/MessageSender.h"
#include "Common/Network/MessageSenderTestSupport.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "peers/PeerFraming.h"
#include "peers/PeerSockets.h"
#include "support/TestSupport.h"

namespace receivertest {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// What a scripted handler does with the event whose qport (for datagrams) names it.
enum class Action { Take, Stop, ThrowErrorCode, ThrowOther };

// A dispatcher that only records the events it is handed, in order, and acts as scripted.
class RecordingDispatcher : public MessageDispatcher {
public:
    RecordingDispatcher() : MessageDispatcher(nullptr) {}

    Delivery deliverEvent(const networkEventPtr& netEvent) override {
        if (loginWaits && loginWaits(netEvent))
            return Delivery::LoginWaits;
        seen.push_back(netEvent);
        if (onEvent)
            onEvent(netEvent);
        if (stopIf && stopIf(netEvent))
            return Delivery::StopQueue;
        auto scripted = actions.find(netEvent->qport);
        switch (scripted == actions.end() ? Action::Take : scripted->second) {
            case Action::Take: return Delivery::Handled;
            case Action::Stop: return Delivery::StopQueue;
            case Action::ThrowErrorCode: throw boost::system::error_code(boost::asio::error::connection_reset);
            case Action::ThrowOther: throw boost::system::system_error(boost::asio::error::broken_pipe);
        }
        return Delivery::Handled;
    }

    std::vector<networkEventPtr> seen;
    std::map<uint32_t, Action> actions;
    std::function<void(const networkEventPtr&)> onEvent;
    // Events whose handler fails (returns false), and logins that must wait; neither is recorded
    // as seen when it waits.
    std::function<bool(const networkEventPtr&)> stopIf;
    std::function<bool(const networkEventPtr&)> loginWaits;
};

inline uint64_t udpReceived() { return Logger::getInstance()->packages[CS_UDP_RCVD]; }
inline uint64_t tcpReceived() { return Logger::getInstance()->packages[CS_TCP_RCVD]; }

inline std::string destroyFrame(uint64_t id) {
    Vemtra::ObjectDestroy destroy;
    destroy.set_id(id);
    return peers::frameOf(destroy);
}

inline uint64_t destroyedId(const networkEventPtr& event) {
    return static_cast<const Vemtra::ObjectDestroy&>(*event->message).id();
}

inline size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        ++n;
    return n;
}

// ObjectDestroy frames for the ids first..last, in order: 5 or 6 bytes each.
inline std::string destroyFrames(uint64_t first, uint64_t last) {
    std::string frames;
    for (uint64_t id = first; id <= last; ++id)
        frames += destroyFrame(id);
    return frames;
}

inline std::size_t queueLimit() { return connectionLimits().maxQueuedEventsPerConnection; }

inline std::string pingFrame(uint32_t serial) {
    Vemtra::Ping ping;
    ping.set_ping_serial_num(serial);
    return peers::frameOf(ping);
}

// The Pong send of every receiver while an object of this type lives: each call is counted and
// answered as scripted, without touching the socket: refused with `refusal`, or, while hold() is
// in force, kept waiting until release() and then refused.
class ScriptedPongSend {
public:
    explicit ScriptedPongSend(boost::system::error_code refusal) {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.calls = 0;
        s.holding = false;
        s.refusal = refusal;
        AbstractPacketReceiver::setPongSendForTest(&send);
    }
    ~ScriptedPongSend() {
        release();
        AbstractPacketReceiver::setPongSendForTest(&MessageSender::sendWithoutWaiting);
    }
    ScriptedPongSend(const ScriptedPongSend&) = delete;
    ScriptedPongSend& operator=(const ScriptedPongSend&) = delete;

    void hold() {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().holding = true;
    }
    void release() {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.holding = false;
        s.changed.notify_all();
    }
    // Whether a call has been made (and, under hold(), is waiting) within the time.
    bool called(double seconds) {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        return s.changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return s.calls > 0; });
    }
    int calls() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().calls;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;
        bool holding = false;
        boost::system::error_code refusal;
    };
    static State& state() {
        static State* s = new State;
        return *s;
    }
    static std::size_t send(udp::socket&, const std::string&, const udp::endpoint&, boost::system::error_code& error) {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.mutex);
        ++s.calls;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.holding; });
        error = s.refusal;
        return 0;
    }
};

// The receiver on a UDP socket of its own, run on the test's thread one completion at a time, so
// every test decides exactly when the I/O side works.
class PacketReceiverTest : public ::testing::Test {
protected:
    PacketReceiverTest() : socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
        Network::getInstance()->udp_socket = &socket;
        receiver.reset(new AbstractPacketReceiver(&io));
    }

    ~PacketReceiverTest() override {
        io.stop();
        receiver.reset();
    }

    int port() { return socket.local_endpoint().port(); }

    // Runs completions until the condition holds; false when it did not within the time.
    bool runUntil(const std::function<bool()>& done, double seconds = 5) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

public:
    // Sends datagrams from the client (or another source) and runs until the receiver has handled
    // all of them.
    void deliver(const std::vector<std::string>& datagrams) { deliverFrom(client, datagrams); }
    void deliverFrom(peers::UdpLink& from, const std::vector<std::string>& datagrams) {
        uint64_t before = udpReceived();
        for (const std::string& d : datagrams)
            from.sendTo(port(), d);
        ASSERT_TRUE(runUntil([&] { return udpReceived() == before + datagrams.size(); }));
    }

protected:

    // A TCP connection accepted into the receiver's I/O service and handed to the receiver, as the
    // acceptor does (which also marks it as one that may be shed); the other end is a plain
    // blocking socket of the test's.
    tcpConnectionPtr acceptFrom(std::unique_ptr<peers::TcpLink>& peer, bool mayBeShed = false,
                                const std::string& fromAddress = "") {
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        peer = peers::TcpLink::connect("127.0.0.1", acceptor.local_endpoint().port(), 5, fromAddress);
        tcpConnectionPtr connection = TcpConnection::create(io);
        acceptor.accept(connection->socket());
        connection->connected();
        connection->setMayBeShed(mayBeShed);
        receiver->asyncReceive(connection);
        return connection;
    }

    // Writes bytes from the peer and runs until the receiver has completed one more read.
    void write(peers::TcpLink& peer, const std::string& bytes) {
        uint64_t before = tcpReceived();
        peer.send(bytes);
        ASSERT_TRUE(runUntil([&] { return tcpReceived() > before; }));
    }

    std::vector<networkEventPtr> drain() {
        dispatcher.seen.clear();
        receiver->dispatch(&dispatcher);
        return dispatcher.seen;
    }

    boost::asio::io_service io;
    udp::socket socket;
    std::unique_ptr<AbstractPacketReceiver> receiver;
    RecordingDispatcher dispatcher;
    peers::UdpLink client;
};

// Appends the ids of a drain's ObjectDestroy events to *ids; the number of events drained.
inline std::size_t collectIds(const std::vector<networkEventPtr>& events, std::vector<uint64_t>* ids) {
    for (const networkEventPtr& e : events)
        if (e->eventType == EventTypes::Message)
            ids->push_back(destroyedId(e));
    return events.size();
}

inline std::vector<uint64_t> idsFrom(uint64_t first, uint64_t last) {
    std::vector<uint64_t> ids;
    for (uint64_t id = first; id <= last; ++id)
        ids.push_back(id);
    return ids;
}

// A peer that sends the destroy frames of ids first..last over a connection of its own, from the
// given address (the default when empty), and the ids the drains handed out from it.
struct QueuedPeer {
    uint64_t first, last;
    bool isClient;
    std::string from;
    std::unique_ptr<peers::TcpLink> peer;
    tcpConnectionPtr connection;
    std::vector<uint64_t> ids;
};

// An event of destroyFrame(id) for ids 1,000 to 16,383: a 6-byte frame, as the receiver counts it.
const std::size_t kSixByteEvent = 6 + NetworkEvent::OBJECTS_SHARE;

}  // namespace receivertest
