#include "Server/NameLookup.h"

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "Server/HostResolver.h"

// What the game thread shares with one look-up thread. The thread holds it by a shared pointer of
// its own: the region may have forgotten it (or the process be ending) when the answer comes.
struct NameLookup::Pending {
    boost::mutex mutex;
    bool done = false;
    std::vector<boost::asio::ip::address_v4> addresses;
};

bool NameLookup::start(const std::string& name) {
    if (pending_)
        return false;
    boost::shared_ptr<Pending> pending(new Pending);
    boost::thread([pending, name] {
        std::vector<boost::asio::ip::address_v4> addresses = resolveHostName(name);
        boost::mutex::scoped_lock lock(pending->mutex);
        pending->addresses.swap(addresses);
        pending->done = true;
    }).detach();
    pending_ = pending;
    return true;
}

bool NameLookup::startForLogin(const std::string& name, uint64_t nowMs) {
    if (startedForLogin_ && nowMs - lastStartForLoginMs_ < LOGIN_INTERVAL_MS)
        return false;
    if (!start(name))
        return false;
    startedForLogin_ = true;
    lastStartForLoginMs_ = nowMs;
    return true;
}

bool NameLookup::takeAnswer(std::vector<boost::asio::ip::address_v4>* answer) {
    if (!pending_)
        return false;
    {
        boost::mutex::scoped_lock lock(pending_->mutex);
        if (!pending_->done)
            return false;
        answer->swap(pending_->addresses);
    }
    pending_.reset();
    return true;
}
