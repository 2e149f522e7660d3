#include "Common/Network/TcpConnection.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "Common/Debug/Debug.h"
#include "Common/Debug/LogLimiter.h"
#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/UnsentBudget.h"

namespace {

// A peer decides when its connection goes over a limit, so the lines saying so are limited, each
// limit's on their own: one limit's flood of lines hides no other's.
LogLimiter& overLimitLog = *new LogLimiter;
LogLimiter& stalledLog = *new LogLimiter;

// The one group of the budget over all connections.
const uint32_t kAllConnections = 0;

uint32_t groupOf(const boost::asio::ip::address& address) { return address.is_v4() ? address.to_v4().to_uint() : 0; }

// Sets a connection's share in a budget, sparing the budget's lock when it has none and gets none.
void setShare(UnsentBudget& budget, TcpConnection* connection, uint32_t group, std::size_t bytes, bool& counted) {
    if (bytes == 0 && !counted)
        return;
    budget.set(connection, group, bytes);
    counted = bytes != 0;
}

// Whether bytes waiting since `lastTakenMs` have waited for `limitMs` by `nowMs`.
bool stalledFor(uint64_t lastTakenMs, uint64_t nowMs, uint64_t limitMs) {
    return nowMs >= lastTakenMs && nowMs - lastTakenMs >= limitMs;
}

}  // namespace

struct TcpConnection::GroupCap {
    const char* where;  // the group, as the line names it
    LogLimiter& log;
};

// Each with a limiter of its own, never freed: a write may shed while the process ends.
const TcpConnection::GroupCap TcpConnection::kOnAllConnections{"on all connections", *new LogLimiter};
const TcpConnection::GroupCap TcpConnection::kFromItsAddress{"from its address", *new LogLimiter};

namespace {

boost::system::error_code lastError() { return boost::system::error_code(errno, boost::system::system_category()); }

// One non-blocking connect() of the descriptor: in_progress while the handshake runs.
boost::system::error_code connectDescriptor(int fd, const boost::asio::ip::tcp::endpoint& peer) {
    if (::connect(fd, peer.data(), static_cast<socklen_t>(peer.size())) == 0)
        return boost::system::error_code();
    // An interrupted connect goes on in the background, as one in progress does.
    if (errno == EINPROGRESS || errno == EINTR)
        return boost::asio::error::in_progress;
    return lastError();
}

// Waits at most timeoutMs for a connect in progress to end; its outcome, or timed_out.
boost::system::error_code waitForConnect(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return boost::asio::error::timed_out;
    int soError = 0;
    socklen_t length = sizeof soError;
    if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
        return lastError();
    return boost::system::error_code(soError, boost::system::system_category());
}

}  // namespace

TcpConnection::TcpConnection(boost::asio::io_service& ioService)
    : socket_(ioService),
      closed_(false),
      unsentBytes_(0),
      addressGroup_(0),
      inTotal_(false),
      inAddressBudget_(false),
      sendBufferRead_(false),
      sendBuffer_(0),
      lastInKernel_(-1),
      lastTakenMs_(0),
      mayBeShed_(false),
      unboundSinceMs_(0) {}

TcpConnection::~TcpConnection() {
    boost::mutex::scoped_lock lock(mutex_);
    closed_ = true;
    recountLocked();
}

std::size_t TcpConnection::totalUnsentBytes() { return UnsentBudget::overAllConnections().heldBy(kAllConnections); }

std::size_t TcpConnection::unsentBytesOfAddress(const boost::asio::ip::address& address) {
    return UnsentBudget::perAddress().heldBy(groupOf(address));
}

boost::shared_ptr<TcpConnection> TcpConnection::create(boost::asio::io_service& ioService) {
    return boost::shared_ptr<TcpConnection>(new TcpConnection(ioService));
}

void TcpConnection::connected() {
    boost::mutex::scoped_lock lock(mutex_);
    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint peer = socket_.remote_endpoint(error);
    if (!error) {
        peerAddress_ = peer;
        addressGroup_ = groupOf(peer.address());
    }
}

void TcpConnection::connectWithin(const boost::asio::ip::tcp::endpoint& peer, int timeoutMs) {
    socket_.open(peer.protocol());
    // The library's own connect waits for the operating system's time-out (minutes for a host that
    // drops the attempt) whatever the socket's non-blocking flag says, so the descriptor is
    // connected directly, without blocking, and the wait is a poll with our own limit.
    socket_.native_non_blocking(true);
    boost::system::error_code error = connectDescriptor(socket_.native_handle(), peer);
    if (error == boost::asio::error::in_progress)
        error = waitForConnect(socket_.native_handle(), timeoutMs);
    if (error) {
        boost::system::error_code ignored;
        socket_.close(ignored);
        throw boost::system::system_error(error, "connect");
    }
    socket_.native_non_blocking(false);
    connected();
}

