// A coordinator for running region servers by hand: it welcomes every server that logs in, with
// its clock, and returns every dead player it is handed alive at the spawn point with full health.
// It runs until it is stopped.

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include <boost/program_options.hpp>

#include "peers/ScriptedCoordinator.h"

namespace po = boost::program_options;

namespace {

// "x,y,z" -> the point; false when the text is not three numbers.
bool parsePoint(const std::string& text, peers::Vec3& point) {
    std::istringstream in(text);
    char comma1 = 0, comma2 = 0;
    in >> point.x >> comma1 >> point.y >> comma2 >> point.z;
    return in && comma1 == ',' && comma2 == ',' && (in >> std::ws).eof();
}

}  // namespace

int main(int argc, char** argv) {
    int port = 21040;
    std::string spawn = "0,0,0";
    double seconds = 0;
    po::options_description options("Allowed options");
    options.add_options()
        ("help", "produce help message")
        ("port", po::value<int>(&port)->default_value(21040), "port to listen on (127.0.0.1)")
        ("spawn", po::value<std::string>(&spawn)->default_value("0,0,0"), "where dead players come back, x,y,z")
        ("seconds", po::value<double>(&seconds)->default_value(0), "stop after this many seconds, 0 = never");
    peers::Vec3 spawnPoint;
    try {
        po::variables_map values;
        po::store(po::parse_command_line(argc, argv, options), values);
        po::notify(values);
        if (values.count("help")) {
            std::cout << options << "\n";
            return 1;
        }
        if (port < 1 || port > 65535 || !parsePoint(spawn, spawnPoint))
            throw po::error("bad --port or --spawn");
    } catch (const po::error& e) {
        std::cerr << "coordinator: " << e.what() << "\n";
        return 2;
    }

    try {
        peers::ScriptedCoordinator coordinator(port);
        coordinator.spawnPosition = spawnPoint;
        coordinator.trace = &std::cout;
        std::cout << "Coordinator listening on 127.0.0.1:" << coordinator.port() << std::endl;
        if (seconds > 0)
            coordinator.pumpFor(seconds);
        else
            for (;;)
                coordinator.pump(1.0);
    } catch (const std::exception& e) {
        std::cerr << "coordinator: " << e.what() << "\n";
        return 2;
    }
    return 0;
}
