#include "tools/loadgen/RawSend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tools/loadgen/ClientGroup.h"

namespace loadgen {

namespace {

const size_t PacketSize = 1499;  // the server's largest datagram

// A UDP socket on a free loopback port, and its address.
int openReceiver(sockaddr_in& address) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot open a loopback UDP socket");
    return fd;
}

// Reads everything that reaches the sockets until told to stop; returns the datagrams read. Like
// the load generator's threads it naps instead of sleeping in epoll_wait, so the sender does not
// pay for waking it.
uint64_t drain(const std::vector<int>& sockets, const std::atomic<bool>& stopping) {
    int epoll = epoll_create1(0);
    for (size_t i = 0; i < sockets.size(); ++i) {
        epoll_event event{EPOLLIN, {}};
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, sockets[i], &event);
    }
    static const int Batch = 32;
    std::vector<char> buffers(Batch * 2048);
    iovec vectors[Batch];
    mmsghdr headers[Batch] = {};
    for (int i = 0; i < Batch; ++i) {
        vectors[i] = iovec{&buffers[static_cast<size_t>(i) * 2048], 2048};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }
    uint64_t received = 0;
    epoll_event events[256];
    while (!stopping) {
        int count = epoll_wait(epoll, events, 256, 0);
        if (count == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        for (int i = 0; i < count; ++i) {
            int got;
            while ((got = ::recvmmsg(sockets[events[i].data.u64], headers, Batch, MSG_DONTWAIT, nullptr)) > 0)
                received += static_cast<uint64_t>(got);
        }
    }
    ::close(epoll);
    return received;
}

}  // namespace

RawSendResult measureRawSendto(int recipients, double seconds) {
    std::vector<int> sockets;
    std::vector<sockaddr_in> addresses(static_cast<size_t>(recipients));
    for (sockaddr_in& address : addresses)
        sockets.push_back(openReceiver(address));
    int sender = ::socket(AF_INET, SOCK_DGRAM, 0);

    std::atomic<bool> stopping{false};
    uint64_t received = 0;
    std::thread reader([&] { received = drain(sockets, stopping); });

    std::vector<char> packet(PacketSize, 'x');
    RawSendResult result;
    uint64_t sent = 0;
    double start = steadyNow(), elapsed = 0;
    while (elapsed < seconds) {
        for (const sockaddr_in& address : addresses) {  // one packet to every recipient, as a flush does
            if (::sendto(sender, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                         sizeof address) == static_cast<ssize_t>(PacketSize))
                ++sent;
            else
                ++result.failures;
        }
        elapsed = steadyNow() - start;
    }
    // What is still in flight arrives within moments.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stopping = true;
    reader.join();
    for (int fd : sockets)
        ::close(fd);
    ::close(sender);
    result.sentPerSecond = static_cast<double>(sent) / elapsed;
    result.delivered = sent == 0 ? 0 : static_cast<double>(received) / static_cast<double>(sent);
    return result;
}

}  // namespace loadgen
