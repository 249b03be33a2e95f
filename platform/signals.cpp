// Interrupt signals held through the process's signal mask: a blocked signal stays pending and is
// delivered as soon as it is unblocked.
#include "platform/signals.h"

#include <csignal>
#include <initializer_list>

namespace {

sigset_t maskBeforeHold;
bool held = false;

} // namespace

bool holdInterrupts() {
    if (held) {
        return true;
    }
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&interrupts, signalNumber);
    }
    held = sigprocmask(SIG_BLOCK, &interrupts, &maskBeforeHold) == 0;
    return held;
}

void releaseInterrupts() {
    if (!held) {
        return;
    }
    held = false;
    sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}
