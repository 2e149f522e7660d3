#include "Server/HostResolver.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/mutex.hpp>

namespace {

typedef std::vector<boost::asio::ip::address_v4> Addresses;

void addOnce(Addresses& addresses, const boost::asio::ip::address_v4& address) {
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
        addresses.push_back(address);
}

Addresses fromNameService(const std::string& name) {
    using boost::asio::ip::tcp;
    // A resolver of its own: the blocking resolve needs no running service, and this runs off the
    // game thread without touching the server's service.
    boost::asio::io_service io;
    tcp::resolver resolver(io);
    boost::system::error_code error;
    tcp::resolver::results_type results = resolver.resolve(tcp::v4(), name, "0", error);
    Addresses addresses;
    if (error)
        return addresses;
    for (const tcp::resolver::results_type::value_type& entry : results)
        addOnce(addresses, entry.endpoint().address().to_v4());
    return addresses;
}

// The lines "address name..." of a hosts file that list `name`, in file order.
Addresses fromHostsFile(const std::string& path, const std::string& name) {
    Addresses addresses;
    std::ifstream file(path.c_str());
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string address, alias;
        fields >> address;
        boost::system::error_code error;
        boost::asio::ip::address_v4 parsed = boost::asio::ip::make_address_v4(address, error);
        if (error)
            continue;
        while (fields >> alias) {
            if (alias == name)
                addOnce(addresses, parsed);
        }
    }
    return addresses;
}

HostResolver fromEnvironment() {
    const char* path = std::getenv("VEMTRA_TEST_HOSTS_FILE");
    if (!path || *path == '\0')
        return fromNameService;
    const std::string hostsFile = path;
    return [hostsFile](const std::string& name) { return fromHostsFile(hostsFile, name); };
}

// On the heap and never freed: a look-up thread may still use them while the process ends.
boost::mutex& resolverMutex() {
    static boost::mutex* mutex = new boost::mutex();
    return *mutex;
}

HostResolver& resolverInForce() {
    static HostResolver* resolver = new HostResolver(fromEnvironment());
    return *resolver;
}

}  // namespace

Addresses resolveHostName(const std::string& name) {
    HostResolver resolver;
    {
        // A copy, so that a slow name service holds nobody else up.
        boost::mutex::scoped_lock lock(resolverMutex());
        resolver = resolverInForce();
    }
    return resolver(name);
}

void setHostResolverForTests(const HostResolver& resolver) {
    boost::mutex::scoped_lock lock(resolverMutex());
    resolverInForce() = resolver;
}
