#include "Server/MainLoop.h"

#include <sstream>

#include "Common/Debug/Debug.h"
#include "Common/Debug/Logger.h"
#include "Common/Engine/Timer.h"
#include "Common/Scene/SceneGraph.h"

bool shouldCollideAllObjects = false;
uint64_t time_used_in_func[MaxValues] = {0, 0, 0, 0, 0, 0};

namespace {

// The frame clock, constructed before main runs: the first frame's step covers the whole start-up.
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
    uint64_t now = Timer::getCurrentTime();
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

// The scene update, the send step and the remove step each catch their own failures, so that one
// bad object cannot stop the rest of the frame; a failure in any other step ends the frame and
// reaches the scheduler.
void mainLoop() {
    double dt = timer.getTimeDiff();
    accumulateFrameTime(dt);
    Logger::getInstance()->frameDone(static_cast<float>(dt));
    SceneGraph* scene = SceneGraph::getInstance();

    uint64_t t = Timer::getCurrentTime();
    try {
        scene->update(static_cast<float>(dt));
    } catch (...) {
        DebugPrint("scenegraph update got an execption\n");
    }
    t = updateTimeUsedInFunc(SceneUpdateFunc, t);

    try {
        scene->applyRemoveList();
    } catch (...) {
        DebugPrint("apply remove list got an execption\n");
    }
    updateTimeUsedInFunc(ApplyRemoveListFunc, t);
}
