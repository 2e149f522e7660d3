/*
 * Points SIGINT and SIGTERM at a handler that only sets stopRequested, which the tools' loops
 * check each turn.
 */
#include "tools/common/StopSignal.h"

namespace tools {

volatile std::sig_atomic_t stopRequested = 0;

namespace {

void requestStop(int) { stopRequested = 1; }

}  // namespace

void onStopSignals() {
    // Zeroed sa_flags omit SA_RESTART, so a signal interrupts a blocking wait with EINTR.
    struct sigaction action = {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace tools
