#include "Server/RegionHandler.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/AbstractPacketReceiver.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Server/HostResolver.h"

// The region configuration file:
//
//   2x1x1                                                      grid extent along x, y and z
//   (-1000,-1000,-1000) (1000,1000,1000)                       world box, read and not used
//   0 127.0.0.1 21042 (-1000,-1000,-1000) (0,1000,1000) #1     id host port min max # neighbours
//   1 127.0.0.1 21043 (0,-1000,-1000) (1000,1000,1000) #0
//
// The table has x*y*z slots whatever the entries say. An entry is every byte up to its "#" (line
// ends included, so a line without "#" starts the next entry), then the neighbour ids up to the end
// of the line, separated by blanks (byte 32 only). Further "#" in the neighbour part are dropped. The
// bytes after the last line end are no entry.

namespace {

bool contains(const std::list<int>& ids, int id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); }

bool isBlank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); });
}

// The number a neighbour piece starts with, as "%d" would read it (leading white space and a sign
// allowed); false for a piece that does not start with a number. strtol instead of sscanf: a number
// too big for an int stays too big (strtol clamps it) instead of wrapping into a valid id.
bool readNeighbourId(const std::string& piece, long* id) {
    const char* start = piece.c_str();
    char* end = nullptr;
    *id = std::strtol(start, &end, 10);
    return end != start;
}

}  // namespace

Region::Region() : CommEndpoint(CommEndpointTypes::ServerEndpoint), qport(0), id(0) {}

bool Region::hostIsName() const {
    boost::system::error_code error;
    boost::asio::ip::make_address_v4(host, error);
    return bool(error);
}

bool Region::linkIsUsable() const { return tcpSocket && tcpSocket->takenAsLink && tcpSocket->is_open(); }

RegionHandler* RegionHandler::getInstance() {
    // Created on first use, thread-safely, and never destroyed.
    static RegionHandler* instance = new RegionHandler();
    return instance;
}

RegionHandler::RegionHandler()
    : service(nullptr), myself(nullptr), regions(nullptr), totalRegions(0), isConnected(false) {}

void RegionHandler::replaceTable(int size) {
    // The server loads the table once, before anyone holds a Region*; tests load several files.
    delete[] regions;
    myself = nullptr;
    totalRegions = size;
    regions = size > 0 ? new Region[size] : nullptr;
    for (int i = 0; i < size; i++)
        regions[i].id = i;
}

void RegionHandler::loadRegions(std::string filename) {
    // Read-only: the file is never written, so a file the process may only read must work too.
    FILE* file = fopen(filename.c_str(), "r");
    if (file == nullptr) {
        DebugPrint("Error could not open config file \"%s\"\n", filename.c_str());
        return;
    }
    if (readGrid(file, filename)) {
        readEntries(file, filename);
        dropUnknownNeighbours();
        applySpawnAreaRule();
    }
    fclose(file);
}

bool RegionHandler::readGrid(FILE* file, const std::string& filename) {
    // A grid number that does not scan stays 1, and the world box is not used: neither scan's count
    // matters.
    int x = 1, y = 1, z = 1;
    int gridFields = fscanf(file, " %dx%dx%d ", &x, &y, &z);
    Vector3 worldMin, worldMax;
    int worldFields = fscanf(file, " (%f,%f,%f) (%f,%f,%f) ", &worldMin.x, &worldMin.y, &worldMin.z, &worldMax.x,
                             &worldMax.y, &worldMax.z);
    (void)gridFields;
    (void)worldFields;

    long long cells = static_cast<long long>(x) * y * z;
    if (x < 1 || y < 1 || z < 1 || cells > MAX_REGIONS) {
        DebugPrint("Bad region grid %dx%dx%d in config file \"%s\": no regions loaded\n", x, y, z,
                   filename.c_str());
        replaceTable(0);
        return false;
    }
    replaceTable(static_cast<int>(cells));
    return true;
}

