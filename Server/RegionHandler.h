#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>

#include "Common/Math/Vector3.h"
#include "Common/Network/CommEndpoint.h"
#include "Common/Network/ConnectAttempt.h"
#include "Server/NameLookup.h"

// One entry of the region table: a box of the game's space, the server that runs it and the ids of
// its neighbours. Once a TCP link to that server exists, the inherited CommEndpoint part is its peer.
// Not polymorphic: convert from CommEndpoint* with static_cast after checking endpointType.
class Region : public CommEndpoint {
public:
    Region();
    // Frees the strings and the neighbour list only; the link (if any) is shared and stays open.
    ~Region() = default;

    // An entry of the configuration file named this slot. Every entry has a host, so an empty host
    // marks a slot that the grid line promised but no entry filled.
    bool isDefined() const { return !host.empty(); }

    std::string host;  // as written in the file: a name or a dotted address
    std::string port;  // the neighbour's TCP and UDP port, as written in the file
    // The IPv4 addresses of `host`, the only ones a near-server login for this region is taken from:
    // the number itself for a numeric host, what the name last resolved to for a name, empty until
    // it resolves.
    std::vector<boost::asio::ip::address_v4> addresses;
    Vector3 min, max;  // the box; its lower faces are outside it, its upper faces inside
    // The neighbouring server's own qport, learned from its login or welcome. It hides
    // CommEndpoint::qport on purpose: the region look-ups and ServerWelcome use this one.
    uint32_t qport;
    int id;  // equal to the entry's index in the table
    std::list<int> nearby;  // neighbour ids: the file's, then those added by the spawn-area rule

    // Where this server, as the lower id, connects to the neighbour: the attempt in flight, if any.
    // The region holds no socket until the check adopts a connected one.
    ConnectAttempt connecting;
    // The look-ups of a host name after start-up, off the game thread.
    NameLookup lookup;

    // Whether `host` is a name to look up rather than a dotted IPv4 address.
    bool hostIsName() const;

    // Whether game state (hand-overs, replicas, the regions a client is told to watch) may go to
    // the neighbour: its link is open and the neighbour has taken it (TcpConnection::takenAsLink).
    // A link just adopted, or one whose login the neighbour refused, is not usable, nor one the I/O
    // thread has closed. Whether to connect, and whose a received event is, ask only whether the
    // region holds a socket.
    bool linkIsUsable() const;
};

// The region table: every region of the game by id, the server's own region, the box and neighbour
// queries of the replication code and the peer look-ups of the message handlers. A process-wide
// singleton, used on the main thread only.
class RegionHandler {
public:
    static RegionHandler* getInstance();

    // Builds the table from the configuration file (format in RegionHandler.cpp). A file that does
    // not open is reported and leaves the table as it was; a bad grid line leaves it empty.
    void loadRegions(std::string filename);
    // Resolves the host name of every defined region whose addresses are still unknown (numeric hosts
    // are known from the load). Blocks on the resolver: called at start-up before frames run. A name
    // that does not resolve keeps its addresses empty.
    void resolveHostNames();
    // The IPv4 addresses of a host: the number itself for a dotted address, else what the resolver
    // in force (HostResolver.h) answers for the name, blocking; empty when it does not resolve.
    static std::vector<boost::asio::ip::address_v4> resolveIPv4(const std::string& host);

    // A region's host name is looked up again off the game thread, one look-up at a time: by the
    // neighbour check while the name has no answer, or after a connect to its answer failed, and by
    // a near-server login for the region that the answer does not allow (lookUpForLogin). The
    // answer replaces the region's addresses when the game thread takes it; a look-up that finds
    // nothing keeps the answer there was. Numeric hosts are never looked up.

    // Takes the answer of the region's finished look-up, if there is one.
    void takeLookedUpAddresses(Region* r);
    // Looks the region's name up again for a refused login: at most once every
    // NameLookup::LOGIN_INTERVAL_MS per region, `nowMs` on the connection clock.
    void lookUpForLogin(Region* r, uint64_t nowMs);

