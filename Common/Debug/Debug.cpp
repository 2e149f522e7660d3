#include "Common/Debug/Debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Common/Engine/Timer.h"
#include "Common/Network/Network.h"

namespace {

enum { max_length = 1024 };

// Formats into buffer (always terminated). When the text had to be cut and so lost its final
// newline, the last kept character becomes one, so the next line's prefix starts a new line.
// Declared a printf-like function of a va_list: its callers' formats are checked where they are
// written (DebugPrint's and DebugLog's callers), and the compiler knows this format is one of them.
__attribute__((format(printf, 2, 0))) void formatBounded(char (&buffer)[max_length], const char* format,
                                                         va_list args) {
    int wanted = vsnprintf(buffer, max_length, format, args);
    if (wanted >= max_length && buffer[max_length - 2] != '\n')
        buffer[max_length - 2] = '\n';
}

void writeLine(const char* message) {
    char time_buffer[128];
    snprintf(time_buffer, sizeof time_buffer, "id:%llx:[%u] ",
             static_cast<unsigned long long>(Network::getInstance()->ownId),
             static_cast<unsigned>(Timer::getCurSyncedTime()));
    // One output call per line: stdio locks the stream per call, so lines of two threads never mix.
    printf("%s%s", time_buffer, message);
}

}  // namespace

void DebugPrint(const char* format, ...) {
    char buffer[max_length];
    va_list args;
    va_start(args, format);
    formatBounded(buffer, format, args);
    va_end(args);
    writeLine(buffer);
}

void DebugLog(LogType::LogType type, const char* format, ...) {
    if (static_cast<unsigned>(type) > LogType::Everything)
        return;
    char buffer[max_length];
    va_list args;
    va_start(args, format);
    formatBounded(buffer, format, args);
    va_end(args);
    writeLine(buffer);
}

std::string escapeWireText(const char* data, std::size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 0xf];
        }
    }
    return text;
}
