/*
 * Turns network and game counters into rates and appends them to a file as one comma-separated row
 * per call, with a title row first. It also measures latency by matching the serials of sent and
 * received pings. frameDone counts frames, and once more than 1000 units of the monotonic clock
 * have passed, calcPrS turns the counter differences into rates. writeMeasurementToFile gathers
 * the scene counts, and writeRow formats the row under fileMutex. Latency slots form a ring
 * indexed by serial and are guarded by latencyMutex.
 */
#include "Common/Debug/Logger.h"

#include <cstdarg>

#include "Common/Debug/Debug.h"
#include "Common/Debug/ResourceMonitor.h"
#include "Common/Engine/Timer.h"
#include "Common/Network/Network.h"
#include "Common/Network/ReceiveBudgets.h"
#include "Common/Network/WatcherManager.h"
#include "Common/Scene/SceneGraph.h"

namespace {

// The 40 column titles, each 15 characters wide.
const char* const kTitles[] = {
    "Timestamp      ", "TCP pkg sent CS", "TCP pkg rcvd CS", "UDP pkg sent CS",
    "UDP pkg rcvd CS", "TCP bw sent CS ", "TCP bw rcvd CS ", "UDP bw sent CS ",
    "UDP bw rcvd CS ", "TCP pkg sent SS", "TCP pkg rcvd SS", "UDP pkg sent SS",
    "UDP pkg rcvd SS", "TCP bw sent SS ", "TCP bw rcvd SS ", "UDP bw sent SS ",
    "UDP bw rcvd SS ", "TCP pkg sent   ", "TCP pkg rcvd   ", "UDP pkg sent   ",
    "UDP pkg rcvd   ", "TCP bw sent    ", "TCP bw rcvd    ", "UDP bw sent    ",
    "UDP bw rcvd    ", "Players        ", "Watchers       ", "Projectiles    ",
    "CPU            ", "MEMORY         ", "FPS            ", "Latency        ",
    "Position X     ", "Position Y     ", "Position Z     ", "Srv change     ",
    "Srv connect    ", "Respawn rate   ", "Num Replicas   ", "Droped UDP Pgk ",
};

// Declared apart so the format attribute lets the compiler check the arguments of each call.
void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 63 characters of one field is dropped.
void appendf(std::string& out, const char* format, ...) {
    char field[64];
    va_list args;
    va_start(args, format);
    vsnprintf(field, sizeof field, format, args);
    va_end(args);
    out += field;
}

const char* const kBlankField = "               ";

}  // namespace

Logger* Logger::getInstance() {
    // Created thread-safely on first use (the first count may come from the I/O thread); never freed.
    static Logger* instance = new Logger();
    return instance;
}

Logger::Logger() : oldTime(Timer::getMonotonicTime()) {}

uint32_t Logger::getPingSerialNum() { return ping_serial_counter++; }

void Logger::sending_latency_serial(uint32_t serial, const boost::asio::ip::address& to) {
    // Serials that differ by a multiple of latency_ring_size share a slot, and the later serial
    // replaces the earlier one.
    const uint32_t slot = serial % latency_ring_size;
    std::lock_guard<std::mutex> lock(latencyMutex);
    latencySerialNum[slot] = serial;
    latencyTimeStamp[slot] = Timer::getMonotonicTime();
    latencyAddress[slot] = sourceKey(to);
    latencyAwaited[slot] = true;
    latencyLastInsertId = (slot + 1) % latency_ring_size;
}

void Logger::received_latency_serial(uint32_t serial, const boost::asio::ip::address& from) {
    const uint32_t slot = serial % latency_ring_size;
    const std::size_t source = sourceKey(from);
    std::lock_guard<std::mutex> lock(latencyMutex);
    // A reply counts only while its slot still awaits that serial from the same address key.
    // Clearing the flag means each serial is measured at most once, so duplicate, stale or foreign
    // replies are ignored.
    if (!latencyAwaited[slot] || latencySerialNum[slot] != serial || latencyAddress[slot] != source)
        return;
    latencyAwaited[slot] = false;
    lastLatency = Timer::getMonotonicTime() - latencyTimeStamp[slot];
}

void Logger::frameDone(float) {
    ++numberOfFramesSinceLast;
    calcPrS();
}

void Logger::calcPrS() {
    uint64_t now = Timer::getMonotonicTime();
    uint64_t elapsed = now - oldTime;
    // Below the threshold the counts keep accumulating. For example, with 1250 elapsed and 50
    // frames, factor is 0.8 and fps is 40.
    if (elapsed <= 1000)
        return;
    float factor = 1000 / static_cast<float>(elapsed);
    fps = static_cast<float>(numberOfFramesSinceLast) * factor;
    numberOfFramesSinceLast = 0;
    for (int i = 0; i < NUMBER_OF_MSG; ++i) {
        // Each counter is read once, so its rate and its new baseline come from the same reading.
        uint64_t p = packages[i], m = messages[i], b = bandwidth[i];
        packagesPrS[i] = static_cast<float>(p - oldPackages[i]) * factor;
        messagesPrS[i] = static_cast<float>(m - oldMessages[i]) * factor;
        bandwidthPrS[i] = static_cast<float>(b - oldBandwidth[i]) * factor;
        oldPackages[i] = p;
        oldMessages[i] = m;
        oldBandwidth[i] = b;
    }
    oldTime = now;
}

