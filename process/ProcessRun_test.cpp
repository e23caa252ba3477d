#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Error.h"
#include "process/Process.h"
#include "testsupport/ChildState.h"
#include "testsupport/Descriptors.h"
#include "testsupport/Elapsed.h"
#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SignalTesting.h"
#include "testsupport/TempDir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;
using QuorvTest::FailureOf;
using QuorvTest::FailureTextIs;
using QuorvTest::IsReaped;
using QuorvTest::MsSince;
using QuorvTest::Widen;
using ::testing::HasSubstr;

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::wstring ShellArgs(const std::string& script) { return Widen("-c \"" + script + "\""); }

// The pid of the child that `host` saw forked (its "Forked process" line).
int ForkedPid(const QuorvTest::RecordingHost& host) {
    const std::string prefix = "Forked process ";
    for (const auto& line : host.Lines()) {
        if (line.text.rfind(prefix, 0) == 0) {
            return std::stoi(line.text.substr(prefix.size()));
        }
    }
    ADD_FAILURE() << "no child was forked";
    return -1;
}

// The lines `host` recorded for `function`.
std::vector<QuorvTest::HostLine> LinesOf(const QuorvTest::RecordingHost& host, const std::string& function) {
    std::vector<QuorvTest::HostLine> lines;
    for (const auto& line : host.Lines()) {
        if (line.function == function) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The session id field of a /proc/<pid>/stat record.
long SessionOf(const std::string& stat) {
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string state;
    long parent = 0;
    long group = 0;
    long session = -1;
    fields >> state >> parent >> group >> session;
    return session;
}

// Bytes that no line-based mangling would leave intact.
std::string Pattern(size_t size, unsigned int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251 + seed) & 0xFF);
    }
    return bytes;
}

// Kills and reaps a child that a test left running on purpose.
void EndChild(int pid) {
    if (pid > 0) {
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }
}

TEST(ProcessRunTest, CollectsBothStreamsAndTheExitCodeOfAQuickChild) {
    const struct {
        const char* script;
        std::string out;
        std::string err;
        int exitCode;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
        {"printf 'no newline'", "no newline", "", 0},
        {"echo only-err >&2; exit 255", "", "only-err\n", 255},
        {"exit 0", "", "", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.script);
        QuorvTest::RecordingHost host;
        const Process::ProcessResult result =
            Process::RunProcessWithOutput(&host, L"/bin/sh", ShellArgs(row.script), L"", 10000);
        ASSERT_NE(result.stdoutData, nullptr);
        ASSERT_NE(result.stderrData, nullptr);
        EXPECT_EQ(Text(*result.stdoutData), row.out);
        EXPECT_EQ(Text(*result.stderrData), row.err);
        EXPECT_EQ(result.exitCode, row.exitCode);
        EXPECT_FALSE(result.timedOut);

        const std::string pid = std::to_string(ForkedPid(host));
        EXPECT_TRUE(IsReaped(ForkedPid(host)));
        const auto lines = LinesOf(host, "ExtractOutputUntilDead");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, Logger::Debug);
        EXPECT_EQ(lines[0].text,
                  "Starting to extract output until process " + pid + " is dead (timeout_ms=10000)\n");
        EXPECT_EQ(lines[1].level, Logger::Debug);
        EXPECT_EQ(lines[1].text, "Process " + pid + " is done with exit code " +
                                     std::to_string(row.exitCode) + " and total of " +
                                     std::to_string(row.out.size()) + "/" + std::to_string(row.err.size()) +
                                     " bytes for stdout/stderr (timed_out=false)\n");
    }
}

// Far more than a pipe and a reader's queue hold together, on both streams:
// the child can end only while the collection keeps draining them.
TEST(ProcessRunTest, CollectsOutputsBeyondThePipeCapacityIntact) {
    QuorvTest::TempDir dir;
    const std::string out = Pattern(1500000, 1);
    const std::string err = Pattern(1200000, 7);
    const std::string outFile = dir.WriteFile("out", out);
    const std::string errFile = dir.WriteFile("err", err);
    // stderr first, then stdout after stderr's reader is full; and the other
    // way round.
    for (const std::string& script : {"cat " + errFile + " >&2; cat " + outFile + "; exit 6",
                                      "cat " + outFile + "; cat " + errFile + " >&2; exit 6"}) {
        SCOPED_TRACE(script);
        const Process::ProcessResult result =
            Process::RunProcessWithOutput(nullptr, L"/bin/sh", ShellArgs(script), L"", 0);
        EXPECT_TRUE(Text(*result.stdoutData) == out) << result.stdoutData->size() << " bytes on stdout";
        EXPECT_TRUE(Text(*result.stderrData) == err) << result.stderrData->size() << " bytes on stderr";
        EXPECT_EQ(result.exitCode, 6);
        EXPECT_FALSE(result.timedOut);
    }
}

