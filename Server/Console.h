#pragma once

#include <string>

// The operator's console: a thread reads lines from standard input and pushes them on a command
// stack; the frame's last step pops them, newest first, and carries them out on the main thread.

// Pushes a line on the command stack. Any thread.
void push(std::string s);
// Takes the newest line off the stack into s; false, with s unchanged, when the stack is empty.
bool pop(std::string& s);

// Writes one answer to a console command: the text and its newline in one output call on standard
// output, so that a diagnostic line of another thread never lands between them; then flushes.
void answer(const std::string& text);

// The console thread's body: pushes every line read from standard input, as read, until the input
// ends or fails.
struct InputServer {
    void operator()();
};
