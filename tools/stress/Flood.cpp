// The flood: one logged-in player sends far more ClientUpdates than the server's receive ring holds
// between two frames, mixed with hostile datagrams from a stranger.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "peers/PeerSockets.h"
#include "peers/ScriptedClient.h"
#include "tools/stress/Stress.h"

namespace tools {

namespace {

typedef std::chrono::steady_clock Clock;

const double LoginWait = 20;       // seconds for the Welcome, and again for the coordinator's revival
const double AnswerWait = 10;      // seconds for the newest serial to come back, and for a Pong
const double ResendAfter = 1;      // seconds before the newest datagram is sent again
const double KeepAliveInterval = 0.25;
const uint32_t StrangerQport = 0x5eed0001;  // a qport no server hands out to a peer of this test
const uint32_t PingSerial = 0x7017;
const int LastDatagramDelayMs = 50;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A ClientUpdate that keeps the player still; a serial of 0 is left out.
std::string clientUpdateFrame(uint32_t serial) {
    Vemtra::ClientUpdate update;
    peers::setOrientation(update.mutable_orientation(), peers::Quat());
    update.set_boosterson(0);
    if (serial != 0)
        update.set_latency_serial_num(serial);
    return peers::frameOf(update);
}

// The hostile datagrams, one kind after the other. Each kind is logged by the server as rejected
// input: a datagram too short for its qport, a datagram whose last frame is cut, an ObjectUpdate
// from a peer nobody knows, and a login that came by datagram.
std::string hostileDatagram(int index) {
    switch (index % 4) {
        case 0: return std::string("\x01\x02", 2);
        case 1: {
            std::string frame = clientUpdateFrame(0);
            return peers::datagramOf(StrangerQport, frame + frame.substr(0, frame.size() / 2));
        }
        case 2: {
            Vemtra::ObjectUpdate update;
            update.set_id(0x300000002ull);
            update.set_timestamp(0);
            return peers::datagramOf(StrangerQport, peers::frameOf(update));
        }
        default: {
            Vemtra::Login login;
            login.set_logintype(0);
            login.set_name("stranger");
            return peers::datagramOf(StrangerQport, peers::frameOf(login));
        }
    }
}

bool isOwnUpdate(const peers::ScriptedClient& client, const peers::Record& record) {
    return record.message && record.as<Vemtra::ObjectUpdate>().id() == client.id;
}

// Logs in and keeps telling the server the client's address until the server reports the player's
// pose, which it does only for a living player.
bool loginAndLive(peers::ScriptedClient& client, int port, std::ostream& out) {
    if (!client.loginFirst(port, LoginWait) || !client.waitForWelcome(LoginWait)) {
        out << "flood: no Welcome from 127.0.0.1:" << port << std::endl;
        return false;
    }
    auto start = Clock::now();
    while (secondsSince(start) < LoginWait) {
        client.sendClientUpdate();
        if (client.waitFor(peers::ObjectUpdateFrame, KeepAliveInterval,
                           [&](const peers::Record& r) { return isOwnUpdate(client, r); }))
            return true;
    }
    out << "flood: player " << client.id << " never came alive" << std::endl;
    return false;
}

struct Sent {
    int events = 0;
    uint32_t datagrams = 0;
    int hostile = 0;
    double seconds = 0;
    std::string newestDatagram;  // the last one sent, with the newest serial
};

// Sends the ClientUpdates and the hostile datagrams, at the rate. Only the last ClientUpdate of each
// datagram carries a latency serial, the datagram's number from 1 on, so the serial the player
// last sent is the number of the newest datagram (and the other frames are built once).
Sent flood(peers::ScriptedClient& client, const FloodSettings& settings) {
    peers::UdpLink stranger;
    const std::string plainFrame = clientUpdateFrame(0);
    Sent sent;
    auto start = Clock::now();
    while (sent.events < settings.events) {
        int frames = std::min(settings.perDatagram, settings.events - sent.events);
        // The newest datagram waits until the socket buffers the flood may have filled are read:
        // lost there, it would look like a loss in the server.
        if (frames == settings.events - sent.events)
            std::this_thread::sleep_for(std::chrono::milliseconds(LastDatagramDelayMs));
        std::string datagram;
        for (int i = 1; i < frames; ++i)
            datagram += plainFrame;
        datagram += clientUpdateFrame(++sent.datagrams);
        client.sendDatagram(datagram);
        if (sent.events + frames >= settings.events)
            sent.newestDatagram = datagram;
        sent.events += frames;
        if (settings.hostileEvery > 0 && sent.datagrams % static_cast<uint32_t>(settings.hostileEvery) == 0)
            stranger.sendTo(settings.port, hostileDatagram(sent.hostile++));
        if (settings.rate > 0) {
            double due = sent.events / settings.rate;
            while (secondsSince(start) < due)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    sent.seconds = secondsSince(start);
    return sent;
}

}  // namespace

int runFlood(const FloodSettings& settings, std::ostream& out) {
    peers::ScriptedClient client("flood");
    client.recordLimit = 1000;
    if (!loginAndLive(client, settings.port, out))
        return 1;
    out << "flood: player " << client.id << " (qport " << client.qport << ") is alive" << std::endl;
    client.pumpFor(settings.pause);

    Sent sent = flood(client, settings);
    char summary[256];
    std::snprintf(summary, sizeof summary,
                  "flood: sent %d ClientUpdates in %u datagrams and %d hostile datagrams in %.3f s (%.0f events "
                  "a frame of 1/30 s)",
                  sent.events, sent.datagrams, sent.hostile, sent.seconds,
                  sent.seconds > 0 ? sent.events / sent.seconds / 30 : static_cast<double>(sent.events));
    out << summary << std::endl;

    // The server keeps at most its share of one source's datagrams and drops the rest unread, the
    // newest among them when it comes while that share is full: as a client keeps sending its state,
    // the player sends its newest datagram again each second until it is applied.
    const uint32_t newest = sent.datagrams;
    bool newestApplied = false;
    int sentAgain = 0;
    for (auto asked = Clock::now(); !newestApplied && secondsSince(asked) < AnswerWait;) {
        newestApplied = client.waitFor(peers::ObjectUpdateFrame, ResendAfter, [&](const peers::Record& r) {
            return isOwnUpdate(client, r) && r.as<Vemtra::ObjectUpdate>().latency_serial_num() == newest;
        }) != nullptr;
        if (!newestApplied && secondsSince(asked) < AnswerWait) {
            client.sendDatagram(sent.newestDatagram);
            ++sentAgain;
        }
    }
    out << "flood: newest serial " << newest << (newestApplied ? " applied" : " never reported back");
    if (sentAgain > 0)
        out << " (sent again " << sentAgain << " times)";
    out << std::endl;

    client.sendPing(PingSerial);
    bool answered = client.waitFor(peers::PongFrame, AnswerWait, [](const peers::Record& r) {
        return r.message && r.as<Vemtra::Pong>().ping_serial_num() == PingSerial;
    }) != nullptr;
    out << "flood: ping " << (answered ? "answered" : "not answered") << std::endl;
    return newestApplied && answered ? 0 : 1;
}

}  // namespace tools