void RegionHandler::readEntries(FILE* file, const std::string& filename) {
    std::string idPart, neighbourPart;
    bool hasReadHash = false;
    int entryNumber = 0;
    for (int c = fgetc(file); c != EOF; c = fgetc(file)) {
        if (c == '#') {
            hasReadHash = true;
        } else if (!hasReadHash) {
            idPart += static_cast<char>(c);
        } else if (c != '\n') {
            neighbourPart += static_cast<char>(c);
        } else {
            addEntry(idPart, neighbourPart, ++entryNumber);
            idPart.clear();
            neighbourPart.clear();
            hasReadHash = false;
        }
    }
    if (hasReadHash || !isBlank(idPart))
        DebugPrint("Config file \"%s\" ends inside a region entry: its last line was ignored\n", filename.c_str());
}

void RegionHandler::addEntry(const std::string& idPart, const std::string& neighbourPart, int entryNumber) {
    int id = 0;
    char host[100] = "";
    char port[10] = "";
    Vector3 min, max;  // corners that do not scan stay 0
    int fields = sscanf(idPart.c_str(), "%d %99s %9s (%f,%f,%f) (%f,%f,%f)", &id, host, port, &min.x, &min.y,
                        &min.z, &max.x, &max.y, &max.z);
    if (fields < 3) {
        DebugPrint("Region entry %d of the config file lacks its id, host or port: ignored\n", entryNumber);
        return;
    }
    if (id < 0 || id >= totalRegions) {
        DebugPrint("Region entry with bad id %d ignored\n", id);
        return;
    }

    Region& region = regions[id];
    appendNeighbours(neighbourPart, region);
    // A second entry with the same id adds neighbours and overwrites the rest.
    region.host = host;
    region.port = port;
    region.addresses = numericIPv4(region.host);
    region.min = min;
    region.max = max;
    region.id = id;
}

void RegionHandler::appendNeighbours(const std::string& neighbourPart, Region& region) {
    // Split at blanks only: a tab does not separate, so "1\t2" reads as 1.
    std::size_t start = 0;
    while (start <= neighbourPart.size()) {
        std::size_t end = std::min(neighbourPart.find(' ', start), neighbourPart.size());
        long neighbour;
        if (readNeighbourId(neighbourPart.substr(start, end - start), &neighbour)) {
            if (neighbour >= 0 && neighbour < totalRegions)
                region.nearby.push_back(static_cast<int>(neighbour));
            else
                DebugPrint("Neighbour id %ld of region %d is outside the table: dropped\n", neighbour, region.id);
        }
        start = end + 1;
    }
}

void RegionHandler::dropUnknownNeighbours() {
    for (int i = 0; i < totalRegions; i++) {
        regions[i].nearby.remove_if([this, i](int neighbour) {
            if (regions[neighbour].isDefined())
                return false;
            DebugPrint("Neighbour id %d of region %d names no region: dropped\n", neighbour, i);
            return true;
        });
    }
}

std::vector<boost::asio::ip::address_v4> RegionHandler::numericIPv4(const std::string& host) {
    boost::system::error_code error;
    boost::asio::ip::address_v4 address = boost::asio::ip::make_address_v4(host, error);
    if (error)
        return {};
    return {address};
}

std::vector<boost::asio::ip::address_v4> RegionHandler::resolveIPv4(const std::string& host) {
    std::vector<boost::asio::ip::address_v4> addresses = numericIPv4(host);
    if (!addresses.empty())
        return addresses;
    return resolveHostName(host);
}

void RegionHandler::resolveHostNames() {
    for (int i = 0; i < totalRegions; i++) {
        Region& region = regions[i];
        if (region.isDefined() && region.addresses.empty())
            region.addresses = resolveIPv4(region.host);
    }
}

void RegionHandler::applySpawnAreaRule() {
    for (int r = 0; r < totalRegions; r++) {
        const Region& spawnRegion = regions[r];
        if (!spawnRegion.isDefined() || !General::getInstance()->spawnIntersectWithBox(spawnRegion.min, spawnRegion.max))
            continue;
        DebugPrint("%d has a spwanArea\n", spawnRegion.id);
        for (int s = 0; s < totalRegions; s++) {
            if (regions[s].id != spawnRegion.id && !contains(regions[s].nearby, spawnRegion.id))
                regions[s].nearby.push_back(spawnRegion.id);
        }
    }
}

