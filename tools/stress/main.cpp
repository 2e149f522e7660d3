// The stress program: loads one region server on 127.0.0.1 the way a hostile or unlucky crowd of
// clients would, and tells whether the server still answers afterwards.
//   stress flood --port P [--events N --per-datagram K --rate R --hostile-every H --pause S]
//   stress churn --port P [--cycles N --parallel P]
// Exit status: 0 when the server answered as it should, 1 when it did not, 2 for bad options.

#include <iostream>
#include <string>

#include <boost/program_options.hpp>

#include "tools/common/Options.h"
#include "tools/stress/Stress.h"

namespace po = boost::program_options;

namespace {

void requireRange(const char* name, double value, double low, double high) {
    tools::require(value >= low && value <= high, std::string("bad --") + name + " " + std::to_string(value) +
                                                      ": expected " + std::to_string(low) + " to " +
                                                      std::to_string(high));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode;
    int port = 21042;
    tools::FloodSettings flood;
    tools::ChurnSettings churn;
    po::options_description options("Allowed options");
    options.add_options()
        ("help", "produce help message")
        ("mode", po::value<std::string>(&mode), "flood or churn")
        ("port", po::value<int>(&port)->default_value(21042), "game port of the region server on 127.0.0.1")
        ("events", po::value<int>(&flood.events)->default_value(flood.events), "flood: ClientUpdates to send")
        ("per-datagram", po::value<int>(&flood.perDatagram)->default_value(flood.perDatagram),
         "flood: ClientUpdates in one datagram")
        ("rate", po::value<double>(&flood.rate)->default_value(flood.rate),
         "flood: ClientUpdates a second, 0 = as fast as possible")
        ("hostile-every", po::value<int>(&flood.hostileEvery)->default_value(flood.hostileEvery),
         "flood: one hostile datagram after this many good ones, 0 = none")
        ("pause", po::value<double>(&flood.pause)->default_value(flood.pause),
         "flood: seconds to wait between the player coming alive and the flood")
        ("cycles", po::value<int>(&churn.cycles)->default_value(churn.cycles), "churn: connect-login-disconnect cycles")
        ("parallel", po::value<int>(&churn.parallel)->default_value(churn.parallel), "churn: cycles at once");
    po::positional_options_description positional;
    positional.add("mode", 1);
    try {
        if (!tools::parseCommandLine(argc, argv, options, "Usage: stress flood|churn [options]\n", &positional))
            return 1;
        if (mode != "flood" && mode != "churn")
            throw po::error("the mode must be flood or churn");
        requireRange("port", port, 1, 65535);
        requireRange("events", flood.events, 1, 1e8);
        requireRange("per-datagram", flood.perDatagram, 1, 40);
        requireRange("rate", flood.rate, 0, 1e9);
        requireRange("hostile-every", flood.hostileEvery, 0, 1e8);
        requireRange("pause", flood.pause, 0, 3600);
        requireRange("cycles", churn.cycles, 1, 1e7);
        requireRange("parallel", churn.parallel, 1, 256);
    } catch (const std::exception& e) {
        std::cerr << "stress: " << e.what() << "\n";
        return 2;
    }
    flood.port = churn.port = port;
    return mode == "flood" ? tools::runFlood(flood, std::cout) : tools::runChurn(churn, std::cout);
}
