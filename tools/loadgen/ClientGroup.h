#pragma once

// One thread of the load generator and the share of the clients it owns. It logs them in, then
// reads all their sockets at once (epoll) and sends what each one has due. Every tenth of a
// second it hands what it counted to the main thread.

#include <netinet/in.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/loadgen/LoadClient.h"

namespace loadgen {

// Seconds on the steady clock.
double steadyNow();

class ClientGroup {
public:
    // What the thread counted since the last take, and the state of its clients at its last report.
    struct Report {
        Tally tally;
        int loggedIn = 0;
        int lived = 0;  // came alive at least once
        int alive = 0;  // and heard of their own player in the last two seconds
        int gone = 0;  // could not connect, or lost the connection
    };

    ClientGroup(std::vector<std::unique_ptr<LoadClient>> clients, const sockaddr_in& server);
    ~ClientGroup();
    ClientGroup(const ClientGroup&) = delete;
    ClientGroup& operator=(const ClientGroup&) = delete;

    void start();
    void stop();
    Report take();

private:
    void run();
    void loginAll(int epoll);
    bool serveEvents(int epoll, double now);
    double stepAll(double now);
    void forget(int epoll, LoadClient& client);
    void publish();

    std::vector<std::unique_ptr<LoadClient>> clients_;
    const sockaddr_in server_;
    Outbox outbox_;
    std::unique_ptr<UdpBatch> batch_{new UdpBatch()};
    Tally tally_;  // the thread's own, moved to shared_ by publish
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    Report shared_;
    std::thread thread_;
};

}  // namespace loadgen
