#include "process/CrashProtector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "process/SigActionWrapper.h"
#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SignalTesting.h"

// Protection of kinds 0 and 1 changes process-wide state for good, so it is
// only ever installed in death-test children.
namespace {

using QuorvTest::CurrentAction;

constexpr int kCrashStatus = 253;
constexpr std::array<int, 6> kProtectedSignals = {SIGILL, SIGFPE, SIGSEGV, SIGINT, SIGTERM, SIGABRT};

stack_t CurrentAlternateStack() {
    stack_t current{};
    sigaltstack(nullptr, &current);
    return current;
}

// The least room a protected thread's alternate stack may have: the 8192 bytes it always
// had, and what the kernel says a signal frame may take on this machine (more with AMX).
size_t LeastAlternateStackSize() {
    size_t least = 8192;
    const long configured = sysconf(_SC_MINSIGSTKSZ);
    if (configured > 0) {
        least = std::max(least, static_cast<size_t>(configured));
    }
    return std::max(least, static_cast<size_t>(getauxval(AT_MINSIGSTKSZ)));
}

// threadFunction -------------------------------------------------------------

struct ThreadCase {
    const char* label;
    std::wstring name;
    std::function<void()> body;
    std::vector<std::string> expectedLines;
};

void PrintTo(const ThreadCase& row, std::ostream* out) {
    *out << row.label;
}

class ThreadFunctionTest : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadFunctionTest, AnnouncesTheThreadRunsTheBodyAndTurnsAnEscapingErrorIntoAWarning) {
    const ThreadCase& row = GetParam();
    QuorvTest::RecordingHost host;
    std::thread thread([&] { threadFunction(&host, row.name, row.body); });
    thread.join();

    EXPECT_EQ(host.ThreadNames(), std::vector<std::wstring>{row.name});
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), row.expectedLines.size());
    for (size_t index = 0; index < lines.size(); ++index) {
        EXPECT_EQ(lines[index].level, Logger::Warning);
        EXPECT_EQ(lines[index].function, "threadFunction");
        EXPECT_EQ(lines[index].text, row.expectedLines[index]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ThreadFunctionTest,
    ::testing::Values(
        ThreadCase{"returns", L"StreamReader thread", [] {}, {}},
        ThreadCase{"runtime_error",
                   L"StreamReader thread",
                   [] { throw std::runtime_error("pipe broke"); },
                   {"Received an error in thread named StreamReader thread. Exception: pipe broke."}},
        ThreadCase{"logic_error",
                   L"Lesefaden \u00fc",
                   [] { throw std::logic_error("bad state"); },
                   {"Received an error in thread named Lesefaden \xc3\xbc. Exception: bad state."}},
        ThreadCase{"int",
                   L"StreamReader thread",
                   [] { throw 7; },
                   {"Received an unknown error in thread named StreamReader thread"}}),
    [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.label); });

TEST(ThreadFunction, PassesTheFurtherArgumentsToTheBody) {
    QuorvTest::RecordingHost host;
    std::string received;
    std::thread thread([&] {
        threadFunction(
            &host, L"worker", [](int number, std::string& out) { out = "got " + std::to_string(number); }, 5,
            received);
    });
    thread.join();
    EXPECT_EQ(received, "got 5");
    EXPECT_TRUE(host.Lines().empty());
}

class ThrowingHost : public QuorvTest::RecordingHost {
public:
    void LogImpl(Logger::LogLevel, const char*, int, const std::string&) override {
        throw std::runtime_error("log sink failed");
    }
};

TEST(ThreadFunction, AFailureWhileLoggingTheErrorIsSwallowed) {
    ThrowingHost host;
    bool returned = false;
    std::thread thread([&] {
        threadFunction(&host, L"worker", [] { throw std::runtime_error("body failed"); });
        returned = true;
    });
    thread.join();
    EXPECT_TRUE(returned);
}

// Protectors that install nothing ----------------------------------------------

void MarkerTerminate() {
    _exit(7);
}
void OtherTerminate() {
    _exit(8);
}

