// The console on a POSIX terminal: output to standard error when it is a terminal, keys from standard
// input when it is a terminal, switched to non-canonical mode for single-key reads.
#include "platform/console.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

bool consoleIsTerminal() {
    static const bool terminal = isatty(STDERR_FILENO) == 1;
    return terminal;
}

termios savedMode;
volatile sig_atomic_t modeChanged = 0;

// Puts the terminal back as it was. SIGTTOU is blocked meanwhile so that a process moved to the
// background since the switch restores the mode instead of being stopped.
void restoreMode() {
    if (modeChanged) {
        sigset_t stopSignal;
        sigset_t previous;
        sigemptyset(&stopSignal);
        sigaddset(&stopSignal, SIGTTOU);
        sigprocmask(SIG_BLOCK, &stopSignal, &previous);
        tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        modeChanged = 0;
    }
}

// Restores the terminal, then lets the signal take its default action (SA_RESETHAND has put it back;
// the signal is delivered again as soon as this handler returns).
void restoreOnSignal(int signalNumber) {
    const int cause = errno;
    restoreMode();
    raise(signalNumber);
    errno = cause;
}

// A process in a background job must not touch its controlling terminal: changing the mode or reading
// would stop it (SIGTTOU, SIGTTIN). A terminal that is not the controlling one has no foreground group.
bool inForeground() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground < 0 || foreground == getpgrp();
}

// Switches standard input to non-canonical, no-echo mode once. False when it is not a terminal, or
// while the process runs in the background.
bool keyboardReady() {
    static int state = -1; // -1 not tried, 0 no keyboard, 1 ready
    if (state >= 0) {
        return state == 1 && inForeground();
    }
    if (isatty(STDIN_FILENO) == 1 && !inForeground()) {
        return false; // tried again once the job is in the foreground
    }
    state = 0;
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &savedMode) != 0) {
        return false;
    }
    termios keyMode = savedMode;
    keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keyMode.c_cc[VMIN] = 1;
    keyMode.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keyMode) != 0) {
        return false;
    }
    modeChanged = 1;
    std::atexit(restoreMode);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous;
        // A signal the caller chose to ignore (nohup) stays ignored; a handler of the caller stays too.
        if (sigaction(signalNumber, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL ||
            (previous.sa_flags & SA_SIGINFO) != 0) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = restoreOnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        sigaction(signalNumber, &action, nullptr);
    }
    state = 1;
    return true;
}

} // namespace

bool consoleShown() {
    return consoleIsTerminal();
}

void consoleDiscardKeys() {
    if (isatty(STDIN_FILENO) == 1 && inForeground()) {
        tcflush(STDIN_FILENO, TCIFLUSH);
    }
}

void consoleClear() {
    if (!consoleIsTerminal()) {
        return;
    }
    std::fflush(stdout);
    std::fputs("\x1b[2J\x1b[H", stderr);
}

void consolePrintf(const char* format, ...) {
    if (!consoleIsTerminal()) {
        return;
    }
    std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

void consoleProgress(uint64_t done, uint64_t total, const char* unit) {
    if (!consoleIsTerminal()) {
        return;
    }
    using Clock = std::chrono::steady_clock;
    static Clock::time_point lastShown;
    static uint64_t lastTotal = 0;
    static uint64_t lastDone = 0;
    static std::string lastUnit;
    static bool shown = false;
    const Clock::time_point now = Clock::now();
    // A new count (another total or unit) and the end of one are shown at once, the rest at most four
    // times a second.
    const bool newCount = !shown || total != lastTotal || lastUnit != unit;
    const bool due =
        newCount || (done == total && lastDone != total) || now - lastShown >= std::chrono::milliseconds(250);
    if (!due) {
        return;
    }
    shown = true;
    lastShown = now;
    lastTotal = total;
    lastDone = done;
    if (newCount) {
        lastUnit = unit;
    }
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(std::min(done, total) * 100 / total);
    consolePrintf("%6llu of %llu %s (%u%%)\r", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), unit, percent);
}

void consoleProgressEnd() {
    consolePrintf("\x1b[K");
}

bool consoleKeyWaiting() {
    if (!keyboardReady()) {
        return false;
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    int ready;
    do {
        ready = poll(&input, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 && (input.revents & POLLIN) != 0;
}

int consoleReadKey() {
    if (!keyboardReady()) {
        return -1;
    }
    unsigned char key;
    ssize_t done;
    do {
        done = read(STDIN_FILENO, &key, 1);
    } while (done < 0 && errno == EINTR);
    return done == 1 ? key : -1;
}