Region* RegionHandler::getRegion(int id) {
    if (id < 0 || id >= totalRegions || !regions[id].isDefined())
        return nullptr;
    return &regions[id];
}

Region* RegionHandler::getRegion(const tcpConnectionPtr& tcp_socket) {
    if (!tcp_socket)
        return nullptr;
    for (int i = 0; i < totalRegions; i++) {
        if (regions[i].tcpSocket == tcp_socket)
            return &regions[i];
    }
    return nullptr;
}

Region* RegionHandler::getRegion(boost::asio::ip::udp::endpoint* ep, uint32_t qport) {
    if (ep == nullptr)
        return nullptr;
    for (int i = 0; i < totalRegions; i++) {
        Region& region = regions[i];
        // The qport is the cheap test; the address is the one remembered when the link was made.
        // Address equality covers the family, the bytes and an IPv6 scope; ports are never compared.
        if (region.tcpSocket && region.qport == qport && region.tcpSocket->peerAddress().address() == ep->address())
            return &region;
    }
    return nullptr;
}

bool RegionHandler::pointInBox(const Vector3& p, const Vector3& min, const Vector3& max, float padding) {
    // Each test is written positively inside !(...) so that a NaN coordinate fails it.
    if (!(min.x - padding < p.x && p.x <= max.x + padding))
        return false;
    if (!(min.y - padding < p.y && p.y <= max.y + padding))
        return false;
    if (!(min.z - padding < p.z && p.z <= max.z + padding))
        return false;
    return true;
}

bool RegionHandler::regionQualifies(const Region& r, const Vector3& p, float padding, bool tcpCheck) const {
    return pointInBox(p, r.min, r.max, padding) && (!tcpCheck || r.linkIsUsable());
}

Region* RegionHandler::pointInNearbyTo(int id, const Vector3& p, float padding) {
    if (id < 0 || id >= totalRegions)
        return nullptr;
    for (int neighbour : regions[id].nearby) {
        if (neighbour != id && regionQualifies(regions[neighbour], p, padding, false))
            return &regions[neighbour];
    }
    return nullptr;
}

Region* RegionHandler::pointNearMyself(const Vector3& p, float padding) {
    return myself ? pointInNearbyTo(myself->id, p, padding) : nullptr;
}

std::list<Region*> RegionHandler::pointInRegions(const Vector3& p, float padding, bool tcpCheck) {
    std::list<Region*> result;
    if (myself == nullptr)
        return result;
    // Nothing is merged: an id listed twice is tested (and can be returned) twice.
    for (int neighbour : myself->nearby) {
        if (regionQualifies(regions[neighbour], p, padding, tcpCheck))
            result.push_back(&regions[neighbour]);
    }
    if (regionQualifies(*myself, p, padding, tcpCheck))
        result.push_back(myself);
    return result;
}

std::list<Region*> RegionHandler::regionsPointIsIn(const Vector3& p, float padding) {
    std::list<Region*> result;
    for (int i = 0; i < totalRegions; i++) {
        if (regionQualifies(regions[i], p, padding, true))
            result.push_back(&regions[i]);
    }
    return result;
}

void RegionHandler::setRegionEndpoint(int id, CommEndpoint* ep) {
    Region* region = getRegion(id);
    if (region != nullptr && ep != nullptr)
        region->copyFromOther(ep);
}

void RegionHandler::takeLookedUpAddresses(Region* r) {
    std::vector<boost::asio::ip::address_v4> answer;
    if (!r->lookup.takeAnswer(&answer) || answer.empty())
        return;
    r->addresses.swap(answer);
}

void RegionHandler::lookUpAgain(Region* r) {
    if (r->hostIsName())
        r->lookup.start(r->host);
}

void RegionHandler::lookUpForLogin(Region* r, uint64_t nowMs) {
    if (r->hostIsName())
        r->lookup.startForLogin(r->host, nowMs);
}

namespace {

// The port of a region as written in the file: a number from 1 to 65535.
bool portNumber(const std::string& text, unsigned short* port) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 65535)
        return false;
    *port = static_cast<unsigned short>(value);
    return true;
}