void TcpConnection::asyncConnect(const boost::asio::ip::tcp::endpoint& peer,
                                 std::function<void(const boost::system::error_code&)> handler) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::shared_ptr<TcpConnection> self = shared_from_this();
    // The library opens the socket first; a failure to open reaches the handler like any other.
    socket_.async_connect(peer, [self, handler](const boost::system::error_code& error) { handler(error); });
}

boost::asio::ip::tcp::endpoint TcpConnection::peerAddress() const {
    boost::mutex::scoped_lock lock(mutex_);
    return peerAddress_;
}

bool TcpConnection::is_open() const { return !closed_; }

namespace {

// A poll for these events reads nothing, so it sees the peer's close or reset even behind bytes
// the peer sent before and nobody has read yet. POLLHUP and POLLERR are reported unasked.
const short kPeerGoneEvents = POLLRDHUP;

bool peerGone(short revents) { return (revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0; }

// poll() without waiting, asked again when a signal interrupts it; false when it fails.
bool pollNow(std::vector<pollfd>& asked) {
    int ready;
    do {
        ready = ::poll(asked.data(), asked.size(), 0);
    } while (ready < 0 && errno == EINTR);
    return ready >= 0;
}

}  // namespace

int TcpConnection::descriptorToAsk() {
    boost::mutex::scoped_lock lock(mutex_);
    return closed_ || !socket_.is_open() ? -1 : socket_.native_handle();  // never connected: no peer
}

bool TcpConnection::peerHasClosed() {
    boost::mutex::scoped_lock lock(mutex_);
    if (closed_)
        return true;
    if (!socket_.is_open())  // never connected: there is no peer to ask
        return false;
    pollfd state{socket_.native_handle(), kPeerGoneEvents, 0};
    return ::poll(&state, 1, 0) > 0 && peerGone(state.revents);
}

// Each descriptor is taken under its connection's lock, but polled after it: a connection closed
// meanwhile may have its number reused by another socket, whose answer then means nothing. So
// whether the connection is still open is asked after the poll; a closed one counts as closed
// whatever the poll said.
void TcpConnection::collectClosed(const std::vector<tcpConnectionPtr>& connections,
                                  std::vector<tcpConnectionPtr>& closed) {
    std::vector<pollfd> asked;
    asked.reserve(connections.size());
    for (const tcpConnectionPtr& connection : connections)
        asked.push_back(pollfd{connection->descriptorToAsk(), kPeerGoneEvents, 0});  // -1 is skipped
    const bool polled = pollNow(asked);
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (!connections[i]->is_open() || (polled && peerGone(asked[i].revents)))
            closed.push_back(connections[i]);
}

void TcpConnection::close() {
    // Let go of after the lock: their owners may take locks of their own.
    std::vector<std::shared_ptr<void>> released;
    boost::mutex::scoped_lock lock(mutex_);
    closed_ = true;
    recountLocked();
    boost::system::error_code ignored;
    socket_.close(ignored);
    released.swap(closeHolds_);
}

void TcpConnection::holdUntilClosed(std::shared_ptr<void> hold) {
    boost::mutex::scoped_lock lock(mutex_);
    if (socket_.is_open())
        closeHolds_.push_back(std::move(hold));
}

void TcpConnection::holdPlace(std::shared_ptr<void> place) {
    boost::mutex::scoped_lock lock(mutex_);
    place_ = std::move(place);
}

void TcpConnection::letGoOfPlace() {
    std::shared_ptr<void> released;  // let go of outside the lock
    boost::mutex::scoped_lock lock(mutex_);
    released.swap(place_);
}

void TcpConnection::shutdown() {
    boost::mutex::scoped_lock lock(mutex_);
    shutdownLocked();
}

void TcpConnection::shutdownLocked() {
    closed_ = true;
    recountLocked();
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void TcpConnection::shutdownDiscardingUnsent() {
    boost::mutex::scoped_lock lock(mutex_);
    shutdownDiscardingLocked();
}

void TcpConnection::shutdownDiscardingLocked() {
    discardUnsentOnCloseLocked();
    shutdownLocked();
}

void TcpConnection::closeDiscardingUnsent() {
    {
        boost::mutex::scoped_lock lock(mutex_);
        discardUnsentOnCloseLocked();
    }
    close();
}

// With a linger time of 0 the descriptor's close resets the connection and frees what the kernel
// holds for it, whether the peer ever reads again or not.
void TcpConnection::discardUnsentOnCloseLocked() {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::linger(true, 0), ignored);
}

void TcpConnection::setMayBeShed(bool mayBeShed) {
    std::shared_ptr<void> released;  // let go of outside the lock
    boost::mutex::scoped_lock lock(mutex_);
    mayBeShed_ = mayBeShed;
    if (!mayBeShed)
        released.swap(place_);  // a link counts in no address's share
    recountLocked();
}

void TcpConnection::asyncReadSome(const boost::asio::mutable_buffer& buffer, CompletionHandler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::shared_ptr<TcpConnection> self = shared_from_this();
    socket_.async_read_some(buffer, [self, handler](const boost::system::error_code& error, std::size_t bytes) {
        handler(error, bytes);
    });
}

void TcpConnection::write(const boost::asio::const_buffer& bytes, CompletionHandler handler) {
    const ConnectionLimits& limits = connectionLimits();
    // Before this connection's own lock: shedding takes the locks of others.
    makeRoom(UnsentBudget::overAllConnections(), kAllConnections, limits.maxUnsentBytesTotal, bytes.size(),
             kOnAllConnections);
    bool countsForItsAddress = false;
    uint32_t group = 0;
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (closed_) {
            postFailure(std::move(handler), boost::asio::error::not_connected);
            return;
        }
        if (unsentBytes_ + bytes.size() > limits.maxUnsentBytesPerConnection) {
            shutDownOverLimitLocked(nullptr, 0);
            postFailure(std::move(handler), boost::asio::error::no_buffer_space);
            return;
        }
        // Only a write with nothing ahead of it may go at once, or it would overtake the queue.
        boost::system::error_code error;
        std::size_t written = 0;
        if (writeQueue_.empty() && sendAtOnceLocked(bytes, written, error)) {
            lock.unlock();
            handler(error, written);
            return;
        }
        writeQueue_.push_back(PendingWrite{bytes, std::move(handler), written});
        addQueuedLocked(bytes.size() - written);
        if (writeQueue_.size() == 1)
            startWriteLocked();
        countsForItsAddress = inAddressBudget_;
        group = addressGroup_;
    }
    // Only bytes left waiting add to what an address holds, so only such a write may pass its cap;
    // the one that does may be this connection's own.
    if (countsForItsAddress)
        makeRoom(UnsentBudget::perAddress(), group, limits.maxUnsentBytesPerAddress, 0, kFromItsAddress);
}

