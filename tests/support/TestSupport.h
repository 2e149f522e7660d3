#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "Common/Network/ConnectionLimits.h"
#include "Common/Network/TcpConnection.h"

class Region;

namespace testsupport {

// Makes the connection the region's link, taken by the neighbour: what adopting it and the
// neighbour's ServerWelcome (or taking the neighbour's NearServer login) leave, so game state goes
// over it. A region given a socket by hand alone only holds it.
void linkRegion(Region* region, const tcpConnectionPtr& link);

// Lowers the connection limits for one test and restores them after it.
class LimitsForTest {
public:
    explicit LimitsForTest(const ConnectionLimits& limits) : saved_(connectionLimits()) {
        setConnectionLimitsForTests(limits);
    }
    ~LimitsForTest() { setConnectionLimitsForTests(saved_); }
    LimitsForTest(const LimitsForTest&) = delete;
    LimitsForTest& operator=(const LimitsForTest&) = delete;

private:
    ConnectionLimits saved_;
};

// True in the build the server ships in (Release, no sanitizers), the only one whose speed time
// limits may be asserted on; tests check the function everywhere and the timing only here.
constexpr bool kTimingAssertions = VEMTRA_TIMING_ASSERTIONS != 0;

// Collects what the process writes to standard output between construction and text().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string text();  // stops capturing (once) and returns everything written

private:
    int savedFd_ = -1;
    std::string path_;
    bool done_ = false;
    std::string text_;
};

// A child program with standard output and standard error on one pipe and standard input either
// closed or on a pipe of its own. The destructor kills it if it still runs.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::string& workDir, bool withInput = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads output until `text` has appeared or the time is up; true if it appeared.
    bool waitForOutput(const std::string& text, double timeoutSeconds);
    // Reads whatever output is there, without waiting.
    void readAvailable();
    // Waits for the process to end; false if it still runs after the time is up.
    bool waitForExit(double timeoutSeconds);
    void writeInput(const std::string& text);
    void closeInput();
    void kill();

    const std::string& output() const { return output_; }
    int status() const { return status_; }  // exit status, or 128 + signal; -1 while running
    pid_t pid() const { return pid_; }

private:
    bool readSome(double timeoutSeconds);
    void reap(bool block);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int inFd_ = -1;
    int status_ = -1;
    std::string output_;
};

struct ProcessResult {
    int status = -1;         // exit status, or 128 + signal
    bool timedOut = false;   // killed after the time limit
    std::string output;      // standard output and standard error, interleaved
};

// Sets an environment variable (a server's test-only setting) for the processes started next, and
// removes it when it goes.
class ServerSetting {
public:
    ServerSetting(const char* name, const std::string& value);
    ~ServerSetting();
    ServerSetting(const ServerSetting&) = delete;
    ServerSetting& operator=(const ServerSetting&) = delete;

private:
    const char* name_;
};

// Runs a program to its end with standard input closed, killing it after timeoutSeconds.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workDir, double timeoutSeconds);

// A fresh empty directory under the system's temporary folder.
std::string makeTempDir();

// A port that was free for both TCP and UDP on every address a moment ago, below the ephemeral range,
// and that no other test process has been handed while this one runs.
int freePort();

// Runs the I/O service alone, in short slices, until the condition holds (true) or the time is up
// (false): what the I/O thread does between two of the frame's receive steps.
bool runIoUntil(boost::asio::io_context& io, const std::function<bool()>& done, double seconds = 5);

std::string readFile(const std::string& path);

// The entries of /proc/<pid>/fd (the process's open descriptors); -1 when it cannot be read.
int openDescriptors(pid_t pid);
// The process's resident memory in kB (VmRSS of /proc/<pid>/status); -1 when it cannot be read.
long residentKb(pid_t pid);
void writeFile(const std::string& path, const std::string& text);

}  // namespace testsupport
