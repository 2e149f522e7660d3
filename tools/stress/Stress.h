#pragma once

// The two loads of the stress program, each against one region server on 127.0.0.1. Both print
// what they did and return the program's exit status: 0 when the server answered as it should
// afterwards, 1 otherwise.

#include <ostream>

namespace tools {

struct FloodSettings {
    int port = 21042;
    int events = 20000;        // ClientUpdates in the flood
    int perDatagram = 40;      // ClientUpdates in one datagram
    double rate = 300000;      // events a second; 0 = as fast as the socket takes them
    int hostileEvery = 10;     // one hostile datagram after this many good ones; 0 = none
    double pause = 0;          // seconds between the player coming alive and the flood
};

// Logs in one player, waits until the coordinator has brought it to life and `pause` seconds more,
// then sends `events`
// ClientUpdates from the player's own address; the last of each datagram carries the datagram's
// number as its latency serial. Between them go
// hostile datagrams from another socket (too short for a qport, a cut frame, an ObjectUpdate from a
// stranger, a login by datagram), each kind of which the server logs. Succeeds when the server then
// reports the newest serial back in the player's own ObjectUpdate and still answers a Ping.
int runFlood(const FloodSettings& settings, std::ostream& out);

struct ChurnSettings {
    int port = 21042;
    int cycles = 1000;
    int parallel = 16;         // connections in flight at once
};

// `cycles` times: connect, log in and disconnect, as a player or as a watcher, at different points
// of the login (at once, after the Welcome and a datagram, after the players' ObjectInfos and a short
// wait), while one resident player stays logged in. Succeeds when every connection was made, every
// player that waited for it got its Welcome and every watcher that waited for them got the
// ObjectInfo of the resident player.
int runChurn(const ChurnSettings& settings, std::ostream& out);

}  // namespace tools
