#pragma once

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
