#include "process/SigActionManager.h"

#include <errno.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SignalTesting.h"

// Managers live until process exit, so every test takes signal numbers of its
// own. SIGCHLD and SIGTERM are left to child processes.
namespace {

using QuorvTest::CurrentAction;
using QuorvTest::FailureTextIs;
using QuorvTest::SendToSelf;
using QuorvTest::ThrownText;
using QuorvTest::WaitUntil;

QuorvTest::SignalCallLog g_calls;

// Handlers run in signal context: they only touch atomics.
template <int Id>
void Record(int, siginfo_t*, void*) {
    g_calls.Add(Id);
}

std::atomic<int> g_spoilerCalls{0};
void SpoilErrno(int, siginfo_t*, void*) {
    g_spoilerCalls.fetch_add(1);
    errno = EIO;
}

std::atomic<int> g_customCalls{0};
void CustomHandler(int) {
    g_customCalls.fetch_add(1);
}

std::atomic<pid_t> g_handlerThread{0};
void RecordThread(int, siginfo_t*, void*) {
    g_handlerThread.store(gettid());
}

std::atomic<int> g_counted{0};
void Count(int, siginfo_t*, void*) {
    g_counted.fetch_add(1);
}

void ThrowRuntimeError(int, siginfo_t*, void*) {
    throw std::runtime_error("handler failed");
}

void ThrowInt(int, siginfo_t*, void*) {
    throw 42;
}

std::shared_ptr<SigActionHandlerEntry> Entry(SigActionHandler handler, FrameworkInterface* iface = nullptr) {
    return std::make_shared<SigActionHandlerEntry>(SigActionHandlerEntry{iface, handler});
}

class SigActionManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.Clear();
        g_counted.store(0);
        g_customCalls.store(0);
    }
};

TEST_F(SigActionManagerTest, OneDeliveryCallsEveryHandlerInRegistrationOrder) {
    const int signum = SIGRTMIN + 14;
    SigActionManager::RegisterHandler(nullptr, signum, &Record<1>);
    SigActionManager::RegisterHandler(nullptr, signum, &Record<2>);
    SigActionManager::RegisterHandler(nullptr, signum, &Record<3>);

    ASSERT_EQ(kill(getpid(), signum), 0);
    ASSERT_TRUE(WaitUntil([] { return g_calls.Count() >= 3; }));
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1, 2, 3}));

    // Removing the middle one keeps the order of the others.
    SigActionManager::UnregisterHandler(nullptr, signum, &Record<2>);
    g_calls.Clear();
    SendToSelf(signum);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1, 3}));

    SigActionManager::UnregisterHandler(nullptr, signum, &Record<1>);
    SigActionManager::UnregisterHandler(nullptr, signum, &Record<3>);
}

TEST_F(SigActionManagerTest, TheSameHandlerTwiceIsCalledTwiceAndOneUnregistrationRemovesOne) {
    const int signum = SIGRTMIN + 0;
    SigActionManager::RegisterHandler(nullptr, signum, &Record<1>);
    SigActionManager::RegisterHandler(nullptr, signum, &Record<1>);
    SendToSelf(signum);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1, 1}));

    SigActionManager::UnregisterHandler(nullptr, signum, &Record<1>);
    g_calls.Clear();
    SendToSelf(signum);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1}));

    SigActionManager::UnregisterHandler(nullptr, signum, &Record<1>);
}

TEST_F(SigActionManagerTest, UnregisteringWhatIsNotRegisteredFails) {
    const int withManager = SIGRTMIN + 1;
    const int neverRegistered = SIGRTMIN + 5;
    SigActionManager::RegisterHandler(nullptr, withManager, &Record<1>);

    EXPECT_THAT(ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, neverRegistered, &Record<1>); }),
                FailureTextIs("UnregisterHandler", fmt::format("Missing SigActionManager for signal {}", neverRegistered)));

    const SigActionHandler other = &Record<2>;
    const std::string missing = ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, withManager, other); });
    EXPECT_THAT(missing,
                FailureTextIs("UnregisterHandler", fmt::format("Handler {} is missing, cannot unregister it", fmt::ptr(other))));
    EXPECT_THAT(missing, ::testing::ContainsRegex("Handler 0x[0-9a-f]+ is missing"));

    // The failed attempts changed nothing; once removed, the handler is missing too.
    SendToSelf(withManager);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1}));
    SigActionManager::UnregisterHandler(nullptr, withManager, &Record<1>);
    EXPECT_THAT(ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, withManager, &Record<1>); }),
                FailureTextIs("UnregisterHandler",
                              fmt::format("Handler {} is missing, cannot unregister it", fmt::ptr(&Record<1>))));
}