// One non-blocking send of the whole write, on the calling thread. True when the write is over: all
// its bytes went, or the send failed the way an asynchronous write would report (the error is then
// set). False when the kernel's buffer is full: `written` bytes, perhaps none, went and the rest
// must wait.
bool TcpConnection::sendAtOnceLocked(const boost::asio::const_buffer& bytes, std::size_t& written,
                                     boost::system::error_code& error) {
    ssize_t sent;
    do {
        sent = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) {
        written = static_cast<std::size_t>(sent);
        return written == bytes.size();
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return false;
    error = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return true;
}

std::size_t TcpConnection::unsentBytes() const {
    boost::mutex::scoped_lock lock(mutex_);
    return unsentBytes_;
}

void TcpConnection::startWriteLocked() {
    const PendingWrite& front = writeQueue_.front();
    boost::shared_ptr<TcpConnection> self = shared_from_this();
    socket_.async_write_some(front.bytes + front.written,
                             [self](const boost::system::error_code& error, std::size_t bytes) {
                                 self->handleWrite(error, bytes);
                             });
}

// Runs on the I/O thread after each partial write of the front packet. The handlers of finished
// writes run after the lock is released, so they may queue again.
void TcpConnection::handleWrite(const boost::system::error_code& error, std::size_t bytes) {
    std::deque<FinishedWrite> finished;
    {
        boost::mutex::scoped_lock lock(mutex_);
        PendingWrite& front = writeQueue_.front();
        front.written += bytes;
        if (bytes > 0)
            lastTakenMs_ = connectionClockMs();
        bool packetDone = front.written == front.bytes.size();
        if (!error && !packetDone) {
            removeWrittenLocked(bytes);
            startWriteLocked();
            return;
        }
        // What is left of a packet that failed no longer waits either.
        removeWrittenLocked(bytes + front.bytes.size() - front.written);
        finished.push_back(FinishedWrite{std::move(front.handler), error, front.written});
        writeQueue_.pop_front();
        if (error)
            failQueuedLocked(error, finished);
        else if (closed_)
            failQueuedLocked(boost::asio::error::operation_aborted, finished);
        else if (!writeQueue_.empty())
            startWriteLocked();
    }
    for (FinishedWrite& done : finished)
        done.handler(done.error, done.written);
}

void TcpConnection::failQueuedLocked(const boost::system::error_code& error, std::deque<FinishedWrite>& finished) {
    for (PendingWrite& pending : writeQueue_)
        finished.push_back(FinishedWrite{std::move(pending.handler), error, 0});
    writeQueue_.clear();
    removeWrittenLocked(unsentBytes_);
}

void TcpConnection::shutDownOverLimitLocked(const GroupCap* cap, std::size_t groupBytes) {
    std::string peer = peerAddress_.address().to_string();
    if (!cap)
        overLimitLog.log(LogType::Error, "TCP connection to %s has %zu bytes unsent, shutting it down\n",
                         peer.c_str(), unsentBytes_);
    else
        cap->log.log(LogType::Error,
                     "TCP connection to %s has %zu bytes unsent, the most of %zu unsent %s, shutting it down\n",
                     peer.c_str(), unsentBytes_, groupBytes, cap->where);
    shutdownDiscardingLocked();
}

void TcpConnection::makeRoom(UnsentBudget& budget, uint32_t group, std::size_t limit, std::size_t adding,
                             const GroupCap& cap) {
    for (;;) {
        std::size_t held = 0;
        tcpConnectionPtr largest = budget.largestOver(group, limit, adding, held);
        if (!largest)
            return;  // they fit, or only links are left: they have caps of their own
        boost::mutex::scoped_lock lock(largest->mutex_);
        if (!largest->closed_)
            largest->shutDownOverLimitLocked(&cap, held);
        // Closed meanwhile, its share already gone: the next look finds the group without it.
    }
}

std::size_t TcpConnection::shutDownStalled(uint64_t nowMs, std::vector<tcpConnectionPtr>& scratch) {
    const uint64_t limit = connectionLimits().stalledSendMs;
    scratch.clear();
    // The per-address budget holds exactly the client and watcher connections with bytes queued.
    UnsentBudget::perAddress().collect(scratch);
    std::size_t shut = 0;
    for (const tcpConnectionPtr& connection : scratch)
        shut += connection->shutDownIfStalled(nowMs, limit);
    scratch.clear();  // without a lock held: a connection whose last owner this was ends here
    return shut;
}

// The kernel takes bytes from the queue only once a good part of its own buffer is free, which an
// autotuned buffer of a few MiB may need longer than the limit for, from a peer that does read. So
// what the kernel still holds for the peer is looked at too: when it changed since the last look,
// the peer has read (or the kernel has taken more), and the connection is not stalled.
bool TcpConnection::shutDownIfStalled(uint64_t nowMs, uint64_t limitMs) {
    boost::mutex::scoped_lock lock(mutex_);
    if (closed_ || unsentBytes_ == 0)
        return false;
    int inKernel = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &inKernel) == 0 && inKernel != lastInKernel_) {
        const bool firstLook = lastInKernel_ < 0;
        lastInKernel_ = inKernel;
        if (!firstLook)
            lastTakenMs_ = nowMs;
        return false;
    }
    if (!stalledFor(lastTakenMs_, nowMs, limitMs))
        return false;
    stalledLog.log(LogType::Error,
                   "TCP connection to %s has had %zu bytes unsent for %llu ms, none taken, shutting it down\n",
                   peerAddress_.address().to_string().c_str(), unsentBytes_,
                   static_cast<unsigned long long>(nowMs - lastTakenMs_));
    shutdownDiscardingLocked();
    return true;
}

