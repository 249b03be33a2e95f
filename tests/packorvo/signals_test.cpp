// Holding the interrupt signals: one raised while they are held takes effect only when they are
// released.
#include "platform/signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

volatile sig_atomic_t received = 0;

void countSignal(int) {
    received = received + 1;
}

TEST(InterruptHold, SignalRaisedWhileHeldTakesEffectOnRelease) {
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signalNumber);
        received = 0;
        const auto previous = std::signal(signalNumber, countSignal);
        ASSERT_TRUE(holdInterrupts());
        ASSERT_TRUE(holdInterrupts()); // no nesting: one release ends the hold
        std::raise(signalNumber);
        EXPECT_EQ(received, 0);
        releaseInterrupts();
        EXPECT_EQ(received, 1);
        std::raise(signalNumber);
        EXPECT_EQ(received, 2);
        releaseInterrupts(); // not held: changes nothing
        std::signal(signalNumber, previous);
    }
}

// The hold keeps every other signal as it was, and the release puts back a mask set before it.
TEST(InterruptHold, ReleaseRestoresTheMaskBeforeTheHold) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t original;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &original), 0);
    ASSERT_TRUE(holdInterrupts());
    sigset_t during;
    sigprocmask(SIG_SETMASK, nullptr, &during);
    EXPECT_EQ(sigismember(&during, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&during, SIGTERM), 1);
    EXPECT_EQ(sigismember(&during, SIGUSR2), 0);
    releaseInterrupts();
    sigset_t after;
    sigprocmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGUSR1), 1);
    EXPECT_EQ(sigismember(&after, SIGTERM), 0);
    sigprocmask(SIG_SETMASK, &original, nullptr);
}

} // namespace
