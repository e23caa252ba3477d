/*
 * Tests the signal registry through its static RegisterHandler and UnregisterHandler, through
 * direct calls of the dispatcher, and through managers built by hand. Handlers are plain functions
 * that append an id to a shared log or bump an atomic, so a test checks which handlers ran for a
 * delivery, and in what order. The registry's managers outlive each test, so each test takes a
 * signal number of its own and removes what it registered before it ends. The flood test races
 * changes against deliveries. The death-test rows each run in a fresh process so that the registry
 * starts without a manager for their signal.
 */
#include "process/SigActionManager.h"

#include <errno.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "core/FrameworkInterface.h"
#include "process/Process.h"
#include "process/SigActionWrapper.h"
#include "testsupport/ChildState.h"
#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SignalTesting.h"

// Managers live until process exit, so every test takes signal numbers of its
// own. SIGTERM is left to child processes, SIGCHLD to the waits of Process.
namespace {

using QuorvTest::CurrentAction;
using QuorvTest::FailureTextIs;
using QuorvTest::SendToSelf;
using QuorvTest::ThrownText;
using QuorvTest::WaitUntil;

// Cleared in SetUp; Record<Id> adds Id to it, so tests compare the sequence of ids that a delivery
// produced.
QuorvTest::SignalCallLog g_calls;

// Handlers run in signal context: they only touch atomics.
template <int Id>
void Record(int, siginfo_t*, void*) {
    // Each Id gives a distinct function pointer, and unregistration matches only the pointer, so
    // Record<1> and Record<2> count as different handlers.
    g_calls.Add(Id);
}

std::atomic<int> g_spoilerCalls{0};
// Overwrites errno inside the handler, so the errno test can tell whether the dispatcher puts back
// the interrupted code's value.
void SpoilErrno(int, siginfo_t*, void*) {
    g_spoilerCalls.fetch_add(1);
    errno = EIO;
}

std::atomic<int> g_customCalls{0};
// An sa_handler without SA_SIGINFO, standing for an action installed outside the registry.
void CustomHandler(int) {
    g_customCalls.fetch_add(1);
}

// CustomHandler as the action of `signum` for the helper's lifetime; then the
// action it replaced comes back.
class ScopedCustomAction {
public:
    // `installed` records whether sigaction accepted the action; the destructor restores the saved
    // action only then.
    explicit ScopedCustomAction(int signum) : signum(signum) {
        struct sigaction custom {};
        custom.sa_handler = &CustomHandler;
        sigemptyset(&custom.sa_mask);
        installed = sigaction(signum, &custom, &saved) == 0;
    }
    ~ScopedCustomAction() {
        if (installed) {
            sigaction(signum, &saved, nullptr);
        }
    }
    ScopedCustomAction(const ScopedCustomAction&) = delete;
    ScopedCustomAction& operator=(const ScopedCustomAction&) = delete;

    bool installed = false;

private:
    int signum;
    struct sigaction saved {};
};

std::atomic<pid_t> g_handlerThread{0};
void RecordThread(int, siginfo_t*, void*) {
    // The thread id the handler ran on, compared later with the reader thread's id.
    g_handlerThread.store(gettid());
}

std::atomic<int> g_counted{0};
void Count(int, siginfo_t*, void*) {
    g_counted.fetch_add(1);
}

void ThrowRuntimeError(int, siginfo_t*, void*) {
    // A std::exception; ThrowInt throws a non-class type. The dispatcher's catch (...) must absorb
    // both.
    throw std::runtime_error("handler failed");
}

void ThrowInt(int, siginfo_t*, void*) {
    throw 42;
}

// Builds an entry for the instance methods; iface defaults to null because unregistration never
// compares it.
std::shared_ptr<SigActionHandlerEntry> Entry(SigActionHandler handler, FrameworkInterface* iface = nullptr) {
    return std::make_shared<SigActionHandlerEntry>(SigActionHandlerEntry{iface, handler});
}

class SigActionManagerTest : public ::testing::Test {
protected:
    // Only these three are reset; g_spoilerCalls, g_transientCalls and g_lateCalls keep counting
    // across tests.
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

    // kill targets the process, so any thread that does not block the signal may take it; hence
    // the polling wait for all three calls.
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

// Registration appends without checking for duplicates, and unregistration removes only the first
// match found by find_if, so one copy is left.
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