TEST(CrashProtector, KindsOtherThanZeroAndOneChangeNothing) {
    for (const int kind : {2, 3, 7, -1}) {
        SCOPED_TRACE(kind);
        std::vector<struct sigaction> before;
        for (const int signum : kProtectedSignals) {
            before.push_back(CurrentAction(signum));
        }
        const stack_t stackBefore = CurrentAlternateStack();
        const std::terminate_handler outer = std::set_terminate(MarkerTerminate);
        {
            CrashProtector protector(nullptr, static_cast<CrashProtectionType>(kind));
            EXPECT_EQ(std::get_terminate(), &MarkerTerminate);
            // Changed while the protector lives: its end must not change it back.
            std::set_terminate(OtherTerminate);
        }
        EXPECT_EQ(std::get_terminate(), &OtherTerminate);
        std::set_terminate(outer);

        for (size_t index = 0; index < kProtectedSignals.size(); ++index) {
            const struct sigaction after = CurrentAction(kProtectedSignals[index]);
            EXPECT_EQ(after.sa_sigaction, before[index].sa_sigaction);
            EXPECT_EQ(after.sa_flags, before[index].sa_flags);
        }
        const stack_t stackAfter = CurrentAlternateStack();
        EXPECT_EQ(stackAfter.ss_sp, stackBefore.ss_sp);
        EXPECT_EQ(stackAfter.ss_flags, stackBefore.ss_flags);
    }
}

// Protectors that install (children only) --------------------------------------

class ProtectionKind : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    CrashProtectionType Kind() const { return static_cast<CrashProtectionType>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Installing, ProtectionKind, ::testing::Values(0, 1));

// Exit status of the child: 0 when everything the protector installs is in
// place, else the number of the first thing found missing.
int CheckInstalled() {
    if (std::get_terminate() != &LinuxCrashProtector::termination_callback) {
        return 10;
    }
    const stack_t stack = CurrentAlternateStack();
    if (stack.ss_sp == nullptr || stack.ss_flags != 0 || stack.ss_size < LeastAlternateStackSize()) {
        return 11;
    }
    for (const int signum : kProtectedSignals) {
        const struct sigaction action = CurrentAction(signum);
        const bool crash = signum == SIGILL || signum == SIGFPE || signum == SIGSEGV;
        const auto expected = crash ? &LinuxCrashProtector::signal_handler : &LinuxCrashProtector::termination_handler;
        if (action.sa_sigaction != expected) {
            return 20 + signum;
        }
        if ((action.sa_flags & (SA_SIGINFO | SA_ONSTACK | SA_RESTART)) != (SA_SIGINFO | SA_ONSTACK)) {
            return 60 + signum;
        }
    }
    return 0;
}

TEST_P(ProtectionKind, InstallsTheTerminateHandlerTheAlternateStackAndTheSixSignalHandlers) {
    EXPECT_EXIT(
        {
            CrashProtector protector(nullptr, Kind());
            _exit(CheckInstalled());
        },
        ::testing::ExitedWithCode(0), "");
}

void* g_protectedPage = nullptr;
volatile int g_depth = 0;

int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    g_depth = depth;
    if (g_depth < 0) {
        return 0;
    }
    return Recurse(depth + 1) + frame[0];
}

struct Ending {
    const char* label;
    void (*provoke)();
};

const Ending kEndings[] = {
    {"SIGSEGV", [] { raise(SIGSEGV); }},
    {"SIGILL", [] { raise(SIGILL); }},
    {"SIGFPE", [] { raise(SIGFPE); }},
    {"SIGINT", [] { raise(SIGINT); }},
    {"SIGTERM", [] { raise(SIGTERM); }},
    {"SIGABRT", [] { raise(SIGABRT); }},
    {"terminate", [] { std::terminate(); }},
    {"abort", [] { std::abort(); }},
    {"write to a protected page",
     [] {
         g_protectedPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(g_protectedPage) = 1;
     }},
    {"stack overflow", [] { Recurse(0); }},
};

TEST_P(ProtectionKind, EveryCrashAndEndingSignalEndsTheProcessWith253AndNoOutput) {
    for (const Ending& ending : kEndings) {
        SCOPED_TRACE(ending.label);
        EXPECT_EXIT(
            {
                CrashProtector protector(nullptr, Kind());
                ending.provoke();
                _exit(1);
            },
            ::testing::ExitedWithCode(kCrashStatus), "^$");
    }
}