// In a program with 1,100 files open the captured streams, and the readers'
// own wake-up pipes, get descriptor numbers beyond 1023. The output still
// arrives whole: a small one at once, and a megabyte that the child can write
// only while the collection drains it.
TEST(ProcessRunTest, CapturesOutputWhateverTheDescriptorNumbersOfItsPipes) {
    QuorvTest::Watchdog watchdog(std::chrono::seconds(120), "the test of high descriptor numbers");
    constexpr int kTaken = 1100;
    if (!QuorvTest::ScopedDescriptorLimit::Allows(kTaken + 100)) {
        GTEST_SKIP() << "the hard descriptor limit is below " << kTaken + 100;
    }
    QuorvTest::TempDir dir;
    const std::string megabyte = Pattern(1024 * 1024, 3);
    const std::string file = dir.WriteFile("megabyte", megabyte);

    QuorvTest::ScopedDescriptorLimit limit(kTaken + 100);
    QuorvTest::ScopedDescriptorsTakenBelow taken(kTaken);
    ASSERT_GE(QuorvTest::NthFreeDescriptor(0), kTaken);

    const struct {
        const char* name;
        std::wstring path;
        std::wstring args;
        unsigned int timeoutMs;
        std::string out;
    } cases[] = {
        {"a word", L"/bin/echo", L"hello", 5000, "hello\n"},
        {"a megabyte, with a time-out", L"/bin/cat", Widen(file), 30000, megabyte},
        {"a megabyte, without a time-out", L"/bin/cat", Widen(file), 0, megabyte},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        QuorvTest::RecordingHost host;
        const Process::ProcessResult result =
            Process::RunProcessWithOutput(&host, row.path, row.args, L"", row.timeoutMs);
        EXPECT_TRUE(Text(*result.stdoutData) == row.out) << result.stdoutData->size() << " bytes on stdout";
        EXPECT_TRUE(result.stderrData->empty());
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_FALSE(result.timedOut);
        for (const auto& line : host.Lines()) {
            EXPECT_NE(line.level, Logger::Error) << line.text;
        }
    }
}

TEST(ProcessRunTest, WithoutATimeOutACollectionWaitsForTheEndHoweverLong) {
    // Longer than several rounds of waiting, with the streams open throughout.
    const Process::ProcessResult result = Process::RunProcessWithOutput(
        nullptr, L"/bin/sh", ShellArgs("echo early; sleep 3; echo late >&2; exit 4"), L"", 0);
    EXPECT_EQ(Text(*result.stdoutData), "early\n");
    EXPECT_EQ(Text(*result.stderrData), "late\n");
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_FALSE(result.timedOut);
}

TEST(ProcessRunTest, RunsTheChildInTheGivenWorkingDirectory) {
    QuorvTest::TempDir dir;
    const Process::ProcessResult here =
        Process::RunProcessWithOutput(nullptr, L"/bin/pwd", L"", dir.WPath(), 10000);
    EXPECT_EQ(Text(*here.stdoutData), dir.Path() + "\n");
    EXPECT_EQ(here.exitCode, 0);

    char own[PATH_MAX];
    ASSERT_NE(getcwd(own, sizeof own), nullptr);
    const Process::ProcessResult inherited =
        Process::RunProcessWithOutput(nullptr, L"/bin/pwd", L"", L"", 10000);
    EXPECT_EQ(Text(*inherited.stdoutData), std::string(own) + "\n");

    // The child ends with the errno of its failed chdir, before any output.
    const Process::ProcessResult missing =
        Process::RunProcessWithOutput(nullptr, L"/bin/pwd", L"", Widen(dir.Path("missing")), 10000);
    EXPECT_EQ(missing.exitCode, ENOENT);
    EXPECT_TRUE(missing.stdoutData->empty());
    EXPECT_TRUE(missing.stderrData->empty());
}

