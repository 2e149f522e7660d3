#pragma once

#include <csignal>

// Ctrl-C (SIGINT) and SIGTERM ask a tool to stop at its next turn instead of killing it, so it can
// print its totals and close what it opened.
namespace tools {

extern volatile std::sig_atomic_t stopRequested;

// Installs the handlers that set stopRequested.
void onStopSignals();

}  // namespace tools
