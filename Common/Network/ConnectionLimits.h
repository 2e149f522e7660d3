#pragma once

#include <cstddef>
#include <cstdint>

// The bounds that keep one peer from making the server's memory or work grow without limit.
//
// The values in force are the defaults below. Tests may lower any of them, in a test process with
// setConnectionLimitsForTests before the first connection exists, or for a server they start with
// the environment variables named below, read once on first use. A variable that does not hold a
// whole number between 1 and the default is ignored: the setting can only make a limit stricter.
struct ConnectionLimits {
    // Events of one TCP connection waiting in the receive queue before reading it pauses.
    // VEMTRA_TEST_MAX_QUEUED_EVENTS
    std::size_t maxQueuedEventsPerConnection = 256;
    // Received bytes of one TCP connection held by the server (its queued and held events, each as
    // its frame's wire bytes plus a share for its objects, and its incomplete frame) before reading
    // it pauses.
    // VEMTRA_TEST_MAX_QUEUED_BYTES
    std::size_t maxQueuedBytesPerConnection = 1024 * 1024;
    // The events queued over all connections since the last drain took its share, counted as for
    // one connection: what the next drain may take. Events a drain leaves, or holds behind a
    // waiting login, leave it (they count in their address's bytes). While it is at the cap, the
    // connections that may be shed pause before their next read. Incomplete frames and reads in
    // flight do not count; links to neighbours and the coordinator count but are never paused by it.
    // VEMTRA_TEST_MAX_TOTAL_QUEUED_BYTES
    std::size_t maxQueuedBytesTotal = 64 * 1024 * 1024;
    // What one drain takes from the client connections of one source address: events, and their
    // bytes as the receiver counts them (wire bytes plus each event's share for its objects). What is
    // left waits, in order, for the next drain. Links and the server's own connections are not
    // limited by it.
    // VEMTRA_TEST_MAX_DRAIN_EVENTS_PER_ADDRESS, VEMTRA_TEST_MAX_DRAIN_BYTES_PER_ADDRESS
    std::size_t maxDrainEventsPerAddress = 1024;
    std::size_t maxDrainBytesPerAddress = 1024 * 1024;
    // The events one source address's client connections have waiting (queued or held), as the
    // receiver counts their bytes, before those connections pause.
    // VEMTRA_TEST_MAX_QUEUED_BYTES_PER_ADDRESS
    std::size_t maxQueuedBytesPerAddress = 64 * 1024 * 1024;
    // Events of one datagram source address in the ring of datagram events; its further datagrams
    // are dropped before they are parsed.
    // VEMTRA_TEST_MAX_DATAGRAM_EVENTS_PER_SOURCE
    std::size_t maxDatagramEventsPerSource = 2500;
    // Logins (First and Additional; a neighbour's is exempt) handled in one frame; the rest wait.
    // VEMTRA_TEST_MAX_LOGINS_PER_FRAME
    std::size_t maxLoginsPerFrame = 32;
    // How long after its previous login a connection's next login waits, in milliseconds.
    // VEMTRA_TEST_LOGIN_GAP_MS
    uint64_t loginGapMs = 1000;
    // Additional logins taken from one address: this many a second, in bursts of up to the burst;
    // over it they wait.
    // VEMTRA_TEST_ADDITIONAL_LOGINS_PER_SECOND, VEMTRA_TEST_ADDITIONAL_LOGIN_BURST
    std::size_t additionalLoginsPerSecond = 100;
    std::size_t additionalLoginBurst = 1000;
    // Bytes waiting to be written on one connection before it is shut down.
    // VEMTRA_TEST_MAX_UNSENT_BYTES
    std::size_t maxUnsentBytesPerConnection = 4 * 1024 * 1024;
    // Bytes waiting to be written over all connections together.
    // VEMTRA_TEST_MAX_TOTAL_UNSENT_BYTES
    std::size_t maxUnsentBytesTotal = 256 * 1024 * 1024;
    // Bytes the client and watcher connections of one source address hold unsent together: each
    // one's queue plus, while it has bytes queued, its kernel send buffer.
    // VEMTRA_TEST_MAX_UNSENT_BYTES_PER_ADDRESS
    std::size_t maxUnsentBytesPerAddress = 32 * 1024 * 1024;
    // How long a client's or watcher's connection may have bytes queued while the kernel takes
    // none of them, in milliseconds, before it is shut down.
    // VEMTRA_TEST_STALLED_SEND_MS
    uint64_t stalledSendMs = 10000;
    // How long an accepted connection may stay bound to no player, watcher or region.
    // VEMTRA_TEST_IDLE_CLOSE_MS
    uint64_t idleCloseMs = 10000;
    // Accepted connections one source address may hold open at once; a quarter of the descriptor
    // limit is the bound when that is lower.
    // VEMTRA_TEST_MAX_CONNECTIONS_PER_ADDRESS
    std::size_t maxConnectionsPerAddress = 4096;
    // Of the logins handled in one frame, those one source address may take; its others wait like
    // the logins over the frame's, so one host's crowd of logins holds no other host's back.
    // VEMTRA_TEST_MAX_LOGINS_PER_ADDRESS_PER_FRAME
    std::size_t maxLoginsPerAddressPerFrame = 8;
    // The send buffer the listening socket sets, which accepted sockets inherit (the kernel reports
    // it doubled): what the kernel keeps of a client that stops reading.
    // VEMTRA_TEST_SOCKET_SEND_BUFFER_BYTES
    std::size_t socketSendBufferBytes = 128 * 1024;
    // Players whose client is from one source address (bound to its connection, or waiting for it
    // by the address of the client they had): a First login from an address with this many is
    // refused. Players handed over or revived here are taken whatever the count.
    // VEMTRA_TEST_MAX_PLAYERS_PER_ADDRESS
    std::size_t maxPlayersPerAddress = 256;
    // Watchers of one source address that are sent the game; its further watchers are dormant
    // (bound, sent nothing) until one of these goes.
    // VEMTRA_TEST_MAX_WATCHERS_PER_ADDRESS
    std::size_t maxWatchersPerAddress = 256;
};

// The clock the idle time of connections is measured by, in milliseconds: steady, so a step of the
// wall clock neither closes connections early nor keeps them open.
uint64_t connectionClockMs();

// The limits in force; any thread.
const ConnectionLimits& connectionLimits();

// Replaces the limits in force. Only for tests, before any other thread uses them.
void setConnectionLimitsForTests(const ConnectionLimits& limits);