TEST(ProcessRunTest, AFailedStartLeavesTheRunFunctionsAsAFailure) {
    QuorvTest::TempDir dir;
    const std::string missing = dir.Path("missing");
    const std::string message = "File not found: " + missing;
    EXPECT_THAT(FailureOf([&] { Process::RunProcessWithOutput(nullptr, Widen(missing), L"", L"", 1000); }),
                FailureTextIs("checkForBinaryValidity", message));
    EXPECT_THAT(FailureOf([&] { Process::RunProcess(nullptr, Widen(missing), L""); }),
                FailureTextIs("checkForBinaryValidity", message));
    EXPECT_THAT(FailureOf([&] { Process::LaunchProcess(nullptr, Widen(missing), L""); }),
                FailureTextIs("checkForBinaryValidity", message));
    EXPECT_THAT(FailureOf([&] { Process::LaunchDetachedProcess(nullptr, Widen(missing), L""); }),
                FailureTextIs("checkForBinaryValidity", message));
    EXPECT_THAT(FailureOf([&] { Process::RunDetachedProcess(nullptr, Widen(missing), L""); }),
                FailureTextIs("checkForBinaryValidity", message));
}

// A child that outlives its time-out is killed and reaped, and what it wrote
// before is kept. One that closed its streams early makes the collection read
// nothing after the kill, so its end is checked right after the kill.
TEST(ProcessRunTest, AChildPastItsTimeOutIsKilledAndItsOutputKept) {
    QuorvTest::Watchdog watchdog(std::chrono::seconds(100), "the time-out test");
    const struct {
        const char* script;
        std::string out;
        std::string err;
        int rounds;
    } cases[] = {
        {"echo before; echo warned >&2; exec sleep 60", "before\n", "warned\n", 1},
        {"echo gone; exec >&- 2>&-; exec sleep 60", "gone\n", "", 5},
    };
    for (const auto& row : cases) {
        for (int round = 0; round < row.rounds; ++round) {
            SCOPED_TRACE(row.script);
            QuorvTest::RecordingHost host;
            const auto start = Clock::now();
            Process::ProcessResult result;
            const std::string failure = FailureOf([&] {
                result = Process::RunProcessWithOutput(&host, L"/bin/sh", ShellArgs(row.script), L"", 1000);
            });
            ASSERT_EQ(failure, "");
            EXPECT_GE(MsSince(start), 1000);
            EXPECT_TRUE(result.timedOut);
            EXPECT_EQ(result.exitCode, SIGKILL);  // the raw wait status
            EXPECT_EQ(Text(*result.stdoutData), row.out);
            EXPECT_EQ(Text(*result.stderrData), row.err);

            const int pid = ForkedPid(host);
            EXPECT_TRUE(IsReaped(pid));
            const auto warnings = LinesOf(host, "ApplyTimeoutIfRelevant");
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, Logger::Warning);
            EXPECT_THAT(warnings[0].text, ::testing::MatchesRegex("Process " + std::to_string(pid) +
                                                                  " timed out after [0-9]+ ms, killing"));
            EXPECT_TRUE(host.Contains(" bytes for stdout/stderr (timed_out=true)\n"));
        }
    }
}

// After the kill, a grandchild still holds the captured streams open: the
// collection ends after its bounded last reads, not when the grandchild does,
// within the bound Process.h gives: one round (a 300 ms wait and two reads of
// 2500 ms) past the time-out. The margin allows for a loaded machine.
TEST(ProcessRunTest, AGrandchildHoldingTheOutputOpenDoesNotHoldUpATimedOutCollection) {
    QuorvTest::Watchdog watchdog(std::chrono::seconds(100), "the grandchild test");
    constexpr long kTimeoutMs = 1000;
    constexpr long kRoundMs = 300 + 2 * 2500;
    constexpr long kMarginMs = 3000;
    const auto start = Clock::now();
    const Process::ProcessResult result = Process::RunProcessWithOutput(
        nullptr, L"/bin/sh", ShellArgs("sleep 600 & echo $!; exec sleep 600"), L"", kTimeoutMs);
    const long took = MsSince(start);
    const int grandchild = std::stoi("0" + Text(*result.stdoutData));
    ASSERT_GT(grandchild, 0);
    kill(grandchild, SIGKILL);  // orphaned: init reaps it
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, SIGKILL);
    EXPECT_GE(took, kTimeoutMs);
    EXPECT_LT(took, kTimeoutMs + kRoundMs + kMarginMs);
}

