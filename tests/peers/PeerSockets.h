#pragma once

// Small blocking sockets for the test peers, on 127.0.0.1, with a time limit on every wait. An
// outgoing connection may start from another loopback address (127.0.0.2), as from another host.
// The tools' clients are built on these too.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "peers/PeerFraming.h"

namespace peers {

// One TCP connection that sends whole byte strings and collects received frames.
class TcpLink {
public:
    explicit TcpLink(int fd);
    ~TcpLink();
    TcpLink(const TcpLink&) = delete;
    TcpLink& operator=(const TcpLink&) = delete;

    // Connects to host:port, trying again until the time is up; null if it never succeeded. A
    // numeric `from` is the connection's own address; empty leaves it to the system (127.0.0.1).
    static std::unique_ptr<TcpLink> connect(const std::string& host, int port, double timeoutSeconds,
                                            const std::string& from = "");

    // Sends all bytes; throws when the connection is gone.
    void send(const std::string& bytes);
    void sendMessage(const google::protobuf::Message& message) { send(frameOf(message)); }

    // Waits at most the given time for bytes and adds them to the frame buffer; false when nothing
    // came. A closed stream sets closed().
    bool receiveSome(double timeoutSeconds);
    // The next complete frame received so far.
    bool nextFrame(Frame& frame) { return buffer_.next(frame); }

    // Ends the connection in both directions; the descriptor is released with the object.
    void close();
    bool closed() const { return closed_; }
    int fd() const { return fd_; }
    int localPort() const;

private:
    int fd_;
    bool closed_ = false;
    FrameBuffer buffer_;
};

// Opens `count` connections to 127.0.0.1:port from `from` (a numeric loopback address; empty leaves
// it to the system) without waiting on each: a batch of connects is in flight at a time, so a full
// listen queue slows them down without stalling on each one, and a connect refused or given up is
// started again. A `sendBuffer` other than 0 fixes each one's send buffer (the kernel doubles it).
// A `perAddress` other than 0 spreads them over `from` and the addresses after it, that many from
// each (spreadAddress). Returns what was open when all were or the time ran out.
std::vector<std::unique_ptr<TcpLink>> connectMany(int port, size_t count, double timeoutSeconds,
                                                  const std::string& from = "", int sendBuffer = 0,
                                                  size_t perAddress = 0);

// A TCP listening socket on 127.0.0.1.
class TcpListener {
public:
    explicit TcpListener(int port = 0);  // 0: any free port
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }
    // The next connection, or null when none came in time.
    std::unique_ptr<TcpLink> accept(double timeoutSeconds);

private:
    int fd_;
    int port_;
};

// A TCP listening socket on 127.0.0.1 that answers no connection attempt, as a host that went away
// does: its accept queue (backlog 0) is filled by connections of its own that it never accepts, so
// the kernel drops every further SYN and a connect to it waits for the connecting side's time-out.
class SilentListener {
public:
    explicit SilentListener(int port = 0);  // 0: any free port
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return port_; }

private:
    int fd_;
    int port_;
    std::vector<int> fillers_;
};

// A UDP socket bound to a loopback address, 127.0.0.1 unless the numeric `host` names another.
class UdpLink {
public:
    explicit UdpLink(int port = 0, const std::string& host = "127.0.0.1");  // port 0: any free port
    ~UdpLink();
    UdpLink(const UdpLink&) = delete;
    UdpLink& operator=(const UdpLink&) = delete;

    int port() const { return port_; }
    int fd() const { return fd_; }
    void sendTo(int port, const std::string& datagram);
    // The next datagram, or false when none came in time.
    bool receive(std::string& datagram, double timeoutSeconds);

private:
    int fd_;
    int port_;
};

// Binds a client's socket, before it connects, to the numeric IPv4 address `from` (port 0), as a
// client on another host would be. A TCP socket's port is picked at its connect, so that many
// connections from one address to different servers share the ephemeral ports as unbound sockets
// do. False when `from` is not a numeric address or cannot be bound.
bool bindToAddress(int fd, const std::string& from);

// The address of the index-th of many clients spread `perAddress` to an address: `first` for the
// first perAddress of them, the address after it for the next ones, and so on. A server holds one
// address's clients to an allowance, as it would one host's. Throws when `first` is not a numeric
// IPv4 address or the clients would run out of its /8 (127.0.0.0/8 for loopback).
std::string spreadAddress(const std::string& first, size_t index, size_t perAddress);

// True when the file descriptor has something to read within the time.
bool readable(int fd, double timeoutSeconds);

// Milliseconds of the wall clock, as the coordinator's clock.
uint64_t wallClockMs();

// 127.0.0.1:port as the socket calls take it.
sockaddr_in loopback(int port);

}  // namespace peers