    // No manager exists for the signal, so the lookup fails before any handler is compared.
    EXPECT_THAT(ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, neverRegistered, &Record<1>); }),
                FailureTextIs("UnregisterHandler", fmt::format("Missing SigActionManager for signal {}", neverRegistered)));

    const SigActionHandler other = &Record<2>;
    const std::string missing = ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, withManager, other); });
    EXPECT_THAT(missing,
                FailureTextIs("UnregisterHandler", fmt::format("Handler {} is missing, cannot unregister it", fmt::ptr(other))));
    // fmt::ptr prints the pointer in hex with a 0x prefix, which the regex checks.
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
    // Each number makes the SigActionRegistration constructor throw inside the GetOrAdd factory.
    // When the factory throws nothing is stored, so unregistration then reports a missing manager.
    for (const int signum : {SIGKILL, SIGSTOP, 0, -1, _NSIG, 1000}) {
        SCOPED_TRACE(signum);
        EXPECT_THAT(ThrownText([&] { SigActionManager::RegisterHandler(nullptr, signum, &Record<1>); }),
                    FailureTextIs("SigActionRegistration", refused));
        EXPECT_THAT(ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, signum, &Record<1>); }),
                    FailureTextIs("UnregisterHandler", fmt::format("Missing SigActionManager for signal {}", signum)));
    }

    // Refused numbers leave nothing behind that would keep a valid signal from working.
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
    // A different host still removes the handler, because only the function pointer is matched.
    // Neither host receives a log line.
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

    // Record<1> and Record<2> still run after each throwing handler, in registration order.
    EXPECT_NO_THROW(SigActionManager::_global_signal_handler(signum, nullptr, nullptr));
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1, 2}));

    for (const SigActionHandler handler : {&ThrowRuntimeError, &Record<1>, &ThrowInt, &Record<2>}) {
        SigActionManager::UnregisterHandler(nullptr, signum, handler);
    }
}

TEST_F(SigActionManagerTest, ErrnoOfTheInterruptedCodeSurvivesADispatch) {
    const int signum = SIGRTMIN + 6;
    SigActionManager::RegisterHandler(nullptr, signum, &SpoilErrno);

    // Set just before the delivery; the dispatcher saves errno on entry and restores it on exit,
    // so SpoilErrno's EIO must not show here.
    errno = EDOM;
    SendToSelf(signum);
    const int afterSignal = errno;
    EXPECT_EQ(afterSignal, EDOM);
    EXPECT_EQ(g_spoilerCalls.load(), 1);

    errno = ERANGE;
    // Called directly, the dispatcher restores errno too; the count of 2 shows that the handler
    // really ran and overwrote errno.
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
    // The reader blocks in read on an empty pipe. It records an EINTR failure and exits on end of
    // file or any other error.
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
    // pthread_kill needs a running thread, and the id is needed for the comparison.
    ASSERT_TRUE(WaitUntil([&] { return readerThread.load() != 0; }));
    // Sent until one lands while the reader is blocked in read: no SA_RESTART,
    // so that read fails with EINTR instead of resuming.
    WaitUntil([&] {
        pthread_kill(reader.native_handle(), signum);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return interrupted.load();
    });
    // Closing the write end makes a still-blocked read return 0, so the join cannot hang even if
    // no signal ever interrupted it.
    close(fds[1]);
    reader.join();
    close(fds[0]);

    EXPECT_TRUE(interrupted.load());
    // pthread_kill directs the signal at the reader, so the handler must have run on the reader's
    // thread.
    EXPECT_EQ(g_handlerThread.load(), readerThread.load());
    SigActionManager::UnregisterHandler(nullptr, signum, &RecordThread);
}

TEST_F(SigActionManagerTest, RegistrationsFromManyThreadsAtOnceAreAllKept) {
    const int signum = SIGRTMIN + 7;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    // Runs `work` kPerThread times on each of kThreads threads at once: 4 × 100 = 400 calls in
    // all.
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

    // Each registration copies the list and appends under the manager's lock, so all 400 copies of
    // Count survive and one delivery calls Count 400 times.
    onThreads([signum] { SigActionManager::RegisterHandler(nullptr, signum, &Count); });
    SendToSelf(signum);
    EXPECT_EQ(g_counted.load(), kThreads * kPerThread);

    // The 400 removals each take one copy, leaving none; a 401st removal then throws.
    onThreads([signum] { SigActionManager::UnregisterHandler(nullptr, signum, &Count); });
    g_counted.store(0);
    SendToSelf(signum);
    EXPECT_EQ(g_counted.load(), 0);
    EXPECT_THROW(SigActionManager::UnregisterHandler(nullptr, signum, &Count), std::runtime_error);
}