// A failure while collecting must not leave the child running with nobody
// to track it: the function kills and reaps it before the failure leaves.
TEST(ProcessRunTest, AFailureWhileCollectingKillsAndReapsTheChild) {
    QuorvTest::RecordingHost host;
    const std::thread::id caller = std::this_thread::get_id();
    host.SetYieldHook([caller] {
        // The readers' threads yield through the same host; only the
        // collecting thread fails.
        if (std::this_thread::get_id() == caller) {
            throw std::runtime_error("the host has gone away");
        }
    });
    const auto start = Clock::now();
    const std::string failure = FailureOf(
        [&] { Process::RunProcessWithOutput(&host, L"/bin/sh", ShellArgs("exec sleep 60"), L"", 0); });
    EXPECT_EQ(failure, "the host has gone away");
    EXPECT_LT(MsSince(start), 30000);
    EXPECT_TRUE(IsReaped(ForkedPid(host)));
}

TEST(ProcessRunTest, ApplyTimeoutIfRelevantKillsOnlyWhenEnabledAndExpired) {
    using SteadyPoint = std::chrono::steady_clock::time_point;
    enum class Start { Now, TwoSecondsAgo, ClockMinimum, ClockMaximum };
    const struct {
        const char* name;
        bool enabled;
        unsigned int timeoutMs;
        Start start;
        bool kills;
    } cases[] = {
        {"disabled, long expired", false, 0, Start::ClockMinimum, false},
        {"enabled, not yet", true, 60000, Start::Now, false},
        {"enabled, expired", true, 1000, Start::TwoSecondsAgo, true},
        {"enabled, zero time-out", true, 0, Start::Now, true},
        // The elapsed time does not fit in nanoseconds; it counts as expired.
        {"enabled, start at the clock's minimum", true, UINT_MAX, Start::ClockMinimum, true},
        {"enabled, start in the future", true, 0, Start::ClockMaximum, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        QuorvTest::RecordingHost host;
        Process child(&host, L"/bin/sleep", false, L"60", false, L"");
        const SteadyPoint now = std::chrono::steady_clock::now();
        const SteadyPoint start = row.start == Start::Now             ? now
                                  : row.start == Start::TwoSecondsAgo ? now - std::chrono::seconds(2)
                                  : row.start == Start::ClockMinimum  ? SteadyPoint::min()
                                                                      : SteadyPoint::max();
        const bool killed = child.ApplyTimeoutIfRelevant(row.enabled, row.timeoutMs, start);
        EXPECT_EQ(killed, row.kills);
        const auto warnings = LinesOf(host, "ApplyTimeoutIfRelevant");
        if (!killed) {
            EXPECT_FALSE(child.Wait(0));  // still running
            EXPECT_TRUE(warnings.empty());
            child.Kill();
        }
        child.WaitUntilDead();
        if (row.kills) {
            EXPECT_EQ(child.GetExitCode(), SIGKILL);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].level, Logger::Warning);
            const std::string head = "Process " + std::to_string(child.GetPid()) + " timed out after ";
            ASSERT_EQ(warnings[0].text.rfind(head, 0), 0u) << warnings[0].text;
            std::istringstream rest(warnings[0].text.substr(head.size()));
            long long elapsed = -1;
            std::string tail;
            std::getline(rest >> elapsed, tail);
            EXPECT_EQ(tail, " ms, killing");
            EXPECT_GE(elapsed, static_cast<long long>(row.timeoutMs));
        }
    }
}

TEST(ProcessRunTest, RunProcessWaitsForTheChildWithoutReportingItsCode) {
    QuorvTest::TempDir dir;
    const std::string marker = dir.Path("marker");
    QuorvTest::RecordingHost host;
    Process::RunProcess(&host, L"/bin/sh", ShellArgs("sleep 0.3; echo done > " + marker + "; exit 5"));
    EXPECT_EQ(QuorvTest::ReadWholeFile(marker), "done\n");
    EXPECT_TRUE(IsReaped(ForkedPid(host)));
}