TEST_F(SigActionManagerTest, ASignalThatCannotBeCaughtIsRefusedAndLeavesNoManager) {
    const std::string refused =
        fmt::format("sigaction failed - error: {} [{}]", Error::GetErrorMessage(EINVAL), EINVAL);
    for (const int signum : {SIGKILL, SIGSTOP, 0, -1, _NSIG, 1000}) {
        SCOPED_TRACE(signum);
        EXPECT_THAT(ThrownText([&] { SigActionManager::RegisterHandler(nullptr, signum, &Record<1>); }),
                    FailureTextIs("SigActionRegistration", refused));
        EXPECT_THAT(ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, signum, &Record<1>); }),
                    FailureTextIs("UnregisterHandler", fmt::format("Missing SigActionManager for signal {}", signum)));
    }

    const int signum = SIGRTMIN + 9;
    SigActionManager::RegisterHandler(nullptr, signum, &Record<9>);
    SendToSelf(signum);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{9}));
    SigActionManager::UnregisterHandler(nullptr, signum, &Record<9>);
}

TEST_F(SigActionManagerTest, UnregisteringIgnoresTheInterface) {
    const int signum = SIGRTMIN + 2;
    QuorvTest::RecordingHost registeredWith;
    QuorvTest::RecordingHost unregisteredWith;
    SigActionManager::RegisterHandler(&registeredWith, signum, &Record<1>);
    SigActionManager::UnregisterHandler(&unregisteredWith, signum, &Record<1>);

    SendToSelf(signum);
    EXPECT_EQ(g_calls.Count(), 0);
    EXPECT_TRUE(registeredWith.Lines().empty());
    EXPECT_TRUE(unregisteredWith.Lines().empty());
}

TEST_F(SigActionManagerTest, AHandlerThatThrowsDoesNotKeepTheNextFromBeingCalled) {
    // Throwing is no business of a signal handler; the dispatcher is called the
    // way the kernel calls it, outside signal context.
    const int signum = SIGRTMIN + 3;
    SigActionManager::RegisterHandler(nullptr, signum, &ThrowRuntimeError);
    SigActionManager::RegisterHandler(nullptr, signum, &Record<1>);
    SigActionManager::RegisterHandler(nullptr, signum, &ThrowInt);
    SigActionManager::RegisterHandler(nullptr, signum, &Record<2>);

    EXPECT_NO_THROW(SigActionManager::_global_signal_handler(signum, nullptr, nullptr));
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1, 2}));

    for (const SigActionHandler handler : {&ThrowRuntimeError, &Record<1>, &ThrowInt, &Record<2>}) {
        SigActionManager::UnregisterHandler(nullptr, signum, handler);
    }
}

TEST_F(SigActionManagerTest, ErrnoOfTheInterruptedCodeSurvivesADispatch) {
    const int signum = SIGRTMIN + 6;
    SigActionManager::RegisterHandler(nullptr, signum, &SpoilErrno);

    errno = EDOM;
    SendToSelf(signum);
    const int afterSignal = errno;
    EXPECT_EQ(afterSignal, EDOM);
    EXPECT_EQ(g_spoilerCalls.load(), 1);

    errno = ERANGE;
    SigActionManager::_global_signal_handler(signum, nullptr, nullptr);
    const int afterCall = errno;
    EXPECT_EQ(afterCall, ERANGE);
    EXPECT_EQ(g_spoilerCalls.load(), 2);

    SigActionManager::UnregisterHandler(nullptr, signum, &SpoilErrno);
}

TEST_F(SigActionManagerTest, ASignalSentToAThreadRunsTheHandlersThereAndInterruptsItsBlockingCall) {
    const int signum = SIGRTMIN + 4;
    SigActionManager::RegisterHandler(nullptr, signum, &RecordThread);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<pid_t> readerThread{0};
    std::atomic<bool> interrupted{false};
    std::thread reader([&] {
        readerThread.store(gettid());
        char byte = 0;
        for (;;) {
            const ssize_t result = read(fds[0], &byte, 1);
            if (result < 0 && errno == EINTR) {
                interrupted.store(true);
                return;
            }
            if (result <= 0) {
                return;
            }
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return readerThread.load() != 0; }));
    // Sent until one lands while the reader is blocked in read: no SA_RESTART,
    // so that read fails with EINTR instead of resuming.
    WaitUntil([&] {
        pthread_kill(reader.native_handle(), signum);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return interrupted.load();
    });
    close(fds[1]);
    reader.join();
    close(fds[0]);

    EXPECT_TRUE(interrupted.load());
    EXPECT_EQ(g_handlerThread.load(), readerThread.load());
    SigActionManager::UnregisterHandler(nullptr, signum, &RecordThread);
}

