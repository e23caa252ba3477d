/*
 * Exercises the Process class, which starts a child program from a path or an open descriptor,
 * optionally captures its standard output and error, and waits for, kills and reports on that
 * child. Many tests build a table of cases, construct one Process per row, and check its output,
 * its exit code or the text of the failure caught by FailureOf. Helpers write executables into
 * temporary directories, move the caller into a directory of its own, and poll /proc until a child
 * has settled. Death tests run in a fresh copy of the test program, so they can close standard
 * descriptors, block SIGCHLD or make thread creation fail without disturbing the rest. Stress
 * tests repeat waits under signal churn and with very short time-outs.
 */
#include "process/Process.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/FileDescriptor.h"
#include "process/SigActionWrapper.h"
#include "testsupport/ChildState.h"
#include "testsupport/Descriptors.h"
#include "testsupport/Elapsed.h"
#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SignalTesting.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"
#include "testsupport/WithoutProc.h"
#include "testsupport/WorkingDirectory.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using QuorvTest::AwaitZombie;
using QuorvTest::FailureOf;
using QuorvTest::IsReaped;
using QuorvTest::MsSince;
using QuorvTest::Widen;

// Upper bound in milliseconds for waits that should end quickly. It is large so a slow machine
// does not fail a test, yet a hang still ends.
constexpr unsigned int kPatienceMs = 30000;

// Copies the captured bytes into a string byte for byte, with no decoding, so comparisons see
// exactly what the child wrote.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string WriteExecutable(const QuorvTest::TempDir& dir, const std::string& name,
                            const std::string& content, mode_t mode = 0755) {
    const std::string path = dir.WriteFile(name, content);
    // chmod runs after the file is written, so a mode such as 0644 yields a file that exists but
    // has no execute bits.
    chmod(path.c_str(), mode);
    return path;
}

// A child that runs `script` with /bin/sh, its output captured.
std::unique_ptr<Process> Shell(const std::string& script, FrameworkInterface* host = nullptr,
                               bool newSession = false, const std::wstring& workingDirectory = L"") {
    // The argument text is split like a shell command line, so the double quotes keep the whole
    // script as one argument after -c. For example, "echo out; exit 3" becomes the two words -c
    // and echo out; exit 3.
    return std::make_unique<Process>(host, L"/bin/sh", true, Widen("-c \"" + script + "\""), newSession,
                                     workingDirectory);
}

TEST(ProcessTest, RefusesAMissingOrNonExecutableFile) {
    QuorvTest::TempDir dir;
    const std::string plain = WriteExecutable(dir, "plain", "#!/bin/sh\n", 0644);
    const std::string missing = dir.Path("missing");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {missing, "File not found: " + missing},
        {plain, "File not executable: " + plain},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        // Construction itself is expected to fail, so the temporary Process is never kept. The
        // expectations then work on the failure text that FailureOf returns.
        const std::string failure =
            FailureOf([&] { Process(nullptr, Widen(row.path), false, L"", false, L""); });
        // The message names the checking function in brackets, with the reason after ")] - ", so
        // the two parts are matched apart rather than as one fixed string.
        EXPECT_THAT(failure, StartsWith("EXCEPTION [checkForBinaryValidity("));
        EXPECT_THAT(failure, HasSubstr(")] - " + row.message));
    }
}

TEST(ProcessTest, AChildThatCannotStartEndsWithTheErrnoOfTheFailingCall) {
    QuorvTest::TempDir dir;
    const std::string noProgram = WriteExecutable(dir, "no-program", "neither script nor binary\n");
    const struct {
        const char* name;
        std::string path;
        std::string workingDirectory;
        int exitCode;
    } cases[] = {
        {"a format the system cannot run", noProgram, "", ENOEXEC},
        {"a directory", dir.Path(), "", EACCES},
        {"a missing working directory", "/bin/true", dir.Path("missing"), ENOENT},
    };
    // Construction succeeds in these rows and the start fails later, inside the child. A file with
    // no known format gives ENOEXEC, a directory is refused by exec with EACCES, and a missing
    // working directory fails with ENOENT.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        Process child(nullptr, Widen(row.path), false, L"", false, Widen(row.workingDirectory));
        child.WaitUntilDead();
        EXPECT_EQ(child.GetExitCode(), row.exitCode);
    }
}

