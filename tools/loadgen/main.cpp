// The load generator: N game clients against one region server, spread over a few threads. Each
// client logs in, is brought to life by the coordinator, sends a ClientUpdate every frame, fires
// about every two seconds and pings once a second (see LoadClient.h). The clients come from
// several loopback addresses, 250 from each (--from and the addresses after it, --per-address), so
// that no address has more clients than a server allows one host (256 players).
//
// It prints a line each second, then, once every client has come alive (or the warm-up time is up),
// "Measuring ..." and, after the measuring time, one summary line over that time: the clients
// alive, the pings and their round trips (median and 99th percentile), the shots the server
// announced, what the clients received, and the generator's own CPU use. SIGINT or SIGTERM end it
// early, with the summary of the time measured so far.
//
// With --raw-sendto it measures instead how many datagrams of 1499 bytes one thread can send to
// loopback with plain sendto, and prints that.

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/program_options.hpp>

#include "peers/PeerSockets.h"
#include "tools/common/Options.h"
#include "tools/common/StopSignal.h"
#include "tools/loadgen/ClientGroup.h"
#include "tools/loadgen/RawSend.h"

namespace po = boost::program_options;

namespace {

struct Settings {
    std::string host = "127.0.0.1";
    std::string from = "127.0.0.2";  // the first of the clients' addresses
    int perAddress = 250;
    int port = 21042;
    int clients = 10;
    int threads = 4;
    double warmup = 30;
    double seconds = 20;
    std::string name = "load";
    double rawSeconds = 0;
    int rawRecipients = 500;
};

typedef std::vector<std::unique_ptr<loadgen::ClientGroup>> Groups;

// The address of client i.
std::string addressOf(const Settings& settings, int i) {
    return peers::spreadAddress(settings.from, static_cast<size_t>(i), static_cast<size_t>(settings.perAddress));
}

// The state of all clients, and what they counted, over some stretch of time.
struct Totals {
    loadgen::Tally tally;
    int loggedIn = 0, lived = 0, alive = 0, gone = 0;
};

Totals takeAll(Groups& groups) {
    Totals totals;
    for (auto& group : groups) {
        loadgen::ClientGroup::Report report = group->take();
        moveInto(totals.tally, report.tally);
        totals.loggedIn += report.loggedIn;
        totals.lived += report.lived;
        totals.alive += report.alive;
        totals.gone += report.gone;
    }
    return totals;
}

// The value below which the given share of the samples lie (the samples get sorted).
double percentile(std::vector<float>& samples, double share) {
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    size_t rank = static_cast<size_t>(share * static_cast<double>(samples.size()));
    return samples[std::min(rank, samples.size() - 1)];
}

std::string roundTripText(std::vector<float>& trips) {
    if (trips.empty())
        return "rtt -";
    char text[96];
    std::snprintf(text, sizeof text, "rtt median %.2f ms, p99 %.2f ms, max %.2f ms", percentile(trips, 0.5),
                  percentile(trips, 0.99), percentile(trips, 1.0));
    return text;
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The sum of one second and the state at its end.
void printSecond(double clock, const Totals& second, int clients, std::vector<float>& trips) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "[%4.0f s] logged in %d/%d, alive %d, gone %d, shots %llu, silences %llu, pings answered %llu, ",
                  clock, second.loggedIn, clients, second.alive, second.gone,
                  static_cast<unsigned long long>(second.tally.shots),
                  static_cast<unsigned long long>(second.tally.silences),
                  static_cast<unsigned long long>(second.tally.pongs));
    char traffic[96];
    std::snprintf(traffic, sizeof traffic, ", in %llu datagrams/s", static_cast<unsigned long long>(second.tally.datagramsIn));
    std::cout << text << roundTripText(trips) << traffic << std::endl;
}

// What the measuring time saw.
struct Window {
    double start = 0, cpuStart = 0;
    int fewestAlive = 1 << 30;
    Totals sum;
};

void printSummary(const Window& window, int clients, int lastLoggedIn, int lastAlive, double now) {
    double seconds = std::max(now - window.start, 1e-9);
    const loadgen::Tally& t = window.sum.tally;
    std::vector<float> trips = t.roundTrips;
    char text[768];
    std::snprintf(text, sizeof text,
                  "Loadgen summary: clients %d, measured %.1f s, logged in %d, alive %d (fewest %d), "
                  "pings sent %llu, answered %llu, %s, shots %llu, silences %llu, "
                  "updates sent %.0f/s, pings %.0f/s, send failures %llu, datagrams in %.0f/s, bytes in %.0f/s, "
                  "dropped by full socket buffers %llu, cpu %.1f %%",
                  clients, seconds, lastLoggedIn, lastAlive, window.fewestAlive == 1 << 30 ? 0 : window.fewestAlive,
                  static_cast<unsigned long long>(t.pingsSent), static_cast<unsigned long long>(t.pongs),
                  roundTripText(trips).c_str(), static_cast<unsigned long long>(t.shots),
                  static_cast<unsigned long long>(t.silences),
                  static_cast<double>(t.updatesSent) / seconds, static_cast<double>(t.pingsSent) / seconds,
                  static_cast<unsigned long long>(t.sendFailures), static_cast<double>(t.datagramsIn) / seconds,
                  static_cast<double>(t.bytesIn) / seconds, static_cast<unsigned long long>(t.datagramsDropped),
                  100 * (cpuSeconds() - window.cpuStart) / seconds);
    std::cout << text << std::endl;
}

