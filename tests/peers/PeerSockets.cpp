/*
 * Wraps POSIX IPv4 sockets for the test peers: TcpLink connects, sends whole buffers and gathers
 * received bytes, TcpListener accepts links, SilentListener holds a port whose accept queue is
 * full, and UdpLink sends and receives datagrams. Free helpers resolve numeric addresses, bind and
 * wait with a timeout; readable is the one wait that receiveSome, accept and receive share.
 * connectMany opens many links at once through nonblocking connects and hands each over as a
 * blocking TcpLink.
 */
#include "peers/PeerSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace peers {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

namespace {

sockaddr_in addressOf(const std::string& host, int port) {
    sockaddr_in address = loopback(port);
    // Only dotted numeric IPv4 text is accepted; no name lookup takes place.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::invalid_argument("not a numeric IPv4 address: " + host);
    return address;
}

int boundPort(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // After binding port 0 the kernel has picked a free port, and this reports which one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A socket of the type bound to host:port (a numeric loopback address); throws when the port is
// taken.
int boundSocket(int type, int port, const std::string& host = "127.0.0.1") {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Address reuse only for TCP: on UDP it would let two sockets share a port.
    int on = 1;
    if (type == SOCK_STREAM)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = addressOf(host, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + host + ":" + std::to_string(port));
    }
    return fd;
}

}  // namespace

bool bindToAddress(int fd, const std::string& from) {
    sockaddr_in own{};
    own.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &own.sin_addr) != 1)
        return false;
    int type = 0, on = 1;
    socklen_t length = sizeof type;
    // For stream sockets IP_BIND_ADDRESS_NO_PORT defers the choice of local port until connect, so
    // many connections from one source address need not each reserve a port at bind time; own
    // keeps port 0 either way.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM)
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    return bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0;
}

std::string spreadAddress(const std::string& first, size_t index, size_t perAddress) {
    in_addr address{};
    if (inet_pton(AF_INET, first.c_str(), &address) != 1 || perAddress == 0)
        throw std::invalid_argument("not a numeric IPv4 address: " + first);
    const uint32_t base = ntohl(address.s_addr);
    const uint64_t spread = static_cast<uint64_t>(base) + index / perAddress;
    if (spread >> 24 != base >> 24)
        throw std::invalid_argument("too many clients to spread from " + first);
    address.s_addr = htonl(static_cast<uint32_t>(spread));
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &address, text, sizeof text);
}

bool readable(int fd, double timeoutSeconds) {
    pollfd p{fd, POLLIN, 0};
    // Positive timeouts round up by a millisecond, so 0.0005 s becomes 1 ms rather than a poll
    // that returns at once; zero or less polls without waiting.
    int milliseconds = timeoutSeconds <= 0 ? 0 : static_cast<int>(timeoutSeconds * 1000) + 1;
    return poll(&p, 1, milliseconds) > 0;
}