void reportFailedConnect(Region* r, const boost::system::error_code& error) {
    DebugPrint("Could not connect to %s:%s\n", r->host.c_str(), r->port.c_str());
    DebugPrint("Exception: %s\n", error.message().c_str());
}

}  // namespace

void RegionHandler::testConnectionToNearBy(int id) {
    if (myself == nullptr || id >= totalRegions)
        return;
    for (int n : myself->nearby) {
        Region* r = getRegion(n);
        if (r == nullptr || r == myself)
            continue;
        takeLookedUpAddresses(r);
        if (id >= r->id)
            checkAcceptedLink(r);
        else if (!r->getTcpSocket())
            connectToNeighbour(id, r);
        else
            r->connecting.abandon();  // linked meanwhile by a login from its address
    }
}

// The neighbour connects to us: report a link that is missing or has gone. A closed link keeps its
// connection until the drain of its closed-connection event releases it. Its login is taken only
// from its host's addresses, so a name without an answer is looked up until it has one.
void RegionHandler::checkAcceptedLink(Region* r) {
    if (r->addresses.empty())
        lookUpAgain(r);
    const tcpConnectionPtr& socket = r->getTcpSocket();
    if (!socket)
        DebugPrint("Missing connection from %d %s:%s\n", r->id, r->host.c_str(), r->port.c_str());
    else if (!socket->is_open())
        DebugPrint("Lost Connection to %d\n", r->id);
}

// We connect to the neighbour and log in as a near server. The attempt started by one check is
// adopted or reported by the next (a second later, its time limit); a failed one is followed at once
// by the next attempt, to the same address: the name (the neighbour may have moved) is looked up
// meanwhile, and a later attempt uses the fresh answer. Other neighbours are tried whatever happens
// to this one.
void RegionHandler::connectToNeighbour(int id, Region* r) {
    ConnectAttempt::Outcome attempt = r->connecting.finish();
    switch (attempt.status) {
        case ConnectAttempt::Connecting:
            return;
        case ConnectAttempt::Connected:
            adoptLink(id, r, attempt.connection);
            return;
        case ConnectAttempt::Failed:
            endconnection(r);
            reportFailedConnect(r, attempt.error);
            lookUpAgain(r);
            break;
        case ConnectAttempt::Idle:
            break;
    }
    startConnect(r);
}

void RegionHandler::startConnect(Region* r) {
    if (r->addresses.empty())
        lookUpAgain(r);
    unsigned short port = 0;
    boost::system::error_code error;
    if (r->addresses.empty())
        error = boost::asio::error::host_not_found;
    else if (!portNumber(r->port, &port))
        error = boost::asio::error::service_not_found;
    if (error) {
        endconnection(r);
        reportFailedConnect(r, error);
        return;
    }
    DebugPrint("Attempting to connect to near server (id:%lx) %s:%s\n", static_cast<long>(r->id), r->host.c_str(),
               r->port.c_str());
    r->connecting.start(*service, boost::asio::ip::tcp::endpoint(r->addresses.front(), port));
}

void RegionHandler::adoptLink(int id, Region* r, const tcpConnectionPtr& connection) {
    DebugLog(LogType::Info, "Connected to server(id:%lx)\n", static_cast<long>(r->id));
    Network* network = Network::getInstance();
    // Whatever was queued for the region while it had no link must not go ahead of the login.
    network->wantToDeleteEndpoint(r);
    // The neighbour's datagrams come from, and ours go to, the port of its acceptor.
    boost::asio::ip::tcp::endpoint peer = connection->peerAddress();
    r->setUdpEndpoint(boost::asio::ip::udp::endpoint(peer.address(), peer.port()));
    r->setTcpSocket(connection);
    if (network->packetReceiver)
        network->packetReceiver->asyncReceive(connection);
    if (network->networkSender)
        network->networkSender->sendServerLogin(static_cast<uint32_t>(id), r);
}

void RegionHandler::endconnection(Region* near_) {
    if (near_->getTcpSocket())
        near_->deleteTcpSocket();  // closes the connection, which aborts its pending operations
    near_->udpEndpointIsSet = false;
}