TEST(ProcessTest, PassesTheArgumentTextSplitLikeAShellCommandLine) {
    QuorvTest::TempDir dir;
    const std::string printer =
        WriteExecutable(dir, "printer", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    const struct {
        std::wstring args;
        std::string output;
    } cases[] = {
        {L"", ""},
        {L"one", "[one]"},
        {L"\"two words\" three", "[two words][three]"},
        {L"'single quoted'\tescaped\\ blank", "[single quoted][escaped blank]"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.output);
        // An empty argument text passes no arguments, so the printer prints nothing. A tab
        // separates words as a blank does, and a backslash keeps a blank inside a word.
        Process child(nullptr, Widen(printer), true, row.args, false, L"");
        // The tests pass 0 as the time and expect the complete output. Reading before
        // WaitUntilDead drains the pipe while the child is still writing to it.
        EXPECT_EQ(Text(child.ReadAllStdOutput(0)), row.output);
        child.WaitUntilDead();
        EXPECT_EQ(child.GetExitCode(), 0);
    }
}

TEST(ProcessTest, CapturesStandardOutputAndErrorApart) {
    QuorvTest::RecordingHost host;
    auto child = Shell("echo out; echo err >&2; exit 3", &host);
    EXPECT_EQ(Text(child->ReadAllStdOutput(0)), "out\n");
    // Standard error is read only after standard output was drained. The two expectations show
    // that the streams come through separate pipes and are not mixed.
    EXPECT_EQ(Text(child->ReadAllStdError(kPatienceMs)), "err\n");
    child->WaitUntilDead();
    EXPECT_EQ(child->GetExitCode(), 3);
    // The recording host keeps each log line. The fork is logged with the child's pid, and the
    // first line is expected at Info level from the function named Process.
    EXPECT_TRUE(host.Contains("Forked process " + std::to_string(child->GetPid())));
    const auto lines = host.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, Logger::Info);
    EXPECT_EQ(lines[0].function, "Process");
}

TEST(ProcessTest, ReadingAStreamThatWasNotCapturedFails) {
    // The third argument false turns capture off, so both reads below are expected to throw. The
    // child is still waited for, so it is not left behind as a zombie.
    Process child(nullptr, L"/bin/true", false, L"", false, L"");
    const std::string out = FailureOf([&] { child.ReadAllStdOutput(100); });
    EXPECT_THAT(out, StartsWith("EXCEPTION [ReadAllStdOutput("));
    EXPECT_THAT(out, HasSubstr(")] - Trying to read stdout when not redirected!"));
    const std::string err = FailureOf([&] { child.ReadAllStdError(100); });
    EXPECT_THAT(err, StartsWith("EXCEPTION [ReadAllStdError("));
    EXPECT_THAT(err, HasSubstr(")] - Trying to read stderr when not redirected!"));
    child.WaitUntilDead();
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectoryAndSessionOnlyWhenAsked) {
    QuorvTest::TempDir dir;
    for (const bool newSession : {false, true}) {
        SCOPED_TRACE(newSession);
        // cat's stat shows the session of the shell that started it.
        auto child = Shell("pwd; cat /proc/self/stat", nullptr, newSession, dir.WPath());
        std::istringstream output(Text(child->ReadAllStdOutput(0)));
        std::string directory;
        std::getline(output, directory);
        EXPECT_EQ(directory, dir.Path());
        std::string stat;
        std::getline(output, stat);
        // The command name in stat sits in parentheses and may hold blanks, so parsing starts
        // after the last ')'. The next fields are state, parent pid, process group and session.
        std::istringstream fields(stat.substr(stat.rfind(')') + 1));
        std::string state;
        long parent = 0;
        long group = 0;
        long session = 0;
        fields >> state >> parent >> group >> session;
        // With a new session the shell leads it, so its session id equals the child's pid.
        // Otherwise the child keeps the test's own session, which getsid(0) gives.
        EXPECT_EQ(session, newSession ? child->GetPid() : getsid(0));
        child->WaitUntilDead();
    }
}

// ---- A relative path with a working directory of the child's own ------------------

// The caller's working directory and the one its child is given, each with files of
// its own; the caller sits in the first for as long as the object lives.
class TwoDirectories {
public:
    // Members are built in declaration order and destroyed in reverse. So restoreWorkingDirectory
    // exists before this chdir runs, and it is torn down before either TempDir.
    TwoDirectories() {
        if (chdir(callers.Path().c_str()) != 0) {
            throw std::runtime_error("chdir failed");
        }
    }

    QuorvTest::TempDir callers;
    QuorvTest::TempDir childs;

private:
    QuorvTest::WorkingDirectoryScope restoreWorkingDirectory;
};

// Starts `path` as the caller in `dirs` would, in the child's directory, and gives what
// it printed and its exit code.
std::string StartedIn(const TwoDirectories& dirs, const std::string& path, const std::wstring& args) {
    // The path is handed over as written. Resolving it is left to Process, and only the child's
    // directory is taken from dirs.
    Process child(nullptr, Widen(path), true, args, false, dirs.childs.WPath());
    std::string output = Text(child.ReadAllStdOutput(0));
    child.WaitUntilDead();
    // Appending "exit N" lets one string comparison check output and code together, for example
    // "checked\n", then the child's directory line, then "exit 0".
    return output + "exit " + std::to_string(child.GetExitCode());
}

