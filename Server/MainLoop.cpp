#include "Server/MainLoop.h"

#include <list>
#include <sstream>

#include "Common/Collision/CollisionHandler.h"
#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/GameObjects/Player.h"
#include "Common/Gamelogic/General.h"
#include "Common/Network/MessageDispatcher.h"
#include "Common/Network/Network.h"
#include "Common/Network/Sender.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"
#include "Common/Scene/SceneObjectFactory.h"
#include "Server/Console.h"
#include "Server/Network/ServerPacketReceiver.h"
#include "Server/RegionHandler.h"

bool shouldCollideAllObjects = false;
uint64_t time_used_in_func[MaxValues] = {0, 0, 0, 0, 0, 0};

namespace {

// The frame clock, constructed before main runs: the first frame's step covers the whole start-up.
// It reads the monotonic clock, so a step of the wall clock moves no object and expires no replica
// or waiting player.
Timer timer;
// Frame time since the averages were last printed; starts full so the first frame clears them.
float PrintOutTimeUsedInFuncTimer = 1.0f;
bool first = true;

void accumulateFrameTime(double dt) {
    PrintOutTimeUsedInFuncTimer = static_cast<float>(PrintOutTimeUsedInFuncTimer + dt);
    if (PrintOutTimeUsedInFuncTimer >= 1.0f) {
        PrintOutTimeUsedInFunc();
        PrintOutTimeUsedInFuncTimer = 0;
    }
}

}  // namespace

uint64_t updateTimeUsedInFunc(Funcs f, uint64_t t) {
    uint64_t now = Timer::getMonotonicTime();
    time_used_in_func[f] = (time_used_in_func[f] + (now - t)) >> 1;
    return now;
}

void PrintOutTimeUsedInFunc() {
    if (first) {
        first = false;
    } else {
        DebugLog(LogType::Info, "####################################################### Time used in : \n");
        DebugLog(LogType::Info, "ReceiveFunc %llu\n", static_cast<unsigned long long>(time_used_in_func[ReceiveFunc]));
        DebugLog(LogType::Info, "CollissionFunc %llu\n",
                 static_cast<unsigned long long>(time_used_in_func[CollissionFunc]));
        DebugLog(LogType::Info, "SceneUpdateFunc %llu\n",
                 static_cast<unsigned long long>(time_used_in_func[SceneUpdateFunc]));
        DebugLog(LogType::Info, "SendFunc %llu\n", static_cast<unsigned long long>(time_used_in_func[SendFunc]));
        DebugLog(LogType::Info, "ConvertFunc %llu\n", static_cast<unsigned long long>(time_used_in_func[ConvertFunc]));
        DebugLog(LogType::Info, "ApplyRemoveListFunc %llu\n",
                 static_cast<unsigned long long>(time_used_in_func[ApplyRemoveListFunc]));
    }
    for (uint64_t& average : time_used_in_func)
        average = 0;
}

std::string writeOutBandwidth(float bw, bool /*bytes*/) {
    double value = bw;
    const char* unit = "B";
    if (bw >= 1024) {
        value = bw / 1024;
        unit = "KB";
    }
    if (bw >= 1048576) {
        value = bw / 1048576;
        unit = "MB";
    }
    if (bw >= 1073741824) {
        value = bw / 1073741824;
        unit = "GB";
    }
    std::ostringstream text;
    text << value << unit;
    return text.str();
}

// The scene's lists of the kinds the collision and console steps work on, as the collision step
// took them; a list is NULL while the scene never had an object of that kind.
struct FrameLists {
    std::list<Transform*>* players;
    std::list<Transform*>* motherShips;
    std::list<Transform*>* projectiles;
};

size_t sizeOf(const std::list<Transform*>* list) { return list ? list->size() : 0; }

// Carries out one console line on the main thread.
void runConsoleCommand(const std::string& command, const FrameLists& lists) {
    if (command == "players" || command == "pl") {
        answer(std::to_string(SceneGraph::getInstance()->numberOfPlayers()));
    } else if (command == "watchers" || command == "wt") {
        answer(std::to_string(Network::getInstance()->watcherManager->watchers.size()));
    } else if (command == "shots" || command == "sh") {
        answer(std::to_string(sizeOf(lists.projectiles)));
    } else if (command == "score" || command == "sc") {
        General* general = General::getInstance();
        answer(std::to_string(general->redTeamScore) + " - " + std::to_string(general->blueTeamScore));
    } else if (command == "reset all" || command == "ra") {
        if (lists.players)
            for (Transform* t : *lists.players)
                static_cast<Player*>(t)->respawn();
    } else {
        answer("unknown command");
    }
}

FrameLists collide(SceneGraph* scene) {
    FrameLists lists{scene->getListOfType(SceneGraphType::Player), scene->getListOfType(SceneGraphType::MotherShip),
                     scene->getListOfType(SceneGraphType::Projectile)};
    CollisionHandler::handleCollissionsBetween(lists.players, lists.projectiles);
    CollisionHandler::handleCollissionsBetween(lists.motherShips, lists.projectiles);
    if (shouldCollideAllObjects) {
        CollisionHandler::handleCollissionsBetween(lists.projectiles, lists.projectiles);
        CollisionHandler::handleCollissionsBetween(lists.players, lists.players);
    }
    return lists;
}

// One frame. The scene update, the send step and the remove step each catch their own failures, so
// that one bad object or peer cannot stop the rest of the frame; a failure in any other step ends
// the frame and reaches the scheduler.
void mainLoop() {
    double dt = timer.getTimeDiff();
    accumulateFrameTime(dt);
    Logger::getInstance()->frameDone(static_cast<float>(dt));
    SceneGraph* scene = SceneGraph::getInstance();
    Network* network = Network::getInstance();

    uint64_t t = Timer::getMonotonicTime();
    network->dispatchReceivedMessages(scene);
    network->messageDispatcher->ageWaitingPlayers(static_cast<float>(dt));
    // After the drain, so that a login that has arrived binds its connection before this looks.
    static_cast<ServerPacketReceiver*>(network->packetReceiver)->closeIdleConnections(network->messageDispatcher);
    t = updateTimeUsedInFunc(ReceiveFunc, t);

    FrameLists lists = collide(scene);
    t = updateTimeUsedInFunc(CollissionFunc, t);

    try {
        scene->update(static_cast<float>(dt));
    } catch (...) {
        DebugPrint("scenegraph update got an execption\n");
    }
    t = updateTimeUsedInFunc(SceneUpdateFunc, t);

    try {
        network->networkSender->sendMessages();
    } catch (...) {
        DebugPrint("Network::getInstance()->getSender()->sendMessages() threw an execption\n");
    }
    t = updateTimeUsedInFunc(SendFunc, t);

    network->watcherManager->convertPlayersToWatchers();
    t = updateTimeUsedInFunc(ConvertFunc, t);

    try {
        scene->applyRemoveList();
    } catch (...) {
        DebugPrint("apply remove list got an execption\n");
    }
    updateTimeUsedInFunc(ApplyRemoveListFunc, t);

    for (std::string command; pop(command);)
        runConsoleCommand(command, lists);
}

void logToFile() { Logger::getInstance()->writeMeasurementToFile(); }

void checkSurroundingServers() {
    try {
        RegionHandler::getInstance()->testConnectionToNearBy(static_cast<int>(SceneObjectFactory::getInstance()->serverId));
    } catch (...) {
        DebugPrint("check servers got an execption\n");
    }
    // A coordinator lost after start-up is reconnected by the same once-a-second check.
    Network::getInstance()->keepCoordinatorConnected();
}