// The launch functions leave their child running, in the caller's session or
// in one of its own; nobody reaps it, so after its end it stays a zombie.
TEST(ProcessRunTest, LaunchedChildrenKeepRunningAndAreNeverReaped) {
    const struct {
        const char* name;
        void (*launch)(FrameworkInterface*, const std::wstring&, const std::wstring&);
        bool ownSession;
    } cases[] = {
        {"LaunchProcess", &Process::LaunchProcess, false},
        {"LaunchDetachedProcess", &Process::LaunchDetachedProcess, true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        QuorvTest::RecordingHost host;
        const auto start = Clock::now();
        row.launch(&host, L"/bin/sleep", L"60");
        EXPECT_LT(MsSince(start), 30000);
        const int pid = ForkedPid(host);
        ASSERT_GT(pid, 0);
        EXPECT_FALSE(QuorvTest::IsZombie(pid));
        EXPECT_FALSE(IsReaped(pid));
        // setsid takes effect in the child after the fork: wait for it.
        EXPECT_TRUE(QuorvTest::WaitUntil([&] { return (getsid(pid) == pid) == row.ownSession; }));
        if (!row.ownSession) {
            EXPECT_EQ(getsid(pid), getsid(0));
        }
        kill(pid, SIGKILL);
        QuorvTest::AwaitZombie(pid);
        EXPECT_TRUE(QuorvTest::IsZombie(pid));
        EndChild(pid);
    }
}

TEST(ProcessRunTest, RunDetachedProcessLogsTheExitCodeAlsoAsAnErrnoText) {
    QuorvTest::TempDir dir;
    const struct {
        const char* name;
        std::wstring path;
        std::wstring args;
        int code;
    } cases[] = {
        {"success", L"/bin/true", L"", 0},
        {"exit 2", L"/bin/sh", ShellArgs("exit 2"), 2},
        {"a directory cannot be executed", dir.WPath(), L"", EACCES},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        QuorvTest::RecordingHost host;
        Process::RunDetachedProcess(&host, row.path, row.args);
        EXPECT_TRUE(IsReaped(ForkedPid(host)));
        const auto lines = LinesOf(host, "RunDetachedProcess");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Logger::Info);
        EXPECT_EQ(lines[0].text, "Process ended with Exit CODE = " + std::to_string(row.code) +
                                     " str = " + Error::GetErrorMessage(row.code) + " ");
    }
}

TEST(ProcessRunTest, RunDetachedProcessRunsTheChildInASessionOfItsOwn) {
    QuorvTest::TempDir dir;
    const std::string stat = dir.Path("stat");
    QuorvTest::RecordingHost host;
    // cat's stat shows the session of the shell that started it.
    Process::RunDetachedProcess(&host, L"/bin/sh", ShellArgs("cat /proc/self/stat > " + stat));
    EXPECT_EQ(SessionOf(QuorvTest::ReadWholeFile(stat)), ForkedPid(host));
}

// Without a host the child's default host logs: no null host is called.
TEST(ProcessRunTest, RunFunctionsWorkWithoutAHost) {
    EXPECT_NO_THROW(Process::RunDetachedProcess(nullptr, L"/bin/true", L""));
    EXPECT_NO_THROW(Process::RunProcess(nullptr, L"/bin/true", L""));
    const Process::ProcessResult result =
        Process::RunProcessWithOutput(nullptr, L"/bin/sh", ShellArgs("echo hi"), L"", 0);
    EXPECT_EQ(Text(*result.stdoutData), "hi\n");
}

TEST(ProcessRunTest, AResultStartsEmptyButNeverNull) {
    const Process::ProcessResult result;
    ASSERT_NE(result.stdoutData, nullptr);
    ASSERT_NE(result.stderrData, nullptr);
    EXPECT_TRUE(result.stdoutData->empty());
    EXPECT_TRUE(result.stderrData->empty());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_FALSE(result.timedOut);
}

class ProcessRunDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

enum class Collect { Direct, RunWithTimeOut, RunWithoutTimeOut };

