#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "Common/Network/AbstractPacketReceiver.h"
#include "Server/Network/IdleConnectionCheck.h"

// The region server's packet receiver. It replaces none of the receiver's handlers; what it adds is
// the TCP acceptor on the game port, which hands every accepted connection to the receiver as a
// NewConnection event and then starts reading it (addTCPNetworkEvent, asyncReceive), and the check
// that closes accepted connections on which nobody logs in.
//
// One source address holds at most its share of the connections (addressShare, AddressShares; a
// configured region's address too, only its taken link leaves the share): a connection over it is
// reset as soon as it is accepted, so one host cannot take every descriptor and lock the others out.
//
// The listening socket's queue is the longest the system allows, and every wake-up of the acceptor
// takes all the connections waiting in it, so one host's burst of connects neither fills the queue
// nor makes another host's connect wait for the next wake-up. Its send buffer
// (ConnectionLimits::socketSendBufferBytes) is the one every accepted socket inherits.
class ServerPacketReceiver : public AbstractPacketReceiver {
public:
    // The UDP socket belongs to the network hub, so udp_port is not used; the acceptor listens on
    // tcp_port (its 16 bits are the port number) on every IPv4 address. A port that cannot be bound
    // raises the network library's system error, before any receive is started: nothing of the
    // failed receiver is left for the I/O service to run.
    ServerPacketReceiver(boost::asio::io_service* io_service, short udp_port, short tcp_port);

    // Waits, without blocking, until a connection is waiting in the listen queue, then accepts
    // connections until the next accept would block, each one completed by handleTCPConnection.
    // While accepted connections hold all descriptors but RESERVED_DESCRIPTORS, it waits for one to
    // close instead, so the connections the server opens itself (coordinator, neighbours) and its
    // files always find a descriptor, however many connections peers open. A failed accept is
    // reported and accepting goes on (after a pause when descriptors or memory are exhausted).
    void asyncAccept();
    // Completion of one accept, on the I/O thread; always true. An accepted connection is queued as
    // a NewConnection event before its reading starts, so the dispatcher sees the event before the
    // connection's messages. A failed one is reported as closed.
    bool handleTCPConnection(const boost::system::error_code& error, const tcpConnectionPtr& socket);

    // Main thread, after the receive step: shuts down the accepted connections that no peer (as the
    // dispatcher's look-up finds them) has held for ConnectionLimits::idleCloseMs, unless a login of
    // theirs is not decided yet (held or still queued).
    void closeIdleConnections(MessageDispatcher* dispatcher);

    enum { RESERVED_DESCRIPTORS = 64 };

    // The most accepted connections one address may hold under that descriptor limit: a quarter of
    // it, and at most ConnectionLimits::maxConnectionsPerAddress. RLIM_INFINITY for no limit.
    static std::size_t addressShare(uint64_t limit);

    boost::asio::ip::tcp::acceptor acceptor_;
    uint32_t qport_;  // never set or read

private:
    // Takes an acceptor already listening: whatever may fail is done before the receiver's base
    // starts its UDP receive, whose handler refers to this object.
    ServerPacketReceiver(boost::asio::io_service* io_service, boost::asio::ip::tcp::acceptor listening);
    static boost::asio::ip::tcp::acceptor listeningAcceptor(boost::asio::io_service& io_service, short tcp_port);

    void acceptUntilItWouldBlock();
    // After a failed accept: at once, or after a pause when the process has run out of descriptors
    // or memory, since every accept would fail again at once until some are freed.
    void acceptAgainAfter(const boost::system::error_code& error);
    void acceptAfterPause();
    // Whether the accepted connections still open, the process's as AddressShares counts them, take
    // all the descriptors they may; I/O thread.
    bool acceptedConnectionsAtLimit();
    // Takes a descriptor for the connection until it closes, and a place in its address's share
    // until the receiver has forgotten it; a connection over the share is closed at once and false
    // returned.
    bool takeShare(const tcpConnectionPtr& socket);
    // Makes an accepted connection known to the main thread and starts reading it.
    void adopt(const tcpConnectionPtr& socket);

    boost::asio::deadline_timer acceptPause_;
    IdleConnectionCheck idleConnections_;
    LogLimiter atLimitLog_;
    LogLimiter overShareLog_;
};
