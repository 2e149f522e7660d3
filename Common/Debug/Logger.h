#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include <boost/asio/ip/address.hpp>

// The slot of a traffic counter: CS counts the client sender's traffic and everything received,
// SS the server sender's.
enum NetworkIndexes {
    CS_TCP_SENT = 0,
    CS_TCP_RCVD = 1,
    CS_UDP_SENT = 2,
    CS_UDP_RCVD = 3,
    SS_TCP_SENT = 4,
    SS_TCP_RCVD = 5,
    SS_UDP_SENT = 6,
    SS_UDP_RCVD = 7,
    NUMBER_OF_MSG = 8
};

// The transport of a sent packet; with the sender it picks the counter slot.
enum TransportType { TCP = 0, UDP = 1 };

// The game-state figures of one measurement row, read on the main thread.
struct GameCounts {
    unsigned players = 0;
    unsigned watchers = 0;
    unsigned projectiles = 0;
    unsigned replicas = 0;
};

// The process-wide collector of measurements: traffic counters (added to from the I/O thread and the
// main thread), their per-second rates, the frame rate, drop and take-over counts, and the ping ring.
// Once a second it appends one row to the measurement CSV.
class Logger {
public:
    static Logger* getInstance();

    void add_packages(uint64_t n, NetworkIndexes i) { packages[i] += n; }
    void add_bandwidth(uint64_t n, NetworkIndexes i) { bandwidth[i] += n; }
    void add_messages(uint64_t n, NetworkIndexes i) { messages[i] += n; }
    void packageDropped() { ++droppedPackages; }
    void gotControlOverProjectile() { ++gotControlOverProjectiles; }
    void gotControlOverPlayer() { ++gotControlOverPlayers; }
    void i_got_myown_show_now() {}

    uint32_t getPingSerialNum();
    // Notes a Ping sent to `to` now, in the slot of its serial (the serial modulo the ring's size),
    // overwriting the Ping that slot held.
    void sending_latency_serial(uint32_t serial, const boost::asio::ip::address& to);
    // A Pong from `from`: the round trip is measured only when it answers the Ping its serial's
    // slot holds, sent to that address and not answered yet; any other Pong has no effect. One slot
    // is looked at, so a flood of forged Pongs costs no more than one each.
    void received_latency_serial(uint32_t serial, const boost::asio::ip::address& from);

    // Counts a frame and recomputes the rates once more than a second has passed.
    void frameDone(float dt);
    void calcPrS();
    // Appends one row with the current game figures (players, watchers, projectiles, replicas).
    void writeMeasurementToFile();
    // Appends one row with the given game figures (after the header line, the first time) to the
    // open file.
    void writeRow(const GameCounts& counts);

    void setFileToWriteTo(const std::string& filename);
    // Closes the file, if one is open, under the file lock: safe while the main thread writes a row.
    void cleanup();

    // The header line of the measurement CSV.
    static std::string headerLine();
    // One row of 42 fields from the current rates and counters, resetting the per-row counters.
    std::string formatRow(const GameCounts& counts, int16_t cpu, unsigned long memory);

    float packagesPrS[NUMBER_OF_MSG] = {};
    float messagesPrS[NUMBER_OF_MSG] = {};
    float bandwidthPrS[NUMBER_OF_MSG] = {};
    std::string filename;
    uint32_t linesWritten = 0;
    std::atomic<uint64_t> packages[NUMBER_OF_MSG] = {};
    std::atomic<uint64_t> messages[NUMBER_OF_MSG] = {};
    std::atomic<uint64_t> bandwidth[NUMBER_OF_MSG] = {};
    uint64_t oldTime;
    uint64_t oldPackages[NUMBER_OF_MSG] = {};
    uint64_t oldMessages[NUMBER_OF_MSG] = {};
    uint64_t oldBandwidth[NUMBER_OF_MSG] = {};
    uint64_t lastShotTime = 0;
    std::atomic<uint64_t> lastLatency{0};
    std::atomic<uint64_t> droppedPackages{0};
    uint32_t numberOfFramesSinceLast = 0;
    float fps = -1.0f;
    uint32_t numRespawns = 0;
    float timeSinceServerConnect = 0;
    float timeSinceServerChange = 0;
    FILE* pFile = nullptr;

    enum { latency_ring_size = 300 };
    uint32_t latencySerialNum[latency_ring_size] = {};
    uint64_t latencyTimeStamp[latency_ring_size] = {};
    uint32_t latencyLastInsertId = 0;
    std::size_t latencyAddress[latency_ring_size] = {};  // sourceKey of where each slot's Ping went
    bool latencyAwaited[latency_ring_size] = {};          // its Pong has not come yet
    uint32_t ping_serial_counter = 0;
    std::atomic<uint64_t> gotControlOverProjectiles{0};
    std::atomic<uint64_t> gotControlOverPlayers{0};

private:
    Logger();

    std::mutex fileMutex;     // the file: rows on the main thread, the close at the time limit on the I/O thread
    std::mutex latencyMutex;  // the ping ring: stored on the main thread, looked up on the I/O thread
};
