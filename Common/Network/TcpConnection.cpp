#include "Common/Network/TcpConnection.h"

#include <poll.h>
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

namespace {

// The bytes waiting to be written, per connection that has some and over all of them. Taken after
// a connection's own mutex, never before it.
struct WaitingBytes {
    std::mutex mutex;
    std::size_t total = 0;
    std::unordered_map<TcpConnection*, std::size_t> perConnection;
};

// On the heap and never freed, as the I/O thread may write while the process ends.
WaitingBytes& waitingBytes() {
    static WaitingBytes* waiting = new WaitingBytes;
    return *waiting;
}

// A peer decides when its connection goes over a limit, so the lines saying so are limited.
LogLimiter& overLimitLog = *new LogLimiter;

}  // namespace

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
    : socket_(ioService), closed_(false), unsentBytes_(0), counted_(false), mayBeShed_(false), unboundSinceMs_(0) {}

TcpConnection::~TcpConnection() {
    boost::mutex::scoped_lock lock(mutex_);
    stopCountingLocked();
}

std::size_t TcpConnection::totalUnsentBytes() {
    WaitingBytes& waiting = waitingBytes();
    std::lock_guard<std::mutex> lock(waiting.mutex);
    return waiting.total;
}

boost::shared_ptr<TcpConnection> TcpConnection::create(boost::asio::io_service& ioService) {
    return boost::shared_ptr<TcpConnection>(new TcpConnection(ioService));
}

void TcpConnection::connected() {
    boost::mutex::scoped_lock lock(mutex_);
    boost::system::error_code error;
    boost::asio::ip::tcp::endpoint peer = socket_.remote_endpoint(error);
    if (!error)
        peerAddress_ = peer;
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
    std::shared_ptr<void> released;  // let go of after the lock: its owner may take locks of its own
    boost::mutex::scoped_lock lock(mutex_);
    closed_ = true;
    stopCountingLocked();
    boost::system::error_code ignored;
    socket_.close(ignored);
    released.swap(closeHold_);
}

void TcpConnection::holdUntilClosed(std::shared_ptr<void> hold) {
    boost::mutex::scoped_lock lock(mutex_);
    if (socket_.is_open())
        closeHold_ = std::move(hold);
}

void TcpConnection::shutdown() {
    boost::mutex::scoped_lock lock(mutex_);
    shutdownLocked();
}

void TcpConnection::shutdownLocked() {
    closed_ = true;
    stopCountingLocked();
    boost::system::error_code ignored;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
}

void TcpConnection::asyncReadSome(const boost::asio::mutable_buffer& buffer, CompletionHandler handler) {
    boost::mutex::scoped_lock lock(mutex_);
    boost::shared_ptr<TcpConnection> self = shared_from_this();
    socket_.async_read_some(buffer, [self, handler](const boost::system::error_code& error, std::size_t bytes) {
        handler(error, bytes);
    });
}

void TcpConnection::write(const boost::asio::const_buffer& bytes, CompletionHandler handler) {
    // Before this connection's own lock: shedding takes the locks of others.
    makeRoomInTotal(bytes.size());
    boost::system::error_code error;
    std::size_t written = 0;
    {
        boost::mutex::scoped_lock lock(mutex_);
        if (closed_) {
            postFailure(std::move(handler), boost::asio::error::not_connected);
            return;
        }
        if (unsentBytes_ + bytes.size() > connectionLimits().maxUnsentBytesPerConnection) {
            shutDownOverLimitLocked(0);
            postFailure(std::move(handler), boost::asio::error::no_buffer_space);
            return;
        }
        // Only a write with nothing ahead of it may go at once, or it would overtake the queue.
        if (!writeQueue_.empty() || !sendAtOnceLocked(bytes, written, error)) {
            writeQueue_.push_back(PendingWrite{bytes, std::move(handler), written});
            countQueuedLocked(bytes.size() - written);
            if (writeQueue_.size() == 1)
                startWriteLocked();
            return;
        }
    }
    handler(error, written);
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
        countWrittenLocked(bytes);
        bool packetDone = front.written == front.bytes.size();
        if (!error && !packetDone) {
            startWriteLocked();
            return;
        }
        countWrittenLocked(front.bytes.size() - front.written);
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
    countWrittenLocked(unsentBytes_);
}

void TcpConnection::shutDownOverLimitLocked(std::size_t allConnectionsBytes) {
    std::string peer = peerAddress_.address().to_string();
    if (allConnectionsBytes == 0)
        overLimitLog.log(LogType::Error, "TCP connection to %s has %zu bytes unsent, shutting it down\n",
                         peer.c_str(), unsentBytes_);
    else
        overLimitLog.log(LogType::Error,
                         "TCP connection to %s has %zu bytes unsent, the most of %zu unsent on all connections, "
                         "shutting it down\n",
                         peer.c_str(), unsentBytes_, allConnectionsBytes);
    shutdownLocked();
}

void TcpConnection::makeRoomInTotal(std::size_t bytes) {
    const std::size_t cap = connectionLimits().maxUnsentBytesTotal;
    WaitingBytes& waiting = waitingBytes();
    for (;;) {
        boost::shared_ptr<TcpConnection> largest;
        std::size_t total;
        {
            std::lock_guard<std::mutex> lock(waiting.mutex);
            total = waiting.total;
            if (total + bytes <= cap)
                return;
            std::size_t most = 0;
            for (const auto& entry : waiting.perConnection) {
                if (entry.second > most && entry.first->mayBeShed()) {
                    // Gone already if its last owner is letting go of it this moment.
                    if (boost::shared_ptr<TcpConnection> alive = entry.first->weak_from_this().lock()) {
                        largest = alive;
                        most = entry.second;
                    }
                }
            }
        }
        if (!largest)
            return;  // only links that must stay: they have caps of their own
        boost::mutex::scoped_lock lock(largest->mutex_);
        if (!largest->closed_)
            largest->shutDownOverLimitLocked(total);
        else
            largest->stopCountingLocked();
    }
}

void TcpConnection::countQueuedLocked(std::size_t bytes) {
    unsentBytes_ += bytes;
    if (closed_ || bytes == 0)
        return;
    WaitingBytes& waiting = waitingBytes();
    std::lock_guard<std::mutex> lock(waiting.mutex);
    waiting.perConnection[this] += bytes;
    waiting.total += bytes;
    counted_ = true;
}

void TcpConnection::countWrittenLocked(std::size_t bytes) {
    unsentBytes_ -= bytes;
    if (!counted_ || bytes == 0)
        return;
    WaitingBytes& waiting = waitingBytes();
    std::lock_guard<std::mutex> lock(waiting.mutex);
    waiting.total -= bytes;
    auto entry = waiting.perConnection.find(this);
    entry->second -= bytes;
    if (entry->second == 0) {
        waiting.perConnection.erase(entry);
        counted_ = false;
    }
}

void TcpConnection::stopCountingLocked() {
    if (!counted_)
        return;
    WaitingBytes& waiting = waitingBytes();
    std::lock_guard<std::mutex> lock(waiting.mutex);
    auto entry = waiting.perConnection.find(this);
    waiting.total -= entry->second;
    waiting.perConnection.erase(entry);
    counted_ = false;
}

void TcpConnection::postFailure(CompletionHandler handler, const boost::system::error_code& error) {
    boost::asio::post(socket_.get_executor(), [handler, error] { handler(error, 0); });
}
