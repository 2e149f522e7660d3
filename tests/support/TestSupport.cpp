#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "Server/RegionHandler.h"

namespace testsupport {

void linkRegion(Region* region, const tcpConnectionPtr& link) {
    region->setTcpSocket(link);
    link->takenAsLink = true;
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int decodeStatus(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

}  // namespace

StdoutCapture::StdoutCapture() {
    fflush(stdout);
    char name[] = "/tmp/vemtra-stdout-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    path_ = name;
    savedFd_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() { text(); }

std::string StdoutCapture::text() {
    if (!done_) {
        fflush(stdout);
        dup2(savedFd_, STDOUT_FILENO);
        close(savedFd_);
        text_ = readFile(path_);
        unlink(path_.c_str());
        done_ = true;
    }
    return text_;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workDir, bool withInput) {
    int out[2];
    int in[2] = {-1, -1};
    if (pipe(out) != 0 || (withInput && pipe(in) != 0))
        throw std::runtime_error("pipe failed");
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        // A test killed by its timeout or a crash runs no destructor: the child must not outlive it,
        // holding its ports (and any lock the test inherited) with nobody left to stop it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(126);
        if (withInput) {
            dup2(in[0], STDIN_FILENO);
        } else {
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, STDIN_FILENO);
        }
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        if (chdir(workDir.c_str()) != 0)
            _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    outFd_ = out[0];
    if (withInput) {
        close(in[0]);
        inFd_ = in[1];
    }
}

ChildProcess::~ChildProcess() {
    kill();
    if (outFd_ >= 0)
        close(outFd_);
    closeInput();
}

bool ChildProcess::readSome(double timeoutSeconds) {
    if (outFd_ < 0)
        return false;
    pollfd p{outFd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(timeoutSeconds * 1000));
    if (ready <= 0)
        return false;
    char buffer[4096];
    ssize_t n = read(outFd_, buffer, sizeof buffer);
    if (n <= 0) {
        close(outFd_);
        outFd_ = -1;
        return false;
    }
    output_.append(buffer, static_cast<size_t>(n));
    return true;
}

void ChildProcess::readAvailable() {
    while (readSome(0)) {
    }
}

bool ChildProcess::waitForOutput(const std::string& text, double timeoutSeconds) {
    auto start = std::chrono::steady_clock::now();
    while (output_.find(text) == std::string::npos) {
        double left = timeoutSeconds - secondsSince(start);
        if (left <= 0 || outFd_ < 0)
            return output_.find(text) != std::string::npos;
        readSome(left);
    }
    return true;
}

void ChildProcess::reap(bool block) {
    if (pid_ < 0 || status_ >= 0)
        return;
    int raw = 0;
    if (waitpid(pid_, &raw, block ? 0 : WNOHANG) == pid_)
        status_ = decodeStatus(raw);
}

bool ChildProcess::waitForExit(double timeoutSeconds) {
    auto start = std::chrono::steady_clock::now();
    while (status_ < 0) {
        // Keep draining the output so the child never blocks on a full pipe.
        while (readSome(0)) {
        }
        reap(false);
        if (status_ >= 0)
            break;
        double left = timeoutSeconds - secondsSince(start);
        if (left <= 0)
            return false;
        if (!readSome(left < 0.02 ? left : 0.02) && outFd_ < 0)
            usleep(10000);
    }
    while (readSome(0)) {
    }
    return true;
}

void ChildProcess::writeInput(const std::string& text) {
    if (inFd_ >= 0 && write(inFd_, text.data(), text.size()) < 0)
        throw std::runtime_error("write to child failed");
}

void ChildProcess::closeInput() {
    if (inFd_ >= 0)
        close(inFd_);
    inFd_ = -1;
}

void ChildProcess::kill() {
    reap(false);
    if (pid_ > 0 && status_ < 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& workDir, double timeoutSeconds) {
    ChildProcess child(argv, workDir);
    ProcessResult result;
    result.timedOut = !child.waitForExit(timeoutSeconds);
    child.kill();
    result.status = child.status();
    result.output = child.output();
    return result;
}

std::string makeTempDir() {
    char name[] = "/tmp/vemtra-test-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error("mkdtemp failed");
    return name;
}

namespace {

// Whether a socket of that type can bind the port on every address, as the server's sockets do.
bool canBind(int type, uint16_t port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return free;
}

// Claims the port for this process until it ends, against every other test process that asks: a
// lock on a file named after the port. Two tests starting at once could otherwise both find a port
// free and both hand it to a server, and one server would fail to bind it. Where no lock can be
// had, the bind check alone decides.
bool claimPort(uint16_t port) {
    const std::string dir = "/tmp/vemtra-test-ports";
    mkdir(dir.c_str(), 0777);
    int fd = open((dir + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // the descriptor stays open: the lock lasts as long as the process
}

}  // namespace

// The ports come from below the kernel's ephemeral range (32768 and up here), which every
// connecting socket of every test running in parallel draws from: a port handed out by bind(0)
// could be taken by someone's connect() before the test binds it. Each process starts at its own
// random place, so parallel tests rarely even probe the same port, and a port is claimed before it
// is handed out (claimPort).
int freePort() {
    static std::mt19937 random(static_cast<unsigned>(getpid()) ^
                               static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> pick(10000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port = static_cast<uint16_t>(pick(random));
        if (claimPort(port) && canBind(SOCK_STREAM, port) && canBind(SOCK_DGRAM, port))
            return port;
    }
    throw std::runtime_error("no free port found");
}

bool runIoUntil(boost::asio::io_context& io, const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io.restart();
        io.run_for(std::chrono::milliseconds(5));
    }
    return true;
}

int openDescriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir)
        return -1;
    int n = 0;
    while (dirent* entry = readdir(dir))
        n += entry->d_name[0] != '.';
    closedir(dir);
    return n;
}

long residentKb(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

ServerSetting::ServerSetting(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
}

ServerSetting::~ServerSetting() { unsetenv(name_); }

}  // namespace testsupport
