/*
 * Keeps the process's one set of connection limits. They are built on first use from the header's
 * defaults, with each limit lowered by its matching test environment variable. The set is then
 * kept for the rest of the process. Readers reach it through connectionLimits, and tests may
 * overwrite it with setConnectionLimitsForTests. connectionClockMs supplies a steady millisecond
 * clock.
 */
#include "Common/Network/ConnectionLimits.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

// Lowers `value` to the environment variable's number when it holds one from 1 to `value`.
template <typename T>
void lowerFromEnvironment(const char* name, T& value) {
    const char* text = std::getenv(name);
    if (!text || *text == '\0')
        return;
    char* end = nullptr;
    // strtoull sets errno only on overflow and never clears it, so a leftover error would
    // otherwise reject a valid number.
    errno = 0;
    unsigned long long wanted = std::strtoull(text, &end, 10);
    // With a default of 256, "100" gives 100. "300", "0", "12abc" (end at 'a') and an overflowing
    // number (ERANGE) all leave 256.
    if (errno == 0 && *end == '\0' && *text != '-' && wanted >= 1 && wanted <= value)
        value = static_cast<T>(wanted);
}

// Each variable can only tighten its own field. A field whose variable is unset keeps the default
// from the header.
ConnectionLimits fromEnvironment() {
    ConnectionLimits limits;
    lowerFromEnvironment("VEMTRA_TEST_MAX_QUEUED_EVENTS", limits.maxQueuedEventsPerConnection);
    lowerFromEnvironment("VEMTRA_TEST_MAX_QUEUED_BYTES", limits.maxQueuedBytesPerConnection);
    lowerFromEnvironment("VEMTRA_TEST_MAX_TOTAL_QUEUED_BYTES", limits.maxQueuedBytesTotal);
    lowerFromEnvironment("VEMTRA_TEST_MAX_DRAIN_EVENTS_PER_ADDRESS", limits.maxDrainEventsPerAddress);
    lowerFromEnvironment("VEMTRA_TEST_MAX_DRAIN_BYTES_PER_ADDRESS", limits.maxDrainBytesPerAddress);
    lowerFromEnvironment("VEMTRA_TEST_MAX_QUEUED_BYTES_PER_ADDRESS", limits.maxQueuedBytesPerAddress);
    lowerFromEnvironment("VEMTRA_TEST_MAX_DATAGRAM_EVENTS_PER_SOURCE", limits.maxDatagramEventsPerSource);
    lowerFromEnvironment("VEMTRA_TEST_MAX_LOGINS_PER_FRAME", limits.maxLoginsPerFrame);
    lowerFromEnvironment("VEMTRA_TEST_LOGIN_GAP_MS", limits.loginGapMs);
    lowerFromEnvironment("VEMTRA_TEST_ADDITIONAL_LOGINS_PER_SECOND", limits.additionalLoginsPerSecond);
    lowerFromEnvironment("VEMTRA_TEST_ADDITIONAL_LOGIN_BURST", limits.additionalLoginBurst);
    lowerFromEnvironment("VEMTRA_TEST_MAX_UNSENT_BYTES", limits.maxUnsentBytesPerConnection);
    lowerFromEnvironment("VEMTRA_TEST_MAX_TOTAL_UNSENT_BYTES", limits.maxUnsentBytesTotal);
    lowerFromEnvironment("VEMTRA_TEST_MAX_UNSENT_BYTES_PER_ADDRESS", limits.maxUnsentBytesPerAddress);
    lowerFromEnvironment("VEMTRA_TEST_STALLED_SEND_MS", limits.stalledSendMs);
    lowerFromEnvironment("VEMTRA_TEST_IDLE_CLOSE_MS", limits.idleCloseMs);
    lowerFromEnvironment("VEMTRA_TEST_MAX_CONNECTIONS_PER_ADDRESS", limits.maxConnectionsPerAddress);
    lowerFromEnvironment("VEMTRA_TEST_MAX_LOGINS_PER_ADDRESS_PER_FRAME", limits.maxLoginsPerAddressPerFrame);
    lowerFromEnvironment("VEMTRA_TEST_SOCKET_SEND_BUFFER_BYTES", limits.socketSendBufferBytes);
    lowerFromEnvironment("VEMTRA_TEST_MAX_PLAYERS_PER_ADDRESS", limits.maxPlayersPerAddress);
    lowerFromEnvironment("VEMTRA_TEST_MAX_WATCHERS_PER_ADDRESS", limits.maxWatchersPerAddress);
    return limits;
}

// On the heap and never freed: the I/O thread may still read it while the process ends.
ConnectionLimits& limitsInForce() {
    // A function-local static is initialised once, even with concurrent first callers, so the
    // environment is read only on the first call.
    static ConnectionLimits* limits = new ConnectionLimits(fromEnvironment());
    return *limits;
}

}  // namespace

uint64_t connectionClockMs() {
    // steady_clock's epoch is unspecified, so only differences between two readings mean anything.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

const ConnectionLimits& connectionLimits() { return limitsInForce(); }

// This assigns into the existing object, so references that connectionLimits handed out earlier
// see the new values.
void setConnectionLimitsForTests(const ConnectionLimits& limits) { limitsInForce() = limits; }