TEST_F(SigActionManagerTest, RegistrationsFromManyThreadsAtOnceAreAllKept) {
    const int signum = SIGRTMIN + 7;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    const auto onThreads = [](const std::function<void()>& work) {
        std::vector<std::thread> threads;
        for (int index = 0; index < kThreads; ++index) {
            threads.emplace_back([&work] {
                for (int count = 0; count < kPerThread; ++count) {
                    work();
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    };

    onThreads([signum] { SigActionManager::RegisterHandler(nullptr, signum, &Count); });
    SendToSelf(signum);
    EXPECT_EQ(g_counted.load(), kThreads * kPerThread);

    onThreads([signum] { SigActionManager::UnregisterHandler(nullptr, signum, &Count); });
    g_counted.store(0);
    SendToSelf(signum);
    EXPECT_EQ(g_counted.load(), 0);
    EXPECT_THROW(SigActionManager::UnregisterHandler(nullptr, signum, &Count), std::runtime_error);
}

TEST_F(SigActionManagerTest, AManagerInstallsTheDispatcherItselfAndPutsThePreviousActionBackWhenItGoes) {
    const int signum = SIGRTMIN + 8;
    struct sigaction custom {};
    custom.sa_handler = &CustomHandler;
    sigemptyset(&custom.sa_mask);
    struct sigaction saved {};
    ASSERT_EQ(sigaction(signum, &custom, &saved), 0);
    {
        SigActionManager manager(signum);
        const struct sigaction installed = CurrentAction(signum);
        EXPECT_EQ(installed.sa_sigaction, &SigActionManager::_global_signal_handler);
        EXPECT_EQ(installed.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_RESTART), SA_SIGINFO | SA_ONSTACK);

        manager.RegisterHandler(Entry(&Record<1>));
        SendToSelf(signum);
        EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1}));

        // With no handler left the signal is swallowed; the previous action is
        // not called.
        manager.UnregisterHandler(Entry(&Record<1>));
        SendToSelf(signum);
        EXPECT_EQ(g_calls.Count(), 1);
        EXPECT_EQ(g_customCalls.load(), 0);
        EXPECT_THAT(ThrownText([&] { manager.UnregisterHandler(Entry(&Record<1>)); }),
                    FailureTextIs("UnregisterHandler",
                                  fmt::format("Handler {} is missing, cannot unregister it", fmt::ptr(&Record<1>))));
    }
    EXPECT_EQ(CurrentAction(signum).sa_handler, &CustomHandler);
    SendToSelf(signum);
    EXPECT_EQ(g_customCalls.load(), 1);
    EXPECT_EQ(g_calls.Count(), 1);

    sigaction(signum, &saved, nullptr);
}

// The handler the registering thread adds and removes over and over; it must
// never run once its removal has returned.
std::atomic<bool> g_transientAllowed{false};
std::atomic<int> g_transientCalls{0};
std::atomic<int> g_lateCalls{0};
void Transient(int, siginfo_t*, void*) {
    g_transientCalls.fetch_add(1);
    if (!g_transientAllowed.load()) {
        g_lateCalls.fetch_add(1);
    }
}

TEST_F(SigActionManagerTest, ChangesRacingAFloodOfSignalsLoseNothingAndNeverCallARemovedHandler) {
    const int signum = SIGUSR2;
    QuorvTest::Watchdog watchdog(std::chrono::seconds(90), "the registry stress test");
    SigActionManager::RegisterHandler(nullptr, signum, &Count);

    // Two threads flood: each signals itself (so dispatches on different
    // threads overlap) and the registering thread (so dispatches interrupt it
    // in the middle of its changes).
    const pthread_t registering = pthread_self();
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> flooders;
    for (int index = 0; index < 2; ++index) {
        flooders.emplace_back([&] {
            while (!stop.load()) {
                pthread_kill(pthread_self(), signum);
                pthread_kill(registering, signum);
                sent.fetch_add(2);
            }
        });
    }

    // The changes start once the flood is under way and go on until both
    // enough changes and enough dispatches have happened.
    // Not a sleeping wait: a flooded thread's sleep may never come to an end.
    while (sent.load() < 1000) {
        sched_yield();
    }
    constexpr int kMinRounds = 3000;
    constexpr int kMinDispatches = 20000;
    for (int round = 0; round < kMinRounds || g_counted.load() < kMinDispatches; ++round) {
        g_transientAllowed.store(true);
        SigActionManager::RegisterHandler(nullptr, signum, &Transient);
        if (round % 2 == 0) {
            SigActionManager::RegisterHandler(nullptr, signum, &Record<1>);
            SigActionManager::UnregisterHandler(nullptr, signum, &Record<1>);
        }
        SigActionManager::UnregisterHandler(nullptr, signum, &Transient);
        g_transientAllowed.store(false);
    }
    stop.store(true);
    for (auto& flooder : flooders) {
        flooder.join();
    }

    EXPECT_GE(g_counted.load(), kMinDispatches);
    EXPECT_EQ(g_lateCalls.load(), 0);

    // Exactly the permanent handler is left.
    g_counted.store(0);
    g_calls.Clear();
    const int transientBefore = g_transientCalls.load();
    SendToSelf(signum);
    EXPECT_GE(g_counted.load(), 1);
    EXPECT_EQ(g_transientCalls.load(), transientBefore);
    EXPECT_EQ(g_calls.Count(), 0);
    SigActionManager::UnregisterHandler(nullptr, signum, &Count);
}

}  // namespace