// Runs the clients: warm-up until all have come alive, then the measuring time. Returns whether any
// client logged in.
bool play(Groups& groups, const Settings& settings) {
    double start = loadgen::steadyNow(), nextSecond = start + 1;
    Window window;
    bool measuring = false;
    int loggedIn = 0, alive = 0;
    Totals second;
    while (!tools::stopRequested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        double now = loadgen::steadyNow();
        if (now < nextSecond)
            continue;
        nextSecond += 1;
        Totals taken = takeAll(groups);
        loggedIn = taken.loggedIn;
        alive = taken.alive;
        std::vector<float> trips = taken.tally.roundTrips;
        printSecond(now - start, taken, settings.clients, trips);
        if (measuring) {
            moveInto(window.sum.tally, taken.tally);
            window.fewestAlive = std::min(window.fewestAlive, alive);
            if (now - window.start >= settings.seconds - 1e-3)
                break;
        } else if (taken.lived == settings.clients || now - start >= settings.warmup) {
            measuring = true;
            window.start = now;
            window.cpuStart = cpuSeconds();
            std::cout << "Measuring for " << settings.seconds << " s: " << taken.lived << " of " << settings.clients
                      << " clients alive" << std::endl;
        }
    }
    if (measuring)
        printSummary(window, settings.clients, loggedIn, alive, loadgen::steadyNow());
    else
        std::cout << "Loadgen stopped before measuring: logged in " << loggedIn << ", alive " << alive << std::endl;
    return loggedIn > 0;
}

int runClients(const Settings& settings) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(settings.port));
    if (inet_pton(AF_INET, settings.host.c_str(), &server.sin_addr) != 1) {
        std::cerr << "loadgen: not a numeric IPv4 address: " << settings.host << "\n";
        return 2;
    }
    Groups groups;
    for (int g = 0; g < settings.threads; ++g) {
        std::vector<std::unique_ptr<loadgen::LoadClient>> clients;
        for (int i = g; i < settings.clients; i += settings.threads)
            clients.emplace_back(new loadgen::LoadClient(
                i, settings.clients, settings.name + "-" + std::to_string(i), addressOf(settings, i)));
        groups.emplace_back(new loadgen::ClientGroup(std::move(clients), server));
    }
    std::cout << "Loadgen: " << settings.clients << " clients on " << groups.size() << " threads against "
              << settings.host << ":" << settings.port << ", from " << settings.from << " to "
              << addressOf(settings, settings.clients - 1) << std::endl;
    for (auto& group : groups)
        group->start();
    bool anyLoggedIn = play(groups, settings);
    for (auto& group : groups)
        group->stop();
    return anyLoggedIn ? 0 : 1;
}

int runRawSendto(const Settings& settings) {
    loadgen::RawSendResult raw = loadgen::measureRawSendto(settings.rawRecipients, settings.rawSeconds);
    char text[256];
    std::snprintf(text, sizeof text,
                  "Raw sendto: %.0f datagrams/s of 1499 bytes from one thread to %d loopback sockets, "
                  "%.1f %% delivered, %d failed",
                  raw.sentPerSecond, settings.rawRecipients, 100 * raw.delivered, raw.failures);
    std::cout << text << std::endl;
    return 0;
}


}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    po::options_description options("Allowed options");
    options.add_options()
        ("help", "produce help message")
        ("host", po::value<std::string>(&settings.host)->default_value(settings.host), "the region server's address")
        ("from", po::value<std::string>(&settings.from)->default_value(settings.from),
         "the clients' first address: --per-address clients connect from it, as many from the address after it, ...")
        ("per-address", po::value<int>(&settings.perAddress)->default_value(settings.perAddress),
         "clients from one address, 1 to 256 (a server takes at most 256 players from one)")
        ("port", po::value<int>(&settings.port)->default_value(settings.port), "the region server's game port")
        ("clients", po::value<int>(&settings.clients)->default_value(settings.clients), "number of clients, 1 to 5000")
        ("threads", po::value<int>(&settings.threads)->default_value(settings.threads), "threads sharing the clients")
        ("warmup", po::value<double>(&settings.warmup)->default_value(settings.warmup),
         "at most this many seconds until every client has come alive; then the measuring starts anyway")
        ("seconds", po::value<double>(&settings.seconds)->default_value(settings.seconds), "seconds measured")
        ("name", po::value<std::string>(&settings.name)->default_value(settings.name), "client names: NAME-0, NAME-1, ...")
        ("raw-sendto", po::value<double>(&settings.rawSeconds)->default_value(0),
         "instead: measure plain sendto of 1499-byte datagrams to loopback for this many seconds")
        ("raw-recipients", po::value<int>(&settings.rawRecipients)->default_value(settings.rawRecipients),
         "receiving sockets of the raw measurement");
    try {
        if (!tools::parseCommandLine(argc, argv, options))
            return 1;
        tools::require(settings.clients >= 1 && settings.clients <= 5000, "bad --clients: expected 1 to 5000");
        tools::require(settings.threads >= 1 && settings.threads <= 64, "bad --threads: expected 1 to 64");
        tools::require(settings.port >= 1 && settings.port <= 65535, "bad --port: expected 1 to 65535");
        tools::require(settings.seconds > 0 && settings.warmup >= 0, "bad --seconds or --warmup");
        tools::require(settings.perAddress >= 1 && settings.perAddress <= 256, "bad --per-address: expected 1 to 256");
        // Throws for a --from that is no address, or too near the end of its /8 for all clients.
        addressOf(settings, settings.clients - 1);
        tools::require(settings.rawSeconds >= 0 && settings.rawRecipients >= 1 && settings.rawRecipients <= 5000,
              "bad --raw-sendto or --raw-recipients");
    } catch (const std::exception& e) {
        std::cerr << "loadgen: " << e.what() << "\n";
        return 2;
    }
    settings.threads = std::min(settings.threads, settings.clients);
    tools::onStopSignals();
    if (settings.rawSeconds > 0)
        return runRawSendto(settings);
    return runClients(settings);
}
