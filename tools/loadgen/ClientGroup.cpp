#include "tools/loadgen/ClientGroup.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace loadgen {

namespace {

const double PublishInterval = 0.1;
// The thread never sleeps in epoll_wait: on loopback the server's sendto would then wake it for
// its datagrams, a cost a remote client does not put on the server (a quarter of the server's time
// at 500 clients went to these wake-ups). It looks without waiting and naps between looks instead,
// which delays what it reads by up to one nap.
const double Nap = 0.0005;

// epoll's note of a socket: the client's place in the group, and whether it is its UDP socket.
uint64_t tagOf(size_t client, bool udp) { return client * 2 + (udp ? 1 : 0); }

}  // namespace

double steadyNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ClientGroup::ClientGroup(std::vector<std::unique_ptr<LoadClient>> clients, const sockaddr_in& server)
    : clients_(std::move(clients)), server_(server) {}

ClientGroup::~ClientGroup() { stop(); }

void ClientGroup::start() { thread_ = std::thread([this] { run(); }); }

void ClientGroup::stop() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

ClientGroup::Report ClientGroup::take() {
    std::lock_guard<std::mutex> lock(mutex_);
    Report taken;
    moveInto(taken.tally, shared_.tally);
    taken.loggedIn = shared_.loggedIn;
    taken.lived = shared_.lived;
    taken.alive = shared_.alive;
    taken.gone = shared_.gone;
    return taken;
}

void ClientGroup::run() {
    int epoll = epoll_create1(0);
    loginAll(epoll);
    double nextPublish = 0;
    double due = 0;
    while (!stopping_) {
        double now = steadyNow();
        if (!serveEvents(epoll, now))
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(Nap, std::max(0.0, due - now))));
        now = steadyNow();
        due = stepAll(now);
        if (now >= nextPublish) {
            publish();
            nextPublish = now + PublishInterval;
        }
    }
    publish();
    ::close(epoll);
}

void ClientGroup::loginAll(int epoll) {
    for (size_t i = 0; i < clients_.size(); ++i) {
        LoadClient& client = *clients_[i];
        if (!client.login(server_))
            continue;
        epoll_event tcp{EPOLLIN, {}}, udp{EPOLLIN, {}};
        tcp.data.u64 = tagOf(i, false);
        udp.data.u64 = tagOf(i, true);
        epoll_ctl(epoll, EPOLL_CTL_ADD, client.tcpFd(), &tcp);
        epoll_ctl(epoll, EPOLL_CTL_ADD, client.udpFd(), &udp);
    }
}

// Reads whatever has arrived; false when nothing had.
bool ClientGroup::serveEvents(int epoll, double now) {
    epoll_event events[256];
    int count = epoll_wait(epoll, events, 256, 0);
    for (int i = 0; i < count; ++i) {
        LoadClient& client = *clients_[events[i].data.u64 / 2];
        if (events[i].data.u64 % 2 == 1) {
            client.readUdp(now, batch_.get(), tally_);
        } else {
            client.readTcp(now, tally_);
            if (client.phase() == LoadClient::Phase::Gone)
                forget(epoll, client);
        }
    }
    return count > 0;
}

// Sends what each client has due; returns when the next one is due.
double ClientGroup::stepAll(double now) {
    double due = now + Nap;
    for (auto& client : clients_) {
        client->step(now, outbox_, tally_);
        due = std::min(due, client->nextDue());
    }
    return due;
}

// A lost connection stays readable: its sockets leave the wait set.
void ClientGroup::forget(int epoll, LoadClient& client) {
    epoll_ctl(epoll, EPOLL_CTL_DEL, client.tcpFd(), nullptr);
    epoll_ctl(epoll, EPOLL_CTL_DEL, client.udpFd(), nullptr);
}

void ClientGroup::publish() {
    int loggedIn = 0, lived = 0, alive = 0, gone = 0;
    for (const auto& client : clients_) {
        loggedIn += client->loggedIn();
        lived += client->hasLived();
        alive += client->phase() == LoadClient::Phase::Alive;
        gone += client->phase() == LoadClient::Phase::Gone;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    moveInto(shared_.tally, tally_);
    shared_.loggedIn = loggedIn;
    shared_.lived = lived;
    shared_.alive = alive;
    shared_.gone = gone;
}

}  // namespace loadgen
