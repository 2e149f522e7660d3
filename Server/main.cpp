#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/program_options.hpp>
#include <boost/thread.hpp>

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Helpers.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Server/Console.h"
#include "Server/Gamelogic/VemtraEntryPoint.h"
#include "Server/MainLoop.h"
#include "Server/RegionHandler.h"

namespace po = boost::program_options;

// Provided by the runtime of a leak-checking build (LeakSanitizer, or AddressSanitizer with leak
// detection) and absent otherwise.
extern "C" void __lsan_do_leak_check() __attribute__((weak));

namespace {

enum ExitStatus { ExitNormal = 0, ExitHelp = 1, ExitStartupFailure = 2 };

struct Options {
    int ListenPort = 21042;
    int ServerId = 0;
    int timeLimitMinutes = 0;
    std::string configFilename;
    bool console = true;
    std::string coordHost;
    std::string coordPort;
    std::string statsFilename;
    bool shouldLog = true;
};

// A port outside 1..65535 is refused in the words of a value that does not convert, instead of being
// bound modulo 65536 while the log names another number.
void checkPort(int port) {
    if (port >= 1 && port <= 65535)
        return;
    po::validation_error error(po::validation_error::invalid_option_value, "port", "--port",
                               po::command_line_style::allow_long);
    error.set_substitute("value", std::to_string(port));
    throw error;
}

// The option table, in the order of the help output.
po::options_description makeOptionTable(Options& o) {
    po::options_description desc("Allowed options");
    desc.add_options()
        ("help", "produce help message")
        ("port", po::value<int>(&o.ListenPort)->default_value(21042), "set game server port")
        ("server-id", po::value<int>(&o.ServerId)->default_value(0), "game server id")
        ("timelimit", po::value<int>(&o.timeLimitMinutes)->default_value(0),
         "exit after <timelimit> minutes, default (0) is no timeout")
        ("configfile", po::value<std::string>(&o.configFilename)->default_value("server_config.cfg"),
         "config file for server regions")
        ("enable-console", po::value<bool>(&o.console)->default_value(true), "if the interactive console is enabled")
        ("coord-host", po::value<std::string>(&o.coordHost)->default_value("127.0.0.1"),
         "which address coordinator is listening on")
        ("coord-port", po::value<std::string>(&o.coordPort)->default_value("21040"),
         "which port the coordinator is listening on")
        ("collide-all", po::value<bool>(&shouldCollideAllObjects)->default_value(false),
         "should projectiles collide with projectiles")
        ("stats", po::value<std::string>(&o.statsFilename)->default_value("log.csv"), "log to this file")
        ("log", po::value<bool>(&o.shouldLog)->default_value(true), "enable logging");
    return desc;
}

// The exit handler: closes the measurement file if one is open.
void cleanupLog() { Logger::getInstance()->cleanup(); }

// The time limit ends the process from the I/O thread while the main thread may be in a frame:
// the measurement file is closed under its lock, and no exit handlers or static destructors run
// under the other threads.
void timeout(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted)
        return;
    DebugPrint("Timeout expired\n");
    cleanupLog();
    fflush(stdout);
    // _exit skips the leak check a leak-checking build runs at exit, so it runs here: a leak ends
    // the process with the sanitizer's report and its failure status instead of 0.
    if (__lsan_do_leak_check)
        __lsan_do_leak_check();
    _exit(ExitNormal);
}

void armTimeLimit(boost::asio::deadline_timer& timer, int minutes) {
    if (minutes <= 0)
        return;
    DebugPrint("Timelimit is %d minute(s)\n", minutes);
    timer.expires_from_now(boost::posix_time::minutes(minutes));
    timer.async_wait(&timeout);
}

// Every accepted connection takes a descriptor, and the soft limit a shell gives (often 1,024) is far
// below what the players of one region need: it is raised to the hard limit, which only the
// administrator can raise further. Failing that, the server runs with the limit it has.
void raiseDescriptorLimit() {
    rlimit descriptors;
    if (getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        return;
    if (descriptors.rlim_cur != descriptors.rlim_max) {
        rlimit raised = descriptors;
        raised.rlim_cur = descriptors.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            descriptors = raised;
    }
    if (descriptors.rlim_cur == RLIM_INFINITY)
        DebugPrint("Descriptor limit: none\n");
    else
        DebugPrint("Descriptor limit: %llu\n", static_cast<unsigned long long>(descriptors.rlim_cur));
}

// Every asynchronous handler of the process runs here. A handler that lets an exception out must
// not end the thread: it is logged and the service runs on.
void runIoService(boost::asio::io_service& io) {
    for (;;) {
        try {
            io.run();
            return;
        } catch (std::exception& e) {
            DebugPrint("boost error in io thread %s\n", e.what());
        }
    }
}

// Start-up, in its fixed order, then the scheduler for the rest of the process's life.
int runServer(int argc, char** argv) {
    Options options;
    po::options_description desc = makeOptionTable(options);
    po::variables_map vm;
    po::store(po::command_line_parser(argc, argv).options(desc).allow_unregistered().run(), vm);
    po::notify(vm);
    // Help wins over every value that converts; only a value that does not (thrown above) stops it.
    if (vm.count("help")) {
        std::cout << desc << "\n";
        return ExitHelp;
    }
    checkPort(options.ListenPort);

    if (options.console) {
        boost::thread console((InputServer()));
        console.detach();
    }
    if (options.shouldLog)
        Logger::getInstance()->setFileToWriteTo(options.statsFilename);
    atexit(cleanupLog);

    boost::asio::io_service io;
    RegionHandler* regions = RegionHandler::getInstance();
    regions->loadRegions(options.configFilename);
    regions->resolveHostNames();
    regions->service = &io;

    Network* network = Network::getInstance();
    network->ownId = static_cast<uint64_t>(static_cast<int64_t>(options.ServerId));
    SceneObjectFactory* factory = SceneObjectFactory::getInstance();
    factory->init(static_cast<uint32_t>(options.ServerId));
    regions->myself = regions->getRegion(static_cast<int>(factory->serverId));
    if (regions->myself == nullptr) {
        DebugLog(LogType::Error, "Argh myself is NULL\n");
        // Without its own region the server has no qport, no box and no neighbours to serve.
        return ExitStartupFailure;
    }

    VemtraEntryPoint game;
    game.init();

    raiseDescriptorLimit();
    network->init(static_cast<short>(options.ListenPort), &io);
    DebugPrint("Listening on port %i\n", options.ListenPort);

    boost::asio::deadline_timer timer(io);
    armTimeLimit(timer, options.timeLimitMinutes);

    boost::asio::io_service::work keepRunning(io);
    boost::thread ioThread([&io] { runIoService(io); });
    ioThread.detach();

    while (!network->connectToCoordinator(options.coordHost, options.coordPort, &io))
        boost::this_thread::sleep(boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(1));
    network->networkSender->sendServerLogin(static_cast<uint32_t>(options.ServerId), &network->coordinator);

    Helpers::registerMainLoopFunction(&mainLoop, 30);
    if (options.shouldLog)
        Helpers::registerMainLoopFunction(&logToFile, 1);
    Helpers::registerMainLoopFunction(&checkSurroundingServers, 1);
    Helpers::run();

    if (options.shouldLog)
        Logger::getInstance()->cleanup();
    timer.cancel();
    return ExitNormal;
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered, so that a reader on a pipe sees each diagnostic line as it is written.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return runServer(argc, argv);
    } catch (std::exception& e) {
        DebugPrint("boost error in main %s\n", e.what());
    } catch (...) {
        DebugPrint("Execption in main\n");
    }
    return ExitStartupFailure;
}