TEST_P(ProtectionKind, ReplacesTheRegistrysSigtermDispatcher) {
    EXPECT_EXIT(
        {
            SigActionWrapper wrapper(nullptr, SIGTERM, [](int, siginfo_t*, void*) { _exit(2); });
            CrashProtector protector(nullptr, Kind());
            raise(SIGTERM);
            _exit(1);
        },
        ::testing::ExitedWithCode(kCrashStatus), "^$");
}

TEST_P(ProtectionKind, ItsEndPutsBackTheTerminateHandlerButLeavesTheSignalHandlers) {
    EXPECT_EXIT(
        {
            std::set_terminate(MarkerTerminate);
            { CrashProtector protector(nullptr, Kind()); }
            if (std::get_terminate() != &MarkerTerminate ||
                CurrentAction(SIGSEGV).sa_sigaction != &LinuxCrashProtector::signal_handler) {
                _exit(1);
            }
            std::terminate();
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EXIT(
        {
            { CrashProtector protector(nullptr, Kind()); }
            raise(SIGTERM);
            _exit(1);
        },
        ::testing::ExitedWithCode(kCrashStatus), "^$");
}

// The alternate stack cannot be changed while the thread runs on it: a
// protector built on a context whose stack is the registered alternate stack
// fails there, with no signal involved.
char g_failure[512];
char g_ownStack[256 * 1024];
ucontext_t g_mainContext;
ucontext_t g_onAlternateStack;

void BuildProtector() {
    try {
        CrashProtector protector(nullptr, CrashProtectionProcess);
        std::strncpy(g_failure, "no failure", sizeof g_failure - 1);
    } catch (const std::exception& error) {
        std::strncpy(g_failure, error.what(), sizeof g_failure - 1);
    }
}

TEST(CrashProtectorDeathTest, AFailedStepThrowsAndKeepsTheStepsBeforeIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            stack_t stack{};
            stack.ss_sp = g_ownStack;
            stack.ss_size = sizeof g_ownStack;
            if (sigaltstack(&stack, nullptr) != 0 || getcontext(&g_onAlternateStack) != 0) {
                _exit(9);
            }
            g_onAlternateStack.uc_stack.ss_sp = g_ownStack;
            g_onAlternateStack.uc_stack.ss_size = sizeof g_ownStack;
            g_onAlternateStack.uc_link = &g_mainContext;
            makecontext(&g_onAlternateStack, &BuildProtector, 0);
            swapcontext(&g_mainContext, &g_onAlternateStack);

            if (!QuorvTest::IsFailureText(g_failure, "LinuxCrashProtector", "Failed to set alternative stack")) {
                _exit(1);
            }
            if (std::get_terminate() != &LinuxCrashProtector::termination_callback) {
                _exit(2);
            }
            if (CurrentAction(SIGSEGV).sa_sigaction == &LinuxCrashProtector::signal_handler) {
                _exit(3);
            }
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Alternate signal stacks (children only) ------------------------------------------

constexpr int kProtectedThreads = 4;

// Child body: 0 when each of four protected threads alive at once has an enabled area of
// its own, large enough, overlapping no other.
int CheckAreasOfTheirOwn(CrashProtectionType kind) {
    std::array<stack_t, kProtectedThreads> stacks{};
    std::atomic<int> ready{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int index = 0; index < kProtectedThreads; ++index) {
        threads.emplace_back([&, index] {
            CrashProtector protector(nullptr, kind);
            stacks[index] = CurrentAlternateStack();
            ready.fetch_add(1);
            // All alive at once, so that no area could be one freed by another.
            while (!done.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    QuorvTest::WaitUntil([&] { return ready.load() == kProtectedThreads; });
    done.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int index = 0; index < kProtectedThreads; ++index) {
        const stack_t& stack = stacks[index];
        if (stack.ss_sp == nullptr || stack.ss_flags != 0 || stack.ss_size < LeastAlternateStackSize()) {
            return 10 + index;
        }
        const auto* begin = static_cast<const char*>(stack.ss_sp);
        for (int other = 0; other < index; ++other) {
            const auto* otherBegin = static_cast<const char*>(stacks[other].ss_sp);
            if (begin < otherBegin + stacks[other].ss_size && otherBegin < begin + stack.ss_size) {
                return 20 + index;  // overlaps another thread's area
            }
        }
    }
    return 0;
}

TEST_P(ProtectionKind, EveryProtectedThreadHasAnAlternateStackOfItsOwn) {
    EXPECT_EXIT(_exit(CheckAreasOfTheirOwn(Kind())), ::testing::ExitedWithCode(0), "");
}

// Handler calls per signalled thread; the handler runs in signal context: atomics only.
std::array<std::atomic<pthread_t>, kProtectedThreads> g_signalled{};
std::array<std::atomic<int>, kProtectedThreads> g_taken{};

void CountCall(int, siginfo_t*, void*) {
    const pthread_t self = pthread_self();
    for (int index = 0; index < kProtectedThreads; ++index) {
        if (pthread_equal(g_signalled[index].load(), self)) {
            g_taken[index].fetch_add(1);
            return;
        }
    }
}

// Child body: four protected threads, busy at once, each sent SIGUSR1 20,000 times; the
// registry's dispatcher and the counting handler run on the threads' alternate stacks.
// 0 when all of it went through and every thread took signals.
int SendSignalsToProtectedThreads(CrashProtectionType kind) {
    const QuorvTest::Watchdog watchdog(std::chrono::seconds(120), "signals to protected threads");
    int failure = 0;
    {
        const SigActionWrapper counting(nullptr, SIGUSR1, CountCall);
        std::atomic<int> ready{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int index = 0; index < kProtectedThreads; ++index) {
            threads.emplace_back([&, index] {
                CrashProtector protector(nullptr, kind);
                g_signalled[index].store(pthread_self());
                ready.fetch_add(1);
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        }
        QuorvTest::WaitUntil([&] { return ready.load() == kProtectedThreads; });
        for (int round = 0; round < 20000; ++round) {
            for (std::thread& thread : threads) {
                if (pthread_kill(thread.native_handle(), SIGUSR1) != 0) {
                    failure = 2;
                }
            }
        }
        stop.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    for (const std::atomic<int>& taken : g_taken) {
        if (taken.load() == 0) {
            failure = 3;
        }
    }
    return failure;
}

// One area shared by all protected threads would have their handlers overwrite each
// other's frames: the child crashes or hangs (the watchdog then aborts it).
TEST_P(ProtectionKind, ProtectedThreadsTakeSignalsAtOnceUnharmed) {
    EXPECT_EXIT(_exit(SendSignalsToProtectedThreads(Kind())), ::testing::ExitedWithCode(0), "");
}

// What a thread's alternate stack was when the thread ended: read by a thread-local
// object made before the thread's first protector, so that it goes after the protector's
// per-thread state (thread-local objects end in the reverse order of their making).
stack_t g_stackBefore{};
stack_t g_stackAtThreadEnd{};
bool g_stackRead = false;
// The stack that the story's own one replaced (ASan's own under ASan), put back after the
// reading: whoever registers a stack takes it out of service before its thread ends.
bool g_ownStackSet = false;
stack_t g_replacedByOwnStack{};

struct StackAtThreadEnd {
    void Arm() { armed = true; }
    ~StackAtThreadEnd() {
        if (!armed) {
            return;
        }
        g_stackAtThreadEnd = CurrentAlternateStack();
        g_stackRead = true;
        if (g_ownStackSet) {
            stack_t previous = g_replacedByOwnStack;
            if ((previous.ss_flags & SS_DISABLE) != 0) {
                previous = stack_t{};
                previous.ss_flags = SS_DISABLE;
            }
            sigaltstack(&previous, nullptr);
        }
    }
    bool armed = false;
};

thread_local StackAtThreadEnd t_stackAtThreadEnd;

alignas(16) char g_threadsOwnStack[64 * 1024];

bool SameStack(const stack_t& one, const stack_t& other) {
    const bool oneOff = (one.ss_flags & SS_DISABLE) != 0;
    const bool otherOff = (other.ss_flags & SS_DISABLE) != 0;
    if (oneOff || otherOff) {
        return oneOff == otherOff;
    }
    return one.ss_sp == other.ss_sp && one.ss_size == other.ss_size && one.ss_flags == other.ss_flags;
}

// The protected thread's area, in force: not the stack the thread had before.
bool OwnAreaInForce(const stack_t& current) {
    return current.ss_flags == 0 && current.ss_size >= LeastAlternateStackSize() &&
           !SameStack(current, g_stackBefore);
}

struct ThreadStory {
    const char* label;
    bool ownStackBefore;                    // the thread registers an alternate stack of its own first
    int (*body)(CrashProtectionType kind);  // 0, or the number of what went wrong
};

const ThreadStory kThreadStories[] = {
    {"one protector", false,
     [](CrashProtectionType kind) {
         CrashProtector protector(nullptr, kind);
         return OwnAreaInForce(CurrentAlternateStack()) ? 0 : 30;
     }},
    {"a stack of its own before", true,
     [](CrashProtectionType kind) {
         CrashProtector protector(nullptr, kind);
         return OwnAreaInForce(CurrentAlternateStack()) ? 0 : 31;
     }},
    {"nested protectors", false,
     [](CrashProtectionType kind) {
         stack_t area{};
         {
             CrashProtector outer(nullptr, kind);
             area = CurrentAlternateStack();
             {
                 CrashProtector inner(nullptr, kind);
                 if (!SameStack(CurrentAlternateStack(), area)) {
                     return 32;  // the inner one took another area
                 }
             }
             if (!SameStack(CurrentAlternateStack(), area)) {
                 return 33;
             }
         }
         // The signal handlers stay installed, and so does the area, until the thread ends.
         return OwnAreaInForce(area) && SameStack(CurrentAlternateStack(), area) ? 0 : 34;
     }},
    {"protector ended on another thread", false,
     [](CrashProtectionType kind) {
         auto protector = std::make_unique<CrashProtector>(nullptr, kind);
         const stack_t area = CurrentAlternateStack();
         int failure = 0;
         std::thread([&] {
             const stack_t before = CurrentAlternateStack();
             protector.reset();
             if (!SameStack(CurrentAlternateStack(), before)) {
                 failure = 35;  // the other thread's stack was touched
             }
         }).join();
         if (failure == 0 && !(OwnAreaInForce(area) && SameStack(CurrentAlternateStack(), area))) {
             failure = 36;
         }
         return failure;
     }},
};

// Child body: runs the story on a thread of its own; 0 when the thread's stack at its end
// was again the one it had before its first protector.
int TellThreadStory(const ThreadStory& story, CrashProtectionType kind) {
    int failure = 0;
    std::thread([&] {
        t_stackAtThreadEnd.Arm();
        if (story.ownStackBefore) {
            stack_t own{};
            own.ss_sp = g_threadsOwnStack;
            own.ss_size = sizeof g_threadsOwnStack;
            if (sigaltstack(&own, &g_replacedByOwnStack) != 0) {
                failure = 9;
                return;
            }
            g_ownStackSet = true;
        }
        g_stackBefore = CurrentAlternateStack();
        failure = story.body(kind);
    }).join();
    if (failure == 0 && !g_stackRead) {
        failure = 40;
    }
    if (failure == 0 && !SameStack(g_stackAtThreadEnd, g_stackBefore)) {
        failure = 41;
    }
    // Another thread's end, here without protection, is not disturbed.
    std::thread([] {}).join();
    return failure;
}

// When a protected thread ends, its area leaves service and the stack the thread had
// before comes back (under ASan that is ASan's own, which ASan then frees; an area of the
// protector's still registered would make ASan fail to free it and abort).
TEST_P(ProtectionKind, AProtectedThreadThatEndsPutsBackTheStackItHadBefore) {
    for (const ThreadStory& story : kThreadStories) {
        SCOPED_TRACE(story.label);
        EXPECT_EXIT(_exit(TellThreadStory(story, Kind())), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
