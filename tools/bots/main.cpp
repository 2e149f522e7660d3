// The bots: N scripted game clients playing against the region servers of a configuration file on
// this machine. Bot i logs in to the i-th region's server (round the list), flies a course through
// every region, fires now and then and answers to its death and respawn. A summary line each second
// tells how many are connected and alive, the hand-overs, deaths, respawns and shots so far, and
// the pings answered in that second with their round trips. It runs until its time is up or until
// SIGINT or SIGTERM, then prints the totals; the status is 1 when no bot ever logged in.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/program_options.hpp>

#include "tools/common/Options.h"
#include "tools/bots/Bot.h"
#include "tools/bots/Course.h"
#include "tools/common/RegionConfig.h"
#include "tools/common/StopSignal.h"

namespace po = boost::program_options;

namespace {

struct Settings {
    std::string configFile;
    int count = 4;
    double seconds = 0;
    std::string name = "bot";
};

typedef std::vector<std::unique_ptr<tools::Bot>> Bots;

// The bots come from 127.0.0.1 and the addresses after it, 250 from each: a server takes at most 256
// players from one address, and all the bots of a run may start in one region.
const char* const FirstAddress = "127.0.0.1";
const size_t BotsPerAddress = 250;

// The bots' counts added up.
struct Totals {
    int connected = 0, alive = 0, loggedIn = 0;
    tools::Bot::Counts counts;
};

Totals addUp(const Bots& bots) {
    Totals t;
    for (const auto& bot : bots) {
        const tools::Bot::Counts& c = bot->counts();
        t.connected += bot->connected();
        t.alive += bot->phase() == tools::Bot::Phase::Alive;
        t.loggedIn += bot->phase() != tools::Bot::Phase::Connecting;
        t.counts.handOvers += c.handOvers;
        t.counts.deaths += c.deaths;
        t.counts.respawns += c.respawns;
        t.counts.shots += c.shots;
        t.counts.pings += c.pings;
        t.counts.pongs += c.pongs;
    }
    return t;
}

std::string roundTripText(const std::vector<double>& trips) {
    if (trips.empty())
        return "rtt -";
    double sum = 0, most = 0;
    for (double t : trips) {
        sum += t;
        most = std::max(most, t);
    }
    char text[64];
    std::snprintf(text, sizeof text, "rtt avg %.2f ms, max %.2f ms", sum / static_cast<double>(trips.size()), most);
    return text;
}

std::string totalsText(const Totals& t, size_t bots) {
    return "connected " + std::to_string(t.connected) + "/" + std::to_string(bots) + ", alive " +
           std::to_string(t.alive) + ", hand-overs " + std::to_string(t.counts.handOvers) + ", deaths " +
           std::to_string(t.counts.deaths) + ", respawns " + std::to_string(t.counts.respawns) + ", shots " +
           std::to_string(t.counts.shots);
}

// Reads the regions; the bots' sockets reach servers on this machine only.
std::vector<tools::RegionInfo> loadRegions(const std::string& path) {
    std::vector<tools::RegionInfo> regions = tools::loadRegionConfig(path);
    for (const tools::RegionInfo& r : regions)
        if (r.host != "127.0.0.1")
            throw std::runtime_error(path + ": region " + std::to_string(r.id) + " is on " + r.host +
                                     "; the bots play on 127.0.0.1 only");
    return regions;
}

// Waits at most a few milliseconds for anything to arrive for any bot.
void waitForInput(Bots& bots, std::vector<pollfd>& polled) {
    polled.clear();
    for (auto& bot : bots)
        bot->addSockets(polled);
    poll(polled.data(), polled.size(), 5);
}

// Runs every bot in turn: reading what came, then sending what is due.
void play(Bots& bots, double seconds) {
    std::vector<pollfd> polled;
    double start = tools::steadySeconds();
    double nextSummary = start + 1;
    for (double now = start; !tools::stopRequested && (seconds <= 0 || now - start < seconds);
         now = tools::steadySeconds()) {
        for (auto& bot : bots) {
            try {
                bot->pump(0);
                bot->step(tools::steadySeconds());
            } catch (const std::exception& e) {
                std::cout << bot->name << ": " << e.what() << std::endl;
            }
        }
        if (now >= nextSummary) {
            nextSummary += 1;
            Totals t = addUp(bots);
            std::vector<double> trips;
            for (auto& bot : bots) {
                std::vector<double> own = bot->takeRoundTrips();
                trips.insert(trips.end(), own.begin(), own.end());
            }
            char clock[32];
            std::snprintf(clock, sizeof clock, "[%4.0f s] ", now - start);
            std::cout << clock << totalsText(t, bots.size()) << ", pings answered " << trips.size() << ", "
                      << roundTripText(trips) << std::endl;
        }
        waitForInput(bots, polled);
    }
    Totals t = addUp(bots);
    char clock[32];
    std::snprintf(clock, sizeof clock, "%.0f", tools::steadySeconds() - start);
    std::cout << "Bots stopped after " << clock << " s: " << totalsText(t, bots.size()) << ", pings sent "
              << t.counts.pings << ", answered " << t.counts.pongs << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    po::options_description options("Allowed options");
    options.add_options()
        ("help", "produce help message")
        ("configfile", po::value<std::string>(&settings.configFile), "region configuration of the servers to play on")
        ("count", po::value<int>(&settings.count)->default_value(4), "number of bots")
        ("seconds", po::value<double>(&settings.seconds)->default_value(0), "stop after this many seconds, 0 = never")
        ("name", po::value<std::string>(&settings.name)->default_value("bot"), "bot names: NAME-0, NAME-1, ...");
    std::vector<tools::RegionInfo> regions;
    try {
        if (!tools::parseCommandLine(argc, argv, options))
            return 1;
        if (settings.configFile.empty())
            throw po::error("--configfile is required");
        if (settings.count < 1 || settings.count > 1000)
            throw po::error("bad --count " + std::to_string(settings.count) + ": expected 1 to 1000");
        regions = loadRegions(settings.configFile);
    } catch (const std::exception& e) {
        std::cerr << "bots: " << e.what() << "\n";
        return 2;
    }

    tools::onStopSignals();
    tools::Course course(regions);
    Bots bots;
    for (int i = 0; i < settings.count; ++i) {
        const tools::RegionInfo& home = regions[static_cast<size_t>(i) % regions.size()];
        const std::string from = peers::spreadAddress(FirstAddress, static_cast<size_t>(i), BotsPerAddress);
        bots.emplace_back(
            new tools::Bot(i, settings.name + "-" + std::to_string(i), from, home, regions, course, std::cout));
    }
    std::cout << "Bots: " << bots.size() << " on " << regions.size() << " regions of " << settings.configFile
              << std::endl;
    play(bots, settings.seconds);
    return addUp(bots).loggedIn > 0 ? 0 : 1;
}