TEST_F(SigActionManagerTest, AManagerInstallsTheDispatcherItselfAndPutsThePreviousActionBackWhenItGoes) {
    const int signum = SIGRTMIN + 8;
    const ScopedCustomAction custom(signum);
    ASSERT_TRUE(custom.installed);
    {
        // A manager built by hand installs the dispatcher at once, replacing CustomHandler and
        // keeping it as the previous action.
        SigActionManager manager(signum);
        const struct sigaction installed = CurrentAction(signum);
        EXPECT_EQ(installed.sa_sigaction, &SigActionManager::_global_signal_handler);
        // SA_RESTART must be absent, so an interrupted blocking call fails with EINTR.
        EXPECT_EQ(installed.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_RESTART), SA_SIGINFO | SA_ONSTACK);

        // Deliveries go to the registry's handlers only, never to the list of a
        // manager built by hand; with none registered the signal is swallowed
        // and the previous action is not called.
        manager.RegisterHandler(Entry(&Record<1>));
        SendToSelf(signum);
        EXPECT_EQ(g_calls.Count(), 0);
        EXPECT_EQ(g_customCalls.load(), 0);

        manager.UnregisterHandler(Entry(&Record<1>));
        EXPECT_THAT(ThrownText([&] { manager.UnregisterHandler(Entry(&Record<1>)); }),
                    FailureTextIs("UnregisterHandler",
                                  fmt::format("Handler {} is missing, cannot unregister it", fmt::ptr(&Record<1>))));
    }
    // The manager was not held by the registry, and no registry manager exists for this signal, so
    // its destructor put its saved action back.
    EXPECT_EQ(CurrentAction(signum).sa_handler, &CustomHandler);
    SendToSelf(signum);
    EXPECT_EQ(g_customCalls.load(), 1);
    EXPECT_EQ(g_calls.Count(), 0);
}

// The handler the registering thread adds and removes over and over; it must
// never run once its removal has returned.
std::atomic<bool> g_transientAllowed{false};
// Counts every call; g_lateCalls counts only the calls made while g_transientAllowed is false,
// that is, after a removal has returned.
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
    // Guards against a hang, since the registering thread is flooded by signals for the whole
    // loop.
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
                // Signalling itself and the registering thread makes dispatches overlap on two
                // threads and interrupt changes halfway through.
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
        // Waits until at least 1000 signals have been sent.
        sched_yield();
    }
    constexpr int kMinRounds = 3000;
    constexpr int kMinDispatches = 20000;
    // Keeps changing until both limits are met: at least 3000 rounds and at least 20000 calls of
    // Count.
    for (int round = 0; round < kMinRounds || g_counted.load() < kMinDispatches; ++round) {
        g_transientAllowed.store(true);
        SigActionManager::RegisterHandler(nullptr, signum, &Transient);
        // On even rounds the list also grows and shrinks with Transient in it, so each round
        // publishes and retires several lists.
        if (round % 2 == 0) {
            SigActionManager::RegisterHandler(nullptr, signum, &Record<1>);
            SigActionManager::UnregisterHandler(nullptr, signum, &Record<1>);
        }
        SigActionManager::UnregisterHandler(nullptr, signum, &Transient);
        // Cleared only after UnregisterHandler has returned; any later call of Transient counts as
        // late.
        g_transientAllowed.store(false);
    }
    stop.store(true);
    for (auto& flooder : flooders) {
        flooder.join();
    }

    EXPECT_GE(g_counted.load(), kMinDispatches);
    // Removal waits for every dispatch that might still read the old list, so no removed handler
    // may run afterwards.
    EXPECT_EQ(g_lateCalls.load(), 0);

    // Exactly the permanent handler is left.
    g_counted.store(0);
    g_calls.Clear();
    const int transientBefore = g_transientCalls.load();
    // The final delivery must call Count alone; neither Transient nor Record<1> may remain.
    SendToSelf(signum);
    EXPECT_GE(g_counted.load(), 1);
    EXPECT_EQ(g_transientCalls.load(), transientBefore);
    EXPECT_EQ(g_calls.Count(), 0);
    SigActionManager::UnregisterHandler(nullptr, signum, &Count);
}

// Managers built by hand ------------------------------------------------------

std::string Describe(const std::vector<int>& ids) { return fmt::format("[{}]", fmt::join(ids, ", ")); }

