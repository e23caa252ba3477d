/*
 * Tests the contract of Event: zero or negative counts answer at once, manual-reset and auto-reset
 * events differ in whether a wait lowers them, waiters wake on Set and time out otherwise, huge
 * counts do not cut a wait short, and Set keeps errno. Waiting threads run through std::async, and
 * every wait on their futures is bounded by kPrompt, so a hang fails the test instead of blocking
 * the run. The signal tests share g_signalledEvent and g_handlerRuns with the handler. The fixture
 * resets both around each test, and the scoped handler puts the previous action back.
 */
#include "core/Event.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <thread>
#include <vector>

#include "core/Chrono.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for "returns promptly" under sanitizers and a loaded machine.
constexpr auto kPrompt = 10s;

// One row: the kind of event, whether it is raised before the wait, and a count of zero or less
// that must not block.
struct ImmediateWaitCase {
    bool autoReset;
    bool raised;
    long milliseconds;
};

class EventImmediateWait : public ::testing::TestWithParam<ImmediateWaitCase> {};

TEST_P(EventImmediateWait, ZeroOrNegativeCountAnswersAtOnceWithTheState) {
    const ImmediateWaitCase& row = GetParam();
    Event event(row.autoReset);
    if (row.raised) {
        event.Set();
    }
    const auto start = Clock::now();
    // For a raised auto-reset event this successful Wait also lowers it; only the returned state
    // is checked here.
    EXPECT_EQ(event.Wait(row.milliseconds), row.raised);
    EXPECT_LT(Clock::now() - start, kPrompt);
}

// Covers both kinds, raised or not, with counts 0 and -5. LONG_MIN must also answer false at once
// and not turn into a long wait.
INSTANTIATE_TEST_SUITE_P(
    Counts, EventImmediateWait,
    ::testing::Values(ImmediateWaitCase{false, false, 0}, ImmediateWaitCase{false, false, -5},
                      ImmediateWaitCase{false, true, 0}, ImmediateWaitCase{false, true, -5},
                      ImmediateWaitCase{true, false, 0}, ImmediateWaitCase{true, false, -5},
                      ImmediateWaitCase{true, true, 0}, ImmediateWaitCase{true, true, -5},
                      ImmediateWaitCase{false, false, LONG_MIN}));

TEST(Event, StartsLowered) {
    Event event(false);
    EXPECT_FALSE(event.IsRaised());
    EXPECT_FALSE(event.Wait(0));
}

TEST(Event, ManualResetStaysRaisedForEveryWait) {
    Event event(false);
    event.Set();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(event.Wait(0));
        EXPECT_TRUE(event.Wait(1000));
        EXPECT_TRUE(event.IsRaised());
    }
    event.WaitForever();
    EXPECT_TRUE(event.IsRaised());
}

TEST(Event, AutoResetIsLoweredByTheFirstSuccessfulWait) {
    Event event(true);
    event.Set();
    EXPECT_TRUE(event.IsRaised());
    EXPECT_TRUE(event.Wait(1000));
    EXPECT_FALSE(event.IsRaised());
    EXPECT_FALSE(event.Wait(0));

    event.Set();
    event.WaitForever();
    EXPECT_FALSE(event.IsRaised());
}

TEST(Event, SetWakesEveryWaiterOfAManualResetEvent) {
    Event event(false);
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
        // The long count keeps each waiter blocked until Set. A waiter that reaches Wait after the
        // 50 ms sleep still returns true, because a manual-reset event stays raised.
        waiters.push_back(std::async(std::launch::async, [&event] { return event.Wait(100000); }));
    }
    std::this_thread::sleep_for(50ms);
    const auto start = Clock::now();
    event.Set();
    for (auto& waiter : waiters) {
        EXPECT_TRUE(waiter.get());
    }
    EXPECT_LT(Clock::now() - start, kPrompt);
}