TEST(ProcessTest, ARelativePathStartsTheFileInTheCallersDirectoryWhateverTheChildsHolds) {
    // A copy of /bin/sh serves as the compiled program. Run with -c 'echo checked; pwd', it prints
    // the same two lines as the script rows.
    const std::string compiled = QuorvTest::ReadWholeFile("/bin/sh");
    const struct {
        const char* name;
        std::string path;
        std::string content;                  // in the caller's directory
        std::optional<std::string> namesake;  // in the child's: another program, or none
        std::wstring args;
    } cases[] = {
        {"a script, another in the child's directory", "tool", "#!/bin/sh\necho checked; pwd\n",
         "#!/bin/sh\necho planted\n", L""},
        {"a script, none in the child's directory", "tool", "#!/bin/sh\necho checked; pwd\n", std::nullopt,
         L""},
        {"a script in a sub-directory", "sub/tool", "#!/bin/sh\necho checked; pwd\n",
         "#!/bin/sh\necho planted\n", L""},
        {"a compiled program, another in the child's directory", "tool", compiled,
         "#!/bin/sh\necho planted\n", L"-c 'echo checked; pwd'"},
        {"a compiled program, none in the child's directory", "./tool", compiled, std::nullopt,
         L"-c 'echo checked; pwd'"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TwoDirectories dirs;
        // Both directories get a sub directory, so the sub/tool row can write its file into either
        // one.
        for (const QuorvTest::TempDir* dir : {&dirs.callers, &dirs.childs}) {
            ASSERT_EQ(mkdir(dir->Path("sub").c_str(), 0755), 0);
        }
        WriteExecutable(dirs.callers, row.path, row.content);
        if (row.namesake) {
            WriteExecutable(dirs.childs, row.path, *row.namesake);
        }
        // Only "checked" from the caller's file is accepted, never "planted" from the namesake,
        // while pwd must show the child's directory. The path is resolved where the caller stands,
        // but the child runs in its own directory.
        EXPECT_EQ(StartedIn(dirs, row.path, row.args), "checked\n" + dirs.childs.Path() + "\nexit 0");
    }
}

TEST(ProcessTest, ARelativePathIsCheckedInTheCallersDirectoryWhateverTheChildsHolds) {
    const struct {
        const char* name;
        std::optional<mode_t> callersMode;  // none: the caller's directory has no such file
        std::string message;
    } cases[] = {
        {"missing", std::nullopt, "File not found: tool"},
        {"not executable", 0644, "File not executable: tool"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        TwoDirectories dirs;
        // In every row the child's directory holds an executable tool, so a lookup there would
        // succeed. The expected failures show that the check looks only where the caller stands.
        WriteExecutable(dirs.childs, "tool", "#!/bin/sh\necho planted\n");
        if (row.callersMode) {
            WriteExecutable(dirs.callers, "tool", "#!/bin/sh\necho checked\n", *row.callersMode);
        }
        const std::string failure =
            FailureOf([&] { Process(nullptr, L"tool", false, L"", false, dirs.childs.WPath()); });
        EXPECT_THAT(failure, StartsWith("EXCEPTION [checkForBinaryValidity("));
        EXPECT_THAT(failure, HasSubstr(")] - " + row.message));
    }
}

// A removed directory has no name that a child could be given; its ".." still leads up.
TEST(ProcessTest, ARelativePathFromARemovedWorkingDirectoryStartsOnlyWithoutAnotherDirectory) {
    TwoDirectories dirs;
    WriteExecutable(dirs.callers, "tool", "#!/bin/sh\necho checked\n");
    WriteExecutable(dirs.childs, "tool", "#!/bin/sh\necho planted\n");
    ASSERT_EQ(mkdir(dirs.childs.Path("sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dirs.callers.Path("gone").c_str(), 0755), 0);
    // After rmdir the caller's current directory has no path left, but ../tool still reaches
    // callers/tool through the removed directory's parent link.
    ASSERT_EQ(chdir(dirs.callers.Path("gone").c_str()), 0);
    ASSERT_EQ(rmdir(dirs.callers.Path("gone").c_str()), 0);

    // The child's sub directory also has a ../tool (the planted one). Even so, construction is
    // expected to report the path as not found rather than run either file.
    const std::string failure =
        FailureOf([&] { Process(nullptr, L"../tool", true, L"", false, dirs.childs.WPath("sub")); });
    EXPECT_THAT(failure, StartsWith("EXCEPTION [checkForBinaryValidity("));
    EXPECT_THAT(failure, HasSubstr(")] - File not found: ../tool"));

    // Without a working directory the child inherits the removed directory, so ../tool resolves
    // just as it did for the caller.
    Process child(nullptr, L"../tool", true, L"", false, L"");
    EXPECT_EQ(Text(child.ReadAllStdOutput(0)), "checked\n");
    child.WaitUntilDead();
    EXPECT_EQ(child.GetExitCode(), 0);
}

TEST(ProcessTest, ARelativeScriptWithAWorkingDirectoryRunsWithoutProc) {
    // The helper returns the lambda's string, or an empty optional when no mount namespace without
    // /proc could be made. In that case the test is skipped.
    const std::optional<std::string> output = QuorvTest::RunWithoutProc([] {
        TwoDirectories dirs;
        WriteExecutable(dirs.callers, "tool", "#!/bin/sh\necho checked; pwd\n");
        WriteExecutable(dirs.childs, "tool", "#!/bin/sh\necho planted\n");
        // dirs lives only inside the lambda, so its child directory is appended after " in " for
        // the outer check of the pwd line.
        return StartedIn(dirs, "tool", L"") + " in " + dirs.childs.Path();
    });
    if (!output) {
        GTEST_SKIP() << "no mount namespace without /proc could be made (unshare refused?)";
    }
    // rfind picks the last " in ", the one appended here, so text that the child printed cannot
    // mislead the split. substr(in + 4) skips those four characters.
    const size_t in = output->rfind(" in ");
    ASSERT_NE(in, std::string::npos) << *output;
    EXPECT_EQ(output->substr(0, in), "checked\n" + output->substr(in + 4) + "\nexit 0");
}

TEST(ProcessTest, WaitWithoutTimePollsAndReapsAnEndedChild) {
    Process running(nullptr, L"/bin/sleep", false, L"30", false, L"");
    const auto start = Clock::now();
    // Wait(0) only polls, so for a child sleeping 30 seconds it returns false at once. The 5000 ms
    // bound only rules out a real block.
    EXPECT_FALSE(running.Wait(0));
    EXPECT_LT(MsSince(start), 5000);
    running.Kill();
    running.WaitUntilDead();

    Process ended(nullptr, L"/bin/true", false, L"", false, L"");
    // AwaitZombie returns once the child has ended but before it is reaped. The following Wait(0)
    // therefore finds an end to collect instead of racing the exit.
    AwaitZombie(ended.GetPid());
    EXPECT_TRUE(ended.Wait(0));
    EXPECT_TRUE(IsReaped(ended.GetPid()));
    // A second Wait after the reap still reports true from the recorded end, instead of failing on
    // a pid that is gone.
    EXPECT_TRUE(ended.Wait(0));
}

// How the daemon supervises its agent: Wait(1000) in a loop, Kill, exit code.
TEST(ProcessTest, WaitKillAndExitCodeOfASupervisedChild) {
    Process agent(nullptr, L"/bin/sleep", false, L"30", false, L"");
    const auto start = Clock::now();
    EXPECT_FALSE(agent.Wait(1000));
    // A wait on a running child lasts its full second before returning false. The 990 ms bound
    // leaves room for timer rounding.
    EXPECT_GE(MsSince(start), 990);
    agent.Kill();
    bool ended = false;
    // Up to 30 one-second waits follow the kill, giving the child 30 seconds to end before the
    // assertion fails.
    for (int i = 0; i < 30 && !ended; ++i) {
        ended = agent.Wait(1000);
    }
    ASSERT_TRUE(ended);
    // After SIGKILL the code equals the signal number itself, 9.
    EXPECT_EQ(agent.GetExitCode(), SIGKILL);
}

TEST(ProcessTest, TheChildExitSignalCompletesAWait) {
    QuorvTest::RecordingHost host;
    auto child = Shell("sleep 0.3; exit 7", &host);
    const auto start = Clock::now();
    EXPECT_TRUE(child->Wait(kPatienceMs));
    EXPECT_LT(MsSince(start), static_cast<long>(kPatienceMs));
    EXPECT_TRUE(IsReaped(child->GetPid()));
    EXPECT_EQ(child->GetExitCode(), 7);
    // Exactly one "Waiting for child signal" line is expected for the whole wait of about 0.3 s.
    EXPECT_EQ(host.Count("Waiting for child signal\n"), 1u);

    // Once the end is recorded, a wait logs nothing more.
    host.Clear();
    EXPECT_TRUE(child->Wait(0));
    EXPECT_TRUE(host.Lines().empty());
}

TEST(ProcessTest, AWaitThatFindsTheChildEndedLogsItsCode) {
    QuorvTest::RecordingHost host;
    Process child(&host, L"/bin/sh", false, L"-c \"exit 4\"", false, L"");
    AwaitZombie(child.GetPid());
    // Clear drops the constructor's lines, so the one line left must be Wait's, at Debug level and
    // carrying the code 4.
    host.Clear();
    EXPECT_TRUE(child.Wait(kPatienceMs));
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logger::Debug);
    EXPECT_EQ(lines[0].function, "Wait");
    EXPECT_EQ(lines[0].text, "Child " + std::to_string(child.GetPid()) + " is done with code 4");
}

TEST(ProcessTest, TheEndOfAnotherChildDoesNotCompleteAWait) {
    auto slow = Shell("sleep 2; exit 5");
    Process quick(nullptr, L"/bin/true", false, L"", false, L"");
    // quick ends almost at once. The 500 ms wait on slow must neither return early on quick's exit
    // nor reap quick.
    EXPECT_FALSE(slow->Wait(500));
    EXPECT_FALSE(IsReaped(quick.GetPid()));
    EXPECT_TRUE(slow->Wait(kPatienceMs));
    EXPECT_EQ(slow->GetExitCode(), 5);
    // quick is reaped by its own Wait only.
    EXPECT_TRUE(quick.Wait(kPatienceMs));
}

TEST(ProcessTest, WaitUntilDeadGoesOnThroughInterruptions) {
    // After a first Wait the child-exit signal stays caught, and a caught
    // signal cuts blocking calls short.
    Process first(nullptr, L"/bin/true", false, L"", false, L"");
    ASSERT_TRUE(first.Wait(kPatienceMs));

    auto slow = Shell("sleep 0.5; exit 4");
    // interrupting ends during slow's wait, and its child-exit signal interrupts that wait.
    // WaitUntilDead must resume and still give slow's code 4.
    Process interrupting(nullptr, L"/bin/true", false, L"", false, L"");
    slow->WaitUntilDead();
    EXPECT_EQ(slow->GetExitCode(), 4);
    // A second WaitUntilDead must return for a child whose end is already recorded.
    slow->WaitUntilDead();
    interrupting.WaitUntilDead();
    EXPECT_EQ(interrupting.GetExitCode(), 0);
}

TEST(ProcessTest, ExitCodesOfEndedChildren) {
    const struct {
        const char* script;
        bool kill;
        int exitCode;
    } cases[] = {
        {"exit 0", false, 0},
        {"exit 3", false, 3},
        {"exit 255", false, 255},
        // The raw wait status of a child ended by SIGKILL, not 128 + 9.
        {"sleep 30", true, SIGKILL},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.script);
        auto child = Shell(row.script);
        if (row.kill) {
            child->Kill();
        }
        // Without this, GetExitCode could meet a child that is still running and throw, as a later
        // test shows.
        AwaitZombie(child->GetPid());
        EXPECT_EQ(child->GetExitCode(), row.exitCode);  // one poll reaps it
        EXPECT_TRUE(IsReaped(child->GetPid()));
        // A second call after the reap gives the same recorded code.
        EXPECT_EQ(child->GetExitCode(), row.exitCode);
    }
}

TEST(ProcessTest, GetExitCodeOfARunningChildFails) {
    Process child(nullptr, L"/bin/sleep", false, L"30", false, L"");
    const std::string failure = FailureOf([&] { child.GetExitCode(); });
    EXPECT_THAT(failure, StartsWith("EXCEPTION [GetExitCode("));
    EXPECT_THAT(failure,
                HasSubstr(")] - Process " + std::to_string(child.GetPid()) + " is still running (errno "));
    // The child is killed and reaped so no sleeping process outlives the test.
    child.Kill();
    child.WaitUntilDead();
}

TEST(ProcessTest, KillReachesAZombieButNeverAReapedChild) {
    Process child(nullptr, L"/bin/true", false, L"", false, L"");
    AwaitZombie(child.GetPid());
    // A zombie keeps its pid until it is reaped, so the signal is delivered without error even
    // though the program has ended.
    EXPECT_NO_THROW(child.Kill());
    child.WaitUntilDead();
    EXPECT_EQ(child.GetExitCode(), 0);

    // The pid may belong to another process by now: nothing is sent.
    const std::string failure = FailureOf([&] { child.Kill(); });
    EXPECT_THAT(failure, StartsWith("EXCEPTION [Kill("));
    // The expected errno is ESRCH, the code for no such process.
    EXPECT_THAT(failure, HasSubstr(")] - Failed to kill process " + std::to_string(child.GetPid()) +
                                   ", error: " + std::to_string(ESRCH)));
}

// The pipe inodes ("pipe:[n]") among this process's open descriptors.
std::set<std::string> OwnPipes() {
    std::set<std::string> pipes;
    // Each entry is a link whose target names what the descriptor refers to, and pipes read as
    // pipe:[inode]. A link that cannot be read gives an empty target and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        // rfind from position 0 is a prefix test.
        if (target.rfind("pipe:", 0) == 0) {
            pipes.insert(target);
        }
    }
    return pipes;
}

TEST(ProcessTest, ItsPipesAreNotInheritedByOtherChildren) {
    // Taking the set before and after construction separates the pipes this Process opened from
    // any the test runner already had.
    const std::set<std::string> before = OwnPipes();
    Process capturing(nullptr, L"/bin/sleep", true, L"30", false, L"");
    std::set<std::string> own;
    for (const std::string& pipe : OwnPipes()) {
        if (before.count(pipe) == 0) {
            own.insert(pipe);
        }
    }
    // Two captured streams and the two readers' wake-up pipes.
    EXPECT_EQ(own.size(), 4u);

    // exec makes ls replace the shell, so the listing shows exactly the descriptors that the
    // second child holds.
    auto lister = Shell("exec ls -l /proc/self/fd");
    const std::string listing = Text(lister->ReadAllStdOutput(0));
    EXPECT_THAT(listing, HasSubstr("pipe:"));  // its own captured streams
    for (const std::string& pipe : own) {
        // Pipes are compared by their pipe:[n] text, so a pipe shared with the first child would
        // show under the same inode.
        EXPECT_THAT(listing, ::testing::Not(HasSubstr(pipe))) << listing;
    }
    lister->WaitUntilDead();
    capturing.Kill();
    capturing.WaitUntilDead();
}

// ---- Programs started from an open descriptor ----------------------------------

// `path` opened as the launcher opens an agent binary: read-only, close-on-exec.
FileDescriptor OpenProgram(const std::string& path) {
    // A failed open gives -1, and callers check the result with ASSERT_TRUE before using it.
    return FileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Whether `pid` runs a program whose path ends with `suffix` and has settled in its
// sleep (nanosleep or clock_nanosleep), past the start-up files it opens and closes.
bool AwaitAsleepIn(pid_t pid, const std::string& suffix) {
    const std::string process = "/proc/" + std::to_string(pid);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    while (Clock::now() < deadline) {
        std::error_code ignored;
        // exe names the running image. For a script that is the interpreter, or whatever the
        // script execs in turn, not the script itself.
        const std::string exe = std::filesystem::read_symlink(process + "/exe", ignored).string();
        long call = -1;
        // The first field of /proc/<pid>/syscall is the number of the system call the process is
        // blocked in.
        std::ifstream(process + "/syscall") >> call;
        if (exe.ends_with(suffix) && (call == SYS_nanosleep || call == SYS_clock_nanosleep)) {
            return true;
        }
        // Polls every 5 ms until kPatienceMs has passed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(ProcessFromDescriptorTest, RunsTheOpenFileWhateverItsPathNamesByThen) {
    QuorvTest::TempDir dir;
    const std::string shell = QuorvTest::ReadWholeFile("/bin/sh");
    const struct {
        const char* name;
        std::string content;
        std::wstring args;
        std::string output;  // @ stands for the path handed over as argv[0]
    } cases[] = {
        {"a script", "#!/bin/sh\necho original\n", L"", "original\n"},
        {"a binary", shell, L"-c 'echo original $0'", "original @\n"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string path = WriteExecutable(dir, "program", row.content);
        const FileDescriptor program = OpenProgram(path);
        ASSERT_TRUE(program);
        // Another program takes the path before the start.
        std::filesystem::rename(WriteExecutable(dir, "other", "#!/bin/sh\necho replaced\n"), path);

        // The descriptor opened before the rename still refers to the first file, and the path is
        // only the name the child sees. Output "original" shows the program ran from the
        // descriptor, not from a new lookup of the path.
        Process child(nullptr, program.Get(), Widen(path), true, row.args, false, L"");
        std::string expected = row.output;
        // For the binary row the shell prints $0, the path passed as argv[0], so @ is replaced by
        // that path before the comparison.
        if (const size_t at = expected.find('@'); at != std::string::npos) {
            expected.replace(at, 1, path);
        }
        EXPECT_EQ(Text(child.ReadAllStdOutput(0)), expected);
        child.WaitUntilDead();
        EXPECT_EQ(child.GetExitCode(), 0);
    }
}

TEST(ProcessFromDescriptorTest, OnlyAScriptInheritsTheDescriptorItIsReadThrough) {
    QuorvTest::TempDir dir;
    // What any child of this test process inherits anyway.
    Process plain(nullptr, L"/bin/sleep", false, L"30", false, L"");
    ASSERT_TRUE(AwaitAsleepIn(plain.GetPid(), "/sleep"));
    // A plain child's descriptors show what any child of this process inherits. Only what a
    // descriptor-started child holds beyond these is compared.
    const std::vector<std::string> inherited = QuorvTest::DescriptorsBeyondStandardStreams(plain.GetPid());
    plain.Kill();
    plain.WaitUntilDead();

    const std::string binary = WriteExecutable(dir, "binary", QuorvTest::ReadWholeFile("/bin/sleep"));
    const std::string script = WriteExecutable(dir, "script", "#!/bin/sh\nexec sleep 30\n");
    const struct {
        const char* name;
        std::string path;
        std::string runs;  // the end of the path of what finally runs
        // Descriptor targets expected beyond the inherited ones, in the " -> target" form of the
        // listing. Only the script row expects one: its own file.
        std::vector<std::string> extra;
    } programs[] = {
        {"a binary", binary, "/binary", {}},
        {"a script", script, "/sleep", {" -> " + script}},
    };
    // However the caller opened it, its own descriptor stays its own.
    const struct {
        const char* name;
        int flags;
    } openings[] = {
        {"close-on-exec", O_RDONLY | O_CLOEXEC},
        {"inheritable", O_RDONLY},
        {"path-only", O_PATH},
        {"path-only, close-on-exec", O_PATH | O_CLOEXEC},
    };
    for (const auto& program : programs) {
        for (const auto& opening : openings) {
            SCOPED_TRACE(std::string(program.name) + ", " + opening.name);
            const FileDescriptor descriptor(open(program.path.c_str(), opening.flags));
            ASSERT_TRUE(descriptor);
            Process child(nullptr, descriptor.Get(), Widen(program.path), false, L"30", false, L"");
            // Waiting until the program sits in its sleep keeps the files it opens briefly while
            // starting out of the listing.
            ASSERT_TRUE(AwaitAsleepIn(child.GetPid(), program.runs));
            std::vector<std::string> extra;
            for (const std::string& listed : QuorvTest::DescriptorsBeyondStandardStreams(child.GetPid())) {
                if (std::find(inherited.begin(), inherited.end(), listed) == inherited.end()) {
                    // Only the " -> target" part is kept, because descriptor numbers may differ
                    // between children.
                    extra.push_back(listed.substr(listed.find(" -> ")));
                }
            }
            EXPECT_EQ(extra, program.extra);
            child.Kill();
            child.WaitUntilDead();
        }
    }
}

TEST(ProcessFromDescriptorTest, RefusesADescriptorOfAFileItsOwnerMayNotExecute) {
    QuorvTest::TempDir dir;
    // 0644 leaves the file readable, so OpenProgram succeeds while the file stays non-executable.
    const std::string plain = WriteExecutable(dir, "plain", "#!/bin/sh\n", 0644);
    const FileDescriptor notExecutable = OpenProgram(plain);
    const struct {
        int descriptor;
        std::string message;
    } cases[] = {
        {notExecutable.Get(), "File not executable: " + plain},
        {-1, "File not found: " + plain},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.message);
        const std::string failure =
            FailureOf([&] { Process(nullptr, row.descriptor, Widen(plain), false, L"", false, L""); });
        EXPECT_THAT(failure, StartsWith("EXCEPTION [checkForBinaryValidity("));
        EXPECT_THAT(failure, HasSubstr(")] - " + row.message));
    }
}

class ProcessDeathTest : public ::testing::Test {
protected:
    // The threadsafe style re-runs the test binary for each death test instead of forking the
    // current multi-threaded process. The copy therefore starts with one thread.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in a fresh copy of the test program (a death test): closes `closed`,
// captures a child's output and ends with 0 when both streams arrived intact.
[[noreturn]] void CaptureWithClosedStandardStreams(const std::vector<int>& closed) {
    // Closed descriptors are the lowest free numbers, so the pipes that Process opens next take 0,
    // 1 or 2. The capture must still route each stream correctly.
    for (const int descriptor : closed) {
        close(descriptor);
    }
    // Each failure sets its own bit: 1 for output, 2 for error, 4 for exit code and 8 for an
    // exception. For example, an exit code of 3 means both streams were wrong.
    int result = 0;
    try {
        auto child = Shell("echo out; echo err >&2");
        if (Text(child->ReadAllStdOutput(0)) != "out\n") {
            result |= 1;
        }
        if (Text(child->ReadAllStdError(0)) != "err\n") {
            result |= 2;
        }
        child->WaitUntilDead();
        if (child->GetExitCode() != 0) {
            result |= 4;
        }
    } catch (...) {
        result |= 8;
    }
    // _exit skips the copy's destructors and exit handlers and ends with exactly the computed
    // code.
    _exit(result);
}

TEST_F(ProcessDeathTest, CapturingWorksWhenThePipesTakeTheStandardDescriptors) {
    const std::vector<std::vector<int>> cases = {{0, 1, 2}, {1, 2}, {1}, {2}, {0}};
    for (const auto& closed : cases) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        // The empty pattern accepts any stderr, so only exit code 0 is checked.
        EXPECT_EXIT(CaptureWithClosedStandardStreams(closed), ::testing::ExitedWithCode(0), "");
    }
}

// Runs in a fresh copy of the test program (a death test), where no thread can
// be started any more: the first reader fails after the child was forked.
[[noreturn]] void FailToCreateTheReaders() {
    // If thread creation could not be made to fail, the copy exits with 1, so the test fails
    // rather than testing nothing.
    if (!QuorvTest::FailThreadCreationFromNowOn()) {
        _exit(1);
    }
    const std::string failure = FailureOf([] { Process(nullptr, L"/bin/sleep", true, L"30", false, L""); });
    // An empty failure text means construction succeeded, which counts as failure bit 2.
    int result = failure.empty() ? 2 : 0;
    // The child was started; it must have been killed and reaped.
    int status = 0;
    // waitpid(-1, ..., WNOHANG) fails with ECHILD only when the copy has no child at all, running
    // or ended. Any other result means the started child was left behind.
    if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) {
        result |= 4;
    }
    _exit(result);
}

TEST_F(ProcessDeathTest, AFailureAfterTheForkLeavesNoChildBehind) {
    EXPECT_EXIT(FailToCreateTheReaders(), ::testing::ExitedWithCode(0), "");
}

// The two ways, used below, in which a child's end reaches no child-exit handler.
enum class ChildSignal { Blocked, DefaultAfterAWait };

// Runs in a fresh copy of the test program (a death test), where this thread is
// the only one, so a signal blocked here is blocked for the whole process.
// The end of the child reaches no child-exit handler: SIGCHLD is blocked, or
// back at its default action after a first wait had caught it. The wait must
// still see the end before it gives up. Prints what it saw; ends with 0 when
// the wait returned true with the child reaped and its code recorded.
[[noreturn]] void WaitWithoutAChildSignal(ChildSignal how) {
    // If a wait hangs, SIGALRM ends the copy after 60 seconds, and EXPECT_EXIT then sees no exit
    // with code 0.
    alarm(60);
    if (how == ChildSignal::Blocked) {
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &childSignal, nullptr);
    } else {
        Process first(nullptr, L"/bin/true", false, L"", false, L"");
        if (!first.Wait(kPatienceMs)) {
            _exit(1);
        }
        // At SIG_DFL, SIGCHLD is discarded but ended children are not reaped automatically, so the
        // child still becomes a zombie that Wait can collect.
        signal(SIGCHLD, SIG_DFL);
    }
    Process child(nullptr, L"/bin/sh", false, L"-c \"sleep 0.2; exit 7\"", false, L"");
    // Three seconds is ample for a child that ends after 0.2 s, so false means the end was missed.
    const bool ended = child.Wait(3000);
    const bool reaped = IsReaped(child.GetPid());
    // GetExitCode is called only after a reap, since it throws for a running child.
    const int code = reaped ? child.GetExitCode() : -1;
    // EXPECT_EXIT matches this stderr line against the pattern given in the test.
    fprintf(stderr, "Wait: %s, reaped: %s, exit code: %d\n", ended ? "true" : "false", reaped ? "yes" : "no",
            code);
    _exit(ended && reaped && code == 7 ? 0 : 2);
}

TEST_F(ProcessDeathTest, AWaitSeesTheEndOfAChildThatNoSignalReported) {
    const struct {
        const char* name;
        ChildSignal how;
    } cases[] = {
        {"SIGCHLD blocked", ChildSignal::Blocked},
        {"SIGCHLD at its default action after a wait", ChildSignal::DefaultAfterAWait},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EXIT(WaitWithoutAChildSignal(row.how), ::testing::ExitedWithCode(0),
                    "Wait: true, reaped: yes, exit code: 7");
    }
}

TEST(ProcessStressTest, ManyWaitsWhileHandlersOfAnotherSignalComeAndGo) {
    QuorvTest::Watchdog watchdog(std::chrono::seconds(100), "the test of waits amid other signals");
    std::atomic<bool> running{true};
    std::atomic<long> registrations{0};
    std::thread churn([&] {
        const auto handler = [](int, siginfo_t*, void*) {};
        while (running) {
            // Two nested SigActionWrapper objects for SIGUSR1 are created and destroyed in each
            // round. Handler registrations thus come and go while the main thread waits.
            SigActionWrapper first(nullptr, SIGUSR1, handler);
            {
                SigActionWrapper second(nullptr, SIGUSR1, handler);
                kill(getpid(), SIGUSR1);  // lands on any thread, the waiting one included
            }
            // Counts rounds, so the test can show that the churn really ran alongside the waits.
            ++registrations;
        }
    });

    for (int i = 0; i < 150; ++i) {
        // The three kinds are an immediate exit, the nonzero code 3, and a 10 ms sleep that makes
        // the wait block. Over 150 rounds, 50 of each run.
        const int kind = i % 3;
        auto child = kind == 0 ? std::make_unique<Process>(nullptr, L"/bin/true", false, L"", false, L"")
                     : kind == 1
                         ? std::make_unique<Process>(nullptr, L"/bin/sh", false, L"-c \"exit 3\"", false, L"")
                         : std::make_unique<Process>(nullptr, L"/bin/sleep", false, L"0.01", false, L"");
        if (!child->Wait(kPatienceMs)) {
            ADD_FAILURE() << "child " << i << " did not end in time";
            break;
        }
        EXPECT_EQ(child->GetExitCode(), kind == 1 ? 3 : 0);
    }
    // The flag is atomic because the churn thread reads it in each round. Joining before the count
    // check makes the final value stable.
    running = false;
    churn.join();
    EXPECT_GT(registrations, 0);
}

// A wait that reports a time-out must leave the child unreaped, even when the
// child ends just as the time runs out.
TEST(ProcessStressTest, AWaitThatTimesOutNeverHasReapedTheChild) {
    QuorvTest::Watchdog watchdog(std::chrono::seconds(100), "the test of waits that time out");
    for (int i = 0; i < 200; ++i) {
        Process child(nullptr, L"/bin/true", false, L"", false, L"");
        // The time-out cycles through 0, 1, 2, 0 and so on in milliseconds, so waits end close to
        // the moment the child exits. After each false the child must still be unreaped.
        for (unsigned int timeout = 0;; timeout = (timeout + 1) % 3) {
            if (child.Wait(timeout)) {
                break;
            }
            ASSERT_FALSE(IsReaped(child.GetPid())) << "child " << i;
        }
    }
}

}  // namespace