void TcpConnection::addQueuedLocked(std::size_t bytes) {
    if (unsentBytes_ == 0) {  // the wait starts now
        lastTakenMs_ = connectionClockMs();
        lastInKernel_ = -1;
    }
    unsentBytes_ += bytes;
    recountLocked();
}

void TcpConnection::removeWrittenLocked(std::size_t bytes) {
    unsentBytes_ -= bytes;
    recountLocked();
}

// The queue counts in the total while the connection is open. In its address's budget it counts
// only while bytes wait, and then with the kernel's send buffer, which is full while they do.
void TcpConnection::recountLocked() {
    const std::size_t queued = closed_ ? 0 : unsentBytes_;
    setShare(UnsentBudget::overAllConnections(), this, kAllConnections, queued, inTotal_);
    const std::size_t held = queued > 0 && mayBeShed_ ? queued + sendBufferLocked() : 0;
    setShare(UnsentBudget::perAddress(), this, addressGroup_, held, inAddressBudget_);
}

// Read once, the first time bytes wait: the kernel reports twice the size set, as it counts its own
// bookkeeping in it, and that is what it holds for the connection while its buffer is full.
std::size_t TcpConnection::sendBufferLocked() {
    if (!sendBufferRead_) {
        boost::asio::socket_base::send_buffer_size size;
        boost::system::error_code error;
        socket_.get_option(size, error);
        if (!error && size.value() > 0)
            sendBuffer_ = static_cast<std::size_t>(size.value());
        sendBufferRead_ = true;
    }
    return sendBuffer_;
}

void TcpConnection::postFailure(CompletionHandler handler, const boost::system::error_code& error) {
    boost::asio::post(socket_.get_executor(), [handler, error] { handler(error, 0); });
}