    // The region of that id; NULL for an id outside the table or a slot that no entry named.
    Region* getRegion(int id);
    // The region whose link is exactly this connection; NULL for none.
    Region* getRegion(const tcpConnectionPtr& tcp_socket);
    // The linked neighbour that sent a datagram: same qport and same source address (never the port).
    Region* getRegion(boost::asio::ip::udp::endpoint* ep, uint32_t qport);

    // Whether p lies in the box grown by `padding` on every side; lower faces outside, upper faces
    // inside; a NaN coordinate is outside every box.
    static bool pointInBox(const Vector3& p, const Vector3& min, const Vector3& max, float padding);
    // The first neighbour of region `id` (itself skipped) whose grown box holds p, or NULL.
    Region* pointInNearbyTo(int id, const Vector3& p, float padding);
    // pointInNearbyTo for the own region.
    Region* pointNearMyself(const Vector3& p, float padding);
    // The neighbours of the own region, in neighbour-list order, then the own region, whose grown box
    // holds p; with tcpCheck only those with a usable link (so never the own region).
    std::list<Region*> pointInRegions(const Vector3& p, float padding, bool tcpCheck);
    // Every region with a usable link, in index order, whose grown box holds p.
    std::list<Region*> regionsPointIsIn(const Vector3& p, float padding);

    // Makes ep the peer of region `id`: its connection, UDP address, type and qport.
    void setRegionEndpoint(int id, CommEndpoint* ep);

    // The links to the neighbouring servers. Of two neighbours the lower id connects and logs in; the
    // once-a-second check (with this server's id) opens missing links to higher ids and reports
    // missing or lost links from lower ids. endconnection closes and forgets one link.
    // Neither resolves a name nor waits for a connect: an attempt started by one check is adopted
    // or reported by a later one.
    void testConnectionToNearBy(int id);
    void endconnection(Region* near_);
    void checkAcceptedLink(Region* r);
    void connectToNeighbour(int id, Region* r);

    boost::asio::io_service* service;  // set by start-up, used for the neighbour links
    Region* myself;                    // the own region, set by start-up; NULL if the table lacks it
    Region* regions;                   // the table, indexed by region id
    int totalRegions;
    bool isConnected;  // kept false; nothing reads it

private:
    RegionHandler();

    // The grid's cells are region ids, and a region id must fit in the 16 high bits of a qport.
    enum { MAX_REGIONS = 65536 };

    // Starts a connect to the neighbour at its first address, or, while its name has not
    // resolved, reports the failure and looks it up again.
    void startConnect(Region* r);
    // Makes a connected socket the neighbour's link: its UDP address, reading, the near-server login.
    void adoptLink(int id, Region* r, const tcpConnectionPtr& connection);
    // Starts a look-up of the region's host name unless it is numeric or one is in flight.
    void lookUpAgain(Region* r);

    // The host as a dotted IPv4 address; empty for a name (or anything else).
    static std::vector<boost::asio::ip::address_v4> numericIPv4(const std::string& host);

    // Reads the grid line and the world box and makes the table; false, with a report and an empty
    // table, for a grid it cannot hold.
    bool readGrid(FILE* file, const std::string& filename);
    // Reads the region entries up to the end of the file.
    void readEntries(FILE* file, const std::string& filename);
    // Stores one entry of the file, given the bytes before its "#" and after it. `entryNumber`
    // counts entries from 1, to locate a bad one in the report.
    void addEntry(const std::string& idPart, const std::string& neighbourPart, int entryNumber);
    // Appends the neighbour ids of an entry's neighbour part to the region's list; ids outside the
    // table are reported and dropped.
    void appendNeighbours(const std::string& neighbourPart, Region& region);
    // Drops every neighbour id that names no region of the table, with a report.
    void dropUnknownNeighbours();
    // Regions whose box touches a spawn area become everyone's neighbour.
    void applySpawnAreaRule();
    bool regionQualifies(const Region& r, const Vector3& p, float padding, bool tcpCheck) const;
    void replaceTable(int size);
};
