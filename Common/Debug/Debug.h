#pragma once

#include <cstddef>
#include <string>

// Diagnostic lines on standard output: "id:<own id hex>:[<synchronised clock>] " + the message.
// Callers end their messages with "\n" themselves. A message is cut at 1023 characters.

namespace LogType {
enum LogType {
    Error = 0,
    Info = 1,
    Warnings = 2,
    RareReceivedMessage = 3,
    ReceivedMessage = 4,
    FrequentReceivedMessage = 5,
    Everything = 6
};
}

void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugLog(LogType::LogType type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Text received from the network, made safe to print: every byte outside printable ASCII, and the
// backslash, becomes \xNN (two lower-case hex digits), so a peer cannot break lines, send terminal
// escape codes or forge lines of its own in the server's output.
std::string escapeWireText(const char* data, std::size_t length);
inline std::string escapeWireText(const std::string& text) { return escapeWireText(text.data(), text.size()); }
