#include "process/CrashProtector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <exception>
#include <functional>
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
    if (stack.ss_sp != LinuxCrashProtector::alternate_stack || stack.ss_size != 8192) {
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

}  // namespace