std::string Logger::headerLine() {
    std::string line;
    for (const char* title : kTitles)
        (line += title) += ',';
    return line + "\n";
}

std::string Logger::formatRow(const GameCounts& counts, int16_t cpu, unsigned long memory) {
    std::string row;
    appendf(row, "%15d,", static_cast<int>(Timer::getCurSyncedTime()));
    // The first eight rate columns come from kinds 0 to 3, packages then bandwidth, and the next
    // eight from kinds 4 to 7. The eight after those hold the sum of kind i and kind i+4, matching
    // the CS, SS and combined titles.
    for (const float* rates : {packagesPrS, bandwidthPrS})
        for (int i = 0; i < 4; ++i)
            appendf(row, "%15.0f,", static_cast<double>(rates[i]));
    for (const float* rates : {packagesPrS, bandwidthPrS})
        for (int i = 4; i < 8; ++i)
            appendf(row, "%15.0f,", static_cast<double>(rates[i]));
    for (const float* rates : {packagesPrS, bandwidthPrS})
        for (int i = 0; i < 4; ++i)
            appendf(row, "%15.0f,", static_cast<double>(rates[i] + rates[i + 4]));
    appendf(row, "%15u,%15u,%15u,", counts.players, counts.watchers, counts.projectiles);
    appendf(row, "%15d,%15lu,%4.10f,", cpu, memory, static_cast<double>(fps));
    // The Latency column is written as blanks.
    row += kBlankField;
    row += ',';
    for (int axis = 0; axis < 3; ++axis)
        appendf(row, "%10.4f,", 0.0);  // no position is tracked
    appendf(row, "%10.4f,%10.4f,", static_cast<double>(timeSinceServerChange),
            static_cast<double>(timeSinceServerConnect));
    row += kBlankField;
    row += ',';
    appendf(row, "%15u,", counts.replicas);
    // exchange(0) reads each count and resets it in one step, so these columns hold counts since
    // the previous row.
    appendf(row, "%15llu,", static_cast<unsigned long long>(droppedPackages.exchange(0)));
    appendf(row, "%15llu,", static_cast<unsigned long long>(gotControlOverProjectiles.exchange(0)));
    appendf(row, "%15llu\n", static_cast<unsigned long long>(gotControlOverPlayers.exchange(0)));
    return row;
}

void Logger::writeMeasurementToFile() {
    SceneGraph* scene = SceneGraph::getInstance();
    WatcherManager* watchers = Network::getInstance()->watcherManager;
    std::list<Transform*>* projectiles = scene->getListOfType(SceneGraphType::Projectile);
    GameCounts counts;
    counts.players = scene->numberOfPlayers();
    // A missing watcher manager or projectile list counts as zero.
    counts.watchers = watchers ? static_cast<unsigned>(watchers->watchers.size()) : 0;
    counts.projectiles = projectiles ? static_cast<unsigned>(projectiles->size()) : 0;
    counts.replicas = scene->numberOfReplicas();
    writeRow(counts);
}

void Logger::writeRow(const GameCounts& counts) {
    std::lock_guard<std::mutex> lock(fileMutex);
    // With no open file the row is dropped before CPU and memory are read.
    if (!pFile)
        return;
    // linesWritten counts rows across every file this Logger opens, so titles precede only its
    // first row.
    if (linesWritten == 0)
        fputs(headerLine().c_str(), pFile);
    ResourceMonitor* monitor = ResourceMonitor::getInstance();
    int16_t cpu = monitor->GetCPUusage();
    unsigned long memory = monitor->GetMemoryUsage();
    fputs(formatRow(counts, cpu, memory).c_str(), pFile);
    // Flushed after each row so that every row reaches the file at once.
    fflush(pFile);
    ++linesWritten;
}

void Logger::setFileToWriteTo(const std::string& name) {
    std::lock_guard<std::mutex> lock(fileMutex);
    filename = name;
    if (pFile)
        fclose(pFile);
    // Opened for appending, so an existing file keeps its rows. On failure pFile is null, and
    // writeRow then skips its rows.
    pFile = fopen(name.c_str(), "a+");
    if (!pFile)
        DebugLog(LogType::Error, "Error could not open log file\n");
}

void Logger::cleanup() {
    std::lock_guard<std::mutex> lock(fileMutex);
    if (pFile)
        fclose(pFile);
    // Reset to null so later rows are skipped and a second cleanup closes nothing.
    pFile = nullptr;
}
