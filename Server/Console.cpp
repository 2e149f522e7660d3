#include "Server/Console.h"

#include <cstdio>
#include <iostream>
#include <stack>

#include <boost/thread/mutex.hpp>

namespace {

// The stack and its lock are shared with the detached console thread, which may still run while the
// process exits: they live on the heap and are never freed.
struct CommandStack {
    boost::mutex mutex;
    std::stack<std::string> buf;
};

CommandStack& commands() {
    static CommandStack* stack = new CommandStack();
    return *stack;
}

}  // namespace

void push(std::string s) {
    CommandStack& c = commands();
    boost::mutex::scoped_lock lock(c.mutex);
    c.buf.push(std::move(s));
}

bool pop(std::string& s) {
    CommandStack& c = commands();
    boost::mutex::scoped_lock lock(c.mutex);
    if (c.buf.empty())
        return false;
    s = std::move(c.buf.top());
    c.buf.pop();
    return true;
}

void answer(const std::string& text) {
    // stdio holds the stream's lock for the whole call, as for every diagnostic line.
    printf("%s\n", text.c_str());
    fflush(stdout);
}

void InputServer::operator()() {
    // Stops at the end of the input: reading on would push an endless run of empty lines.
    for (std::string line; std::getline(std::cin, line);)
        push(line);
}