TEST_F(SigActionManagerTest, AHandBuiltManagerNeitherReceivesNorTakesAwayTheRegistrysDeliveries) {
    const int signum = SIGRTMIN + 15;
    // The wrapper's registration creates the registry's manager first; the hand-built manager
    // installs the dispatcher after it.
    SigActionWrapper registered(nullptr, signum, &Record<1>);
    std::optional<SigActionManager> handBuilt(std::in_place, signum);
    handBuilt->RegisterHandler(Entry(&Record<2>));

    SendToSelf(signum);
    // One delivery plus one direct call; each calls the registry's Record<1> only, because a
    // hand-built list is never published.
    SigActionManager::_global_signal_handler(signum, nullptr, nullptr);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1, 1}));

    // The two lists are apart: each knows only its own handlers.
    EXPECT_THAT(ThrownText([&] { handBuilt->UnregisterHandler(Entry(&Record<1>)); }),
                FailureTextIs("UnregisterHandler", fmt::format("Handler {} is missing, cannot unregister it",
                                                               fmt::ptr(&Record<1>))));
    EXPECT_THAT(ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, signum, &Record<2>); }),
                FailureTextIs("UnregisterHandler", fmt::format("Handler {} is missing, cannot unregister it",
                                                               fmt::ptr(&Record<2>))));

    // Since the hand-built manager installed after the registry's, it puts back what it replaced:
    // the dispatcher itself. The registry keeps receiving.
    handBuilt.reset();
    g_calls.Clear();
    SendToSelf(signum);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1}));
    EXPECT_EQ(CurrentAction(signum).sa_sigaction, &SigActionManager::_global_signal_handler);
}

TEST_F(SigActionManagerTest, AHandBuiltManagerPutsBackAnActionThatHadReplacedTheRegistrysDispatcher) {
    // As crash protection replaces the dispatcher of SIGTERM.
    const int signum = SIGRTMIN + 16;
    SigActionWrapper registered(nullptr, signum, &Record<1>);
    // Replaces the registry's dispatcher, and the hand-built manager then installs the dispatcher
    // over CustomHandler.
    const ScopedCustomAction custom(signum);
    ASSERT_TRUE(custom.installed);
    {
        SigActionManager handBuilt(signum);
        SendToSelf(signum);
        EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1}));
        EXPECT_EQ(g_customCalls.load(), 0);
    }
    EXPECT_EQ(CurrentAction(signum).sa_handler, &CustomHandler);
    SendToSelf(signum);
    EXPECT_EQ(g_customCalls.load(), 1);
    // CustomHandler took the second delivery; the log still holds only the first delivery's id.
    EXPECT_EQ(g_calls.Count(), 1);
}

struct HandBuiltRow {
    const char* name;
    int signum;
    // True when the hand-built manager installs before the registry's manager does, so at
    // destruction installedAfterRegistry is false.
    bool builtBeforeTheRegistrysManager;
};

// Gives gtest the row's name for its output.
void PrintTo(const HandBuiltRow& row, std::ostream* out) { *out << row.name; }

// The steps of one row, in a process whose registry has never seen the signal.
// Returns what went wrong, or an empty text.
std::string RunHandBuiltRow(const HandBuiltRow& row) {
    g_calls.Clear();
    std::optional<SigActionManager> handBuilt;
    std::optional<SigActionWrapper> registered;
    const auto buildByHand = [&] {
        handBuilt.emplace(row.signum);
        handBuilt->RegisterHandler(Entry(&Record<2>));
    };
    // Built first, the hand-built manager is later overwritten by the registry's dispatcher. At
    // destruction it finds registryInstalled set and installedAfterRegistry false, so it reads the
    // current action into its saved slot and leaves the dispatcher installed.
    if (row.builtBeforeTheRegistrysManager) {
        buildByHand();
    }
    registered.emplace(nullptr, row.signum, &Record<1>);
    if (!row.builtBeforeTheRegistrysManager) {
        buildByHand();
    }

    // raise delivers to the calling thread, so the dispatch has run by the time raise returns.
    raise(row.signum);
    if (g_calls.Ids() != std::vector<int>{1}) {
        return "while the hand-built manager lives, a delivery called " + Describe(g_calls.Ids());
    }
    handBuilt.reset();
    raise(row.signum);
    if (g_calls.Ids() != std::vector<int>{1, 1}) {
        return "after the hand-built manager is gone, the deliveries called " + Describe(g_calls.Ids());
    }
    if (CurrentAction(row.signum).sa_sigaction != &SigActionManager::_global_signal_handler) {
        return "the hand-built manager took the registry's dispatcher away";
    }
    // The registry keeps catching the signal once its handlers are gone.
    registered.reset();
    raise(row.signum);
    if (g_calls.Count() != 2) {
        return "with no handler left, the deliveries called " + Describe(g_calls.Ids());
    }
    return std::string();
}