TEST(Event, OneRaiseOfAnAutoResetEventReleasesExactlyOneWaiter) {
    Event event(true);
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 3; ++i) {
        // The two waiters that are not released time out after 1500 ms and return false, so the
        // sum is 1. After every get() all waiters are done, so a lowered event shows that the
        // single raise was consumed.
        waiters.push_back(std::async(std::launch::async, [&event] { return event.Wait(1500); }));
    }
    std::this_thread::sleep_for(50ms);
    event.Set();
    int released = 0;
    for (auto& waiter : waiters) {
        released += waiter.get() ? 1 : 0;
    }
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(event.IsRaised());
}

TEST(Event, WaitWithoutRaiseTimesOutAfterItsCount) {
    Event event(false);
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(100));
    const auto elapsed = Clock::now() - start;
    // A lower bound of 90 ms checks that the wait did not end much before its 100 ms count.
    EXPECT_GE(elapsed, 90ms);
    EXPECT_LT(elapsed, kPrompt);
}

TEST(Event, RaiseFromAnotherThreadEndsWaitForever) {
    Event event(false);
    auto waiter = std::async(std::launch::async, [&event] {
        event.WaitForever();
        return event.IsRaised();
    });
    std::this_thread::sleep_for(20ms);
    event.Set();
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// A huge count must wait for the raise, not overflow into an immediate time-out.
class EventHugeCount : public ::testing::TestWithParam<long> {};

TEST_P(EventHugeCount, WaitsUntilRaisedInsteadOfTimingOut) {
    Event event(false);
    const long count = GetParam();
    auto waiter = std::async(std::launch::async, [&event, count] { return event.Wait(count); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    event.Set();
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// The last row is one millisecond above kFarFuture, the cap that Wait applies to long counts.
INSTANTIATE_TEST_SUITE_P(
    Counts, EventHugeCount,
    ::testing::Values(LONG_MAX, LONG_MAX / 1000, LONG_MAX - 999,
                      std::chrono::duration_cast<std::chrono::milliseconds>(Quorv::kFarFuture).count() + 1));

// Set runs in signal handlers, where changing errno would spoil the error that the interrupted
// code is about to read.
TEST(Event, SetLeavesErrnoAlone) {
    Event event(false);
    errno = EDOM;
    event.Set();
    EXPECT_EQ(errno, EDOM);
}

// Raising an event from a real signal handler that runs on the very thread
// waiting on it. The handler is installed for the test only; the previous
// action is put back afterwards.
Event* g_signalledEvent = nullptr;
std::atomic<int> g_handlerRuns{0};

void RaiseFromHandler(int) {
    // Signal context: only Set and a lock-free counter.
    const int saved = errno;
    // ERANGE is set before Set, so the counter only counts runs in which Set left errno untouched.
    // The saved value is put back for the code the signal interrupted.
    errno = ERANGE;
    g_signalledEvent->Set();
    if (errno == ERANGE) {
        g_handlerRuns.fetch_add(1);
    }
    errno = saved;
}

class ScopedSignalHandler {
public:
    ScopedSignalHandler(int signal, void (*handler)(int), int flags) : signal(signal) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        // Installed stays false when sigaction fails, so the destructor only restores an action
        // that was replaced.
        installed = sigaction(signal, &action, &previous) == 0;
    }
    ~ScopedSignalHandler() {
        if (installed) {
            sigaction(signal, &previous, nullptr);
        }
    }
    bool Installed() const { return installed; }

private:
    int signal;
    struct sigaction previous {};
    bool installed = false;
};

enum class WaitKind { Timed, Forever };

struct SignalCase {
    bool autoReset;
    WaitKind wait;
    int flags;
};

class EventSignalTest : public ::testing::Test {
protected:
    // The handler's count is process-wide, so each test starts it from zero. The pointer is
    // cleared because it points at an Event on the test's stack.
    void SetUp() override { g_handlerRuns = 0; }
    void TearDown() override { g_signalledEvent = nullptr; }
};

class EventSignal : public EventSignalTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(EventSignal, HandlerOnTheWaitingThreadRaisesTheEvent) {
    const SignalCase& row = GetParam();
    Event event(row.autoReset);
    g_signalledEvent = &event;
    ScopedSignalHandler handler(SIGUSR1, RaiseFromHandler, row.flags);
    ASSERT_TRUE(handler.Installed());

    // The waiter hands its pthread_t over, so pthread_kill reaches the very thread that is blocked
    // in the wait, not a thread the kernel picks.
    std::promise<pthread_t> waiterId;
    std::atomic<bool> done{false};
    auto waiter = std::async(std::launch::async, [&] {
        waiterId.set_value(pthread_self());
        bool result = true;
        if (row.wait == WaitKind::Timed) {
            result = event.Wait(60000);
        } else {
            event.WaitForever();
        }
        done = true;
        return result;
    });
    const pthread_t target = waiterId.get_future().get();
    // Give the waiter time to go to sleep, so the signal interrupts the wait
    // itself; the outcome must be the same if it lands earlier.
    std::this_thread::sleep_for(50ms);
    // Checks that the waiter had not returned before the signal, so the signal is what ends the
    // wait.
    EXPECT_FALSE(done.load());
    ASSERT_EQ(pthread_kill(target, SIGUSR1), 0);
    ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(g_handlerRuns.load(), 1);
    // A manual-reset event stays raised. An auto-reset one was lowered by the wait that the
    // handler's raise ended.
    EXPECT_EQ(event.IsRaised(), !row.autoReset);
}

// With flags 0 the interrupted system call returns to Event, and with SA_RESTART the kernel may
// restart it. In both cases the wait must return true after exactly one handler run.
INSTANTIATE_TEST_SUITE_P(Waits, EventSignal,
                         ::testing::Values(SignalCase{false, WaitKind::Timed, 0},
                                           SignalCase{true, WaitKind::Timed, 0},
                                           SignalCase{false, WaitKind::Forever, 0},
                                           SignalCase{true, WaitKind::Forever, 0},
                                           SignalCase{false, WaitKind::Timed, SA_RESTART},
                                           SignalCase{false, WaitKind::Forever, SA_RESTART},
                                           SignalCase{true, WaitKind::Forever, SA_RESTART}));

// Signals landing on a thread that is itself inside Set on the same event: a
// lock held by Set would deadlock here.
TEST_F(EventSignalTest, HandlerLandingInsideSetDoesNotBlock) {
    Event event(false);
    g_signalledEvent = &event;
    ScopedSignalHandler handler(SIGUSR1, RaiseFromHandler, 0);
    ASSERT_TRUE(handler.Installed());

    std::promise<pthread_t> setterId;
    std::atomic<bool> stop{false};
    auto setter = std::async(std::launch::async, [&] {
        setterId.set_value(pthread_self());
        while (!stop.load()) {
            // Set is called in a tight loop, so the signals land inside Set again and again.
            event.Set();
        }
    });
    const pthread_t target = setterId.get_future().get();
    constexpr int kSignals = 200;
    // Each signal is sent only after the previous handler run is counted. Two pending SIGUSR1
    // signals could merge into one, and the exact count i + 1 would then fail.
    for (int i = 0; i < kSignals; ++i) {
        ASSERT_EQ(pthread_kill(target, SIGUSR1), 0);
        const auto deadline = Clock::now() + kPrompt;
        while (g_handlerRuns.load() <= i && Clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_EQ(g_handlerRuns.load(), i + 1);
    }
    stop = true;
    ASSERT_EQ(setter.wait_for(kPrompt), std::future_status::ready);
    // The loop's Set calls and the handlers' Set calls leave a manual-reset event raised.
    EXPECT_TRUE(event.IsRaised());
}

}  // namespace