uint64_t wallClockMs() {
    // Wall-clock milliseconds since the epoch, unlike the steady clock the deadlines use.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

TcpLink::TcpLink(int fd) : fd_(fd) {
    int on = 1;
    // Small frames go out at once instead of waiting to be coalesced with later bytes.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

TcpLink::~TcpLink() { ::close(fd_); }

std::unique_ptr<TcpLink> TcpLink::connect(const std::string& host, int port, double timeoutSeconds,
                                          const std::string& from) {
    sockaddr_in address = addressOf(host, port);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // The do-while makes at least one attempt even with a zero timeout; a failed connect is
    // retried every 20 ms until the deadline, then null is returned.
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!from.empty() && !bindToAddress(fd, from)) {
            ::close(fd);
            throw std::runtime_error("cannot bind " + from);
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return std::unique_ptr<TcpLink>(new TcpLink(fd));
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

namespace {

// A socket from `from` whose connect to 127.0.0.1:port has started and goes on without the caller.
int startConnect(int port, const std::string& from, int sendBuffer) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    if (sendBuffer != 0)
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (!from.empty() && !bindToAddress(fd, from)) {
        ::close(fd);
        throw std::runtime_error("cannot bind " + from);
    }
    sockaddr_in address = loopback(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
}

}  // namespace

std::vector<std::unique_ptr<TcpLink>> connectMany(int port, size_t count, double timeoutSeconds,
                                                  const std::string& from, int sendBuffer, size_t perAddress) {
    const size_t kInFlight = 64;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::vector<std::unique_ptr<TcpLink>> open;
    if (perAddress != 0) {  // one address's connections after the other's
        // The loop stops once a batch fell short, because open.size() then lags behind first; each
        // batch gets only the time still left.
        for (size_t first = 0; first < count && open.size() == first; first += perAddress) {
            const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
            for (auto& link : connectMany(port, std::min(perAddress, count - first), left,
                                          spreadAddress(from, first, perAddress), sendBuffer))
                open.push_back(std::move(link));
        }
        return open;
    }
    std::vector<pollfd> connecting;
    // Up to 64 connects are in flight at once; a failed one frees room, so the refill below starts
    // another while time remains.
    while (open.size() < count && std::chrono::steady_clock::now() < deadline) {
        while (connecting.size() < kInFlight && open.size() + connecting.size() < count)
            connecting.push_back(pollfd{startConnect(port, from, sendBuffer), POLLOUT, 0});
        if (poll(connecting.data(), connecting.size(), 10) <= 0)
            continue;
        std::vector<pollfd> still;
        for (pollfd& p : connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            if (p.revents == 0) {
                still.push_back(p);
            } else if (getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
                // Back to blocking mode so the link's send and receive behave as for links from
                // TcpLink::connect.
                fcntl(p.fd, F_SETFL, fcntl(p.fd, F_GETFL) & ~O_NONBLOCK);
                open.emplace_back(new TcpLink(p.fd));
            } else {
                ::close(p.fd);  // started again on the next round
            }
        }
        connecting.swap(still);
    }
    // Connects still pending at the deadline are abandoned and closed.
    for (const pollfd& p : connecting)
        ::close(p.fd);
    return open;
}

void TcpLink::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; a partial
        // send loops for the rest, an interrupted one is repeated, and 0 or an error throws.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("TCP send failed");
        sent += static_cast<size_t>(n);
    }
}

bool TcpLink::receiveSome(double timeoutSeconds) {
    // False means nothing arrived in time or the stream has ended; once closed_ is set every later
    // call returns false at once.
    if (closed_ || !readable(fd_, timeoutSeconds))
        return false;
    // One recv takes at most 64 KiB; the bytes are appended to buffer_.
    char data[65536];
    ssize_t n = recv(fd_, data, sizeof data, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    buffer_.append(data, static_cast<size_t>(n));
    return true;
}

void TcpLink::close() {
    ::shutdown(fd_, SHUT_RDWR);
    closed_ = true;
}

int TcpLink::localPort() const { return boundPort(fd_); }

// port_ is read after bind, so asking for port 0 yields the port the kernel chose.
TcpListener::TcpListener(int port) : fd_(boundSocket(SOCK_STREAM, port)), port_(boundPort(fd_)) {
    listen(fd_, 16);
}

TcpListener::~TcpListener() { ::close(fd_); }

std::unique_ptr<TcpLink> TcpListener::accept(double timeoutSeconds) {
    if (!readable(fd_, timeoutSeconds))
        return nullptr;
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : std::unique_ptr<TcpLink>(new TcpLink(fd));
}

SilentListener::SilentListener(int port) : fd_(boundSocket(SOCK_STREAM, port)), port_(boundPort(fd_)) {
    // With backlog 0, filler sockets connect one by one until one stays pending for 200 ms, which
    // shows the queue is full; the fillers stay open for the listener's life.
    listen(fd_, 0);
    // Connections of its own until one is left waiting: the queue is full from then on.
    sockaddr_in address = loopback(port_);
    for (int i = 0; i < 8; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers_.push_back(fd);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 200) == 0)
            return;
    }
    // All eight connects completed, so this system queues beyond the backlog; everything is closed
    // before throwing.
    for (int fd : fillers_)
        ::close(fd);
    ::close(fd_);
    throw std::runtime_error("a full accept queue does not drop connection attempts here");
}

SilentListener::~SilentListener() {
    // The waiting connections go first: their retried SYNs would reach whoever listens next.
    for (int fd : fillers_)
        ::close(fd);
    ::close(fd_);
}

// Binds to host, while sendTo always addresses loopback.
UdpLink::UdpLink(int port, const std::string& host) : fd_(boundSocket(SOCK_DGRAM, port, host)), port_(boundPort(fd_)) {}

UdpLink::~UdpLink() { ::close(fd_); }

void UdpLink::sendTo(int port, const std::string& datagram) {
    sockaddr_in address = loopback(port);
    if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        throw std::runtime_error("UDP send failed");
}

bool UdpLink::receive(std::string& datagram, double timeoutSeconds) {
    if (!readable(fd_, timeoutSeconds))
        return false;
    // 65536 bytes hold any UDP datagram, so none is cut short.
    char data[65536];
    ssize_t n = recv(fd_, data, sizeof data, 0);
    if (n < 0)
        return false;
    datagram.assign(data, static_cast<size_t>(n));
    return true;
}

}  // namespace peers