class HandBuiltManagerDeathTest : public ::testing::TestWithParam<HandBuiltRow> {
protected:
    // Each row runs in a fresh process of its own, so the registry has no
    // manager for the signal until the row makes one.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(HandBuiltManagerDeathTest, ChangesNothingTheRegistrysHandlersReceive) {
    const HandBuiltRow row = GetParam();
    // _exit ends the child without running static destructors; the failure text goes to stderr
    // before it.
    EXPECT_EXIT(
        {
            const std::string failure = RunHandBuiltRow(row);
            if (!failure.empty()) {
                std::fprintf(stderr, "%s\n", failure.c_str());
                std::fflush(stderr);
                _exit(1);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, HandBuiltManagerDeathTest,
                         ::testing::Values(HandBuiltRow{"SigusrOneAfterTheRegistry", SIGUSR1, false},
                                           HandBuiltRow{"SigusrOneBeforeTheRegistry", SIGUSR1, true},
                                           HandBuiltRow{"SigtermAfterTheRegistry", SIGTERM, false},
                                           HandBuiltRow{"SigtermBeforeTheRegistry", SIGTERM, true}),
                         [](const ::testing::TestParamInfo<HandBuiltRow>& info) {
                             return std::string(info.param.name);
                         });

// A host that hands every logged text to `onText`, on the logging thread.
class HookedHost : public EmptyFrameworkInterface {
public:
    explicit HookedHost(std::function<void(const std::string&)> onText) : onText(std::move(onText)) {}
    // Every logged text goes to `onText`, which watches for the wait's log line.
    void LogImpl(Logger::LogLevel, const char*, int, const std::string& text) override { onText(text); }

private:
    std::function<void(const std::string&)> onText;
};

TEST_F(SigActionManagerTest, AHandBuiltSigchldManagerDoesNotKeepARunningWaitFromReapingItsChild) {
    QuorvTest::Watchdog watchdog(std::chrono::seconds(100), "the test of a hand-built SIGCHLD manager");
    // Long enough for a sound wait, far below what a lost reaping would take.
    constexpr unsigned int kPatienceMs = 20000;
    // The first round builds the hand-built manager during the wait, the second keeps that manager
    // through the whole wait, and the third destroys it before the wait starts.
    enum class Round { BuiltDuringTheWait, AliveThroughoutTheWait, GoneBeforeTheWait };
    std::optional<SigActionManager> handBuilt;
    Round round = Round::BuiltDuringTheWait;
    int waitedPid = 0;
    // Runs once the wait's handler is registered and the wait is about to block.
    HookedHost host([&](const std::string& text) {
        if (text != "Waiting for child signal\n") {
            return;
        }
        if (round == Round::BuiltDuringTheWait) {
            // Built while the wait is about to block, so its dispatcher installation lands in the
            // middle of the wait.
            handBuilt.emplace(SIGCHLD);
            handBuilt->RegisterHandler(Entry(&Record<2>));
        }
        // Killing the child here makes it end while the wait is in progress.
        kill(waitedPid, SIGKILL);
    });

    for (const Round current :
         {Round::BuiltDuringTheWait, Round::AliveThroughoutTheWait, Round::GoneBeforeTheWait}) {
        SCOPED_TRACE(static_cast<int>(current));
        round = current;
        if (current == Round::GoneBeforeTheWait) {
            // Destroying the manager here puts back the action it replaced before this round's
            // wait starts.
            handBuilt.reset();
        }
        Process child(&host, L"/bin/sleep", false, L"1000", false, L"");
        waitedPid = child.GetPid();
        const bool ended = child.Wait(kPatienceMs);
        EXPECT_TRUE(ended);
        if (!ended) {
            // On a timeout the sleep child is killed and reaped, so it does not outlive the test.
            child.Kill();
            child.WaitUntilDead();
            continue;
        }
        EXPECT_TRUE(QuorvTest::IsReaped(child.GetPid()));
        EXPECT_EQ(child.GetExitCode(), SIGKILL);
    }
    // The hand-built manager's Record<2> was never dispatched in any round.
    EXPECT_EQ(g_calls.Count(), 0);
}

}  // namespace