// Runs in a fresh copy of the test program (a death test). A first wait has
// installed the registry's child-exit dispatcher; then the program ignores
// SIGCHLD, as some callers do, so the kernel reaps every child at its end and
// waitpid no longer knows it. The collection must end with the failure of a
// child reaped elsewhere; it prints that failure and ends with 0 when it is
// the expected one. alarm() ends a collection that would wait for ever.
[[noreturn]] void CollectFromAChildReapedElsewhere(Collect how) {
    alarm(60);
    int result = 0;
    {
        Process first(nullptr, L"/bin/true", false, L"", false, L"");
        if (!first.Wait(30000)) {
            _exit(1);
        }
    }
    signal(SIGCHLD, SIG_IGN);

    QuorvTest::RecordingHost host;
    std::string failure;
    try {
        if (how == Collect::Direct) {
            Process child(&host, L"/bin/echo", true, L"hello", false, L"");
            child.ExtractOutputUntilDead(0);
        } else {
            Process::RunProcessWithOutput(&host, L"/bin/echo", L"hello", L"",
                                          how == Collect::RunWithTimeOut ? 1000 : 0);
        }
    } catch (const std::runtime_error& error) {
        failure = error.what();
    }
    const int pid = ForkedPid(host);
    const std::string expected = "waitpid for " + std::to_string(pid) + " failed with error " +
                                 Error::GetErrorMessage(ECHILD) + " [" + std::to_string(ECHILD) + "]";
    if (!QuorvTest::IsFailureText(failure, "WaitUntilDead", expected)) {
        result |= 2;
    }
    fprintf(stderr, "failure: %s\n", failure.c_str());
    _exit(result);
}

TEST_F(ProcessRunDeathTest, ACollectionFromAChildReapedElsewhereEndsWithTheWaitFailure) {
    const struct {
        const char* name;
        Collect how;
    } cases[] = {
        {"ExtractOutputUntilDead(0)", Collect::Direct},
        {"RunProcessWithOutput with a time-out", Collect::RunWithTimeOut},
        {"RunProcessWithOutput without a time-out", Collect::RunWithoutTimeOut},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(CollectFromAChildReapedElsewhere(row.how), ::testing::ExitedWithCode(0),
                    "failure: EXCEPTION");
    }
}

// Starts a process that only sleeps, on the process id `pid` (clone3 with set_tid, which
// needs CAP_SYS_ADMIN and a free id); -1 when the id cannot be had.
pid_t StartSleeperOn(pid_t pid) {
    pid_t wanted = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uintptr_t>(&wanted);
    args.set_tid_size = 1;
    const long started = ::syscall(SYS_clone3, &args, sizeof args);
    if (started == 0) {
        for (;;) {
            ::pause();
        }
    }
    return started > 0 ? static_cast<pid_t>(started) : -1;
}

// Runs in a fresh copy of the test program. The child of a caller that ignores SIGCHLD is
// reaped by the kernel, and its number is free for the next process. Once a wait has
// told that the child is nobody's any more, Kill must not send SIGKILL to that number: an
// unrelated process started on it meanwhile stays alive. Exit status: 0 when it does
// (or the number could not be taken: printed), bits for what went wrong.
[[noreturn]] void KillAfterTheChildWasReapedElsewhere() {
    alarm(60);
    {
        Process first(nullptr, L"/bin/true", false, L"", false, L"");
        if (!first.Wait(30000)) {
            _exit(1);
        }
    }
    signal(SIGCHLD, SIG_IGN);

    int result = 0;
    {
        // Gone before the end, so that its reading threads are too.
        Process child(nullptr, L"/bin/echo", true, L"hello", false, L"");
        bool collected = false;
        try {
            child.ExtractOutputUntilDead(0);
            collected = true;
        } catch (const std::runtime_error&) {
        }
        const pid_t innocent = collected ? -1 : StartSleeperOn(child.GetPid());
        if (collected) {
            result |= 2;  // the end of a child reaped elsewhere cannot have been seen
        } else if (innocent == -1) {
            fprintf(stderr, "the freed number could not be taken: errno %d\n", errno);
        } else {
            try {
                child.Kill();
                result |= 4;  // a kill of a child reaped elsewhere cannot have succeeded
            } catch (const std::runtime_error&) {
            }
            // A SIGKILL takes effect a moment after kill() returns; the kernel then
            // reaps the process at once, as SIGCHLD is ignored.
            for (int look = 0; look < 100 && (result & 8) == 0; ++look) {
                if (::kill(innocent, 0) != 0) {
                    result |= 8;  // the unrelated process on the freed number was killed
                }
                usleep(10000);
            }
            ::kill(innocent, SIGKILL);
        }
    }
    fprintf(stderr, "kill after the reap: %d\n", result);
    _exit(result);
}

TEST_F(ProcessRunDeathTest, KillSendsNothingToTheNumberOfAChildReapedElsewhere) {
    EXPECT_EXIT(KillAfterTheChildWasReapedElsewhere(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
