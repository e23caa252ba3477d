/*
 * Tests LinuxProcessInfo, and the ProcessInfo getters it serves, against three sources: real
 * children this test starts (SleepingChild, NamedParentAndChild), the calling process (also as the
 * first process of a new pid namespace), and a fake proc tree in a temporary directory that
 * ProcFs::_path points at for FakeProcTest. ProcInfoTest saves ProcFs::_path in SetUp and restores
 * it in TearDown, so a fake-tree fixture must run that SetUp before it changes the path. The
 * namespace tests run a function in a child made by the test support, collect its report as text,
 * compare the whole text and skip where no namespace can be made. ScriptedProcessInfo overrides
 * the virtual readers so that the caching, fallbacks and logging of the public getters are checked
 * without any proc entry.
 */
#include "process/LinuxProcessInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/Logger.h"
#include "filesystem/ReadLink.h"
#include "process/ProcFs.h"
#include "testsupport/FailureText.h"
#include "testsupport/PidNamespace.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SignalTesting.h"
#include "testsupport/TempDir.h"
#include "testsupport/WithoutProc.h"
#include "testsupport/WorkingDirectory.h"

// Handed to posix_spawn so that the sleeping child gets this process's environment.
extern char** environ;

namespace {

using FrameworkProcessInfo::ExtractTrimmedPIDSubstring;
using FrameworkProcessInfo::LinuxProcessInfo;
using FrameworkProcessInfo::ProcessInfo;
using QuorvTest::FailureTextIs;
using QuorvTest::RecordingHost;
using QuorvTest::TempDir;
using QuorvTest::ThrownText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using Info = ProcessInfo<std::string>;

// The text the stat-only virtuals throw when called; the tests match failure texts against it,
// also where it is embedded in a logged warning.
const char* const kInvalidCodePath =
    "Invalid code path! this should not be called unless a lazy getter is implemented!";

// Resolves every link in the path, because the kernel reports resolved paths for exe, cwd and
// descriptors, while a temporary directory may lie under a link. Throws with the errno text, so a
// bad path fails the test instead of comparing against garbage.
std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) {
        throw std::runtime_error("realpath " + path + ": " + strerror(errno));
    }
    return buffer;
}

// Drops only trailing newlines: the comm entry ends in one, while the names under test may hold
// newlines elsewhere.
std::string Trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// Always reads the real /proc, not ProcFs::_path, so it gives the kernel's view even while a test
// points the class at a fake tree.
std::string ProcText(pid_t pid, const std::string& entry) {
    return QuorvTest::ReadWholeFile("/proc/" + std::to_string(pid) + "/" + entry);
}

// Every test leaves the process's proc mount as it found it: the fake-tree tests point
// ProcFs::_path at a temporary directory (after the real search has run, so it is not
// overwritten) and put it back.
class ProcInfoTest : public ::testing::Test {
protected:
    // The path saved here is what that search set, so TearDown puts back the real mount after any
    // fake-tree test.
    void SetUp() override {
        ProcFs::GetInstance(nullptr);
        savedPath = ProcFs::_path;
    }
    void TearDown() override { ProcFs::_path = savedPath; }

private:
    std::string savedPath;
};

// --- A real child ----------------------------------------------------------------

// /bin/sleep started through a link with an awkward name, in a directory of its own, with
// known descriptors: 0 /dev/null, 1 and 2 a log file, 5 a held file, 6 a pipe, 7 a socket.
// Killed and reaped when the object goes.
class SleepingChild {
public:
    // Holds ") (" and blanks so that a parser that stopped at the first ')' or split the line on
    // blanks would take part of the name for fields.
    static constexpr const char* kName = "my) (odd name";

    SleepingChild() {
        temp.WriteFile("held", "held");
        linkPath = temp.Path(kName);
        // The child runs through this link: its comm becomes the link's base name (kName), while
        // its exe link resolves to the real sleep binary, so the name and full path tests read
        // different sources.
        if (symlink("/bin/sleep", linkPath.c_str()) != 0) {
            throw std::runtime_error("symlink failed");
        }
        int pipeEnds[2];
        int sockets[2];
        // Both pairs are made close-on-exec; only the dup2 copies made by the spawn actions, which
        // lose that flag, reach the child as descriptors 6 and 7.
        if (pipe2(pipeEnds, O_CLOEXEC) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
            throw std::runtime_error("pipe or socketpair failed");
        }
        // Moved above the numbers the child gets, so that no dup2 overwrites another's source.
        for (int* end : {&pipeEnds[0], &pipeEnds[1], &sockets[0], &sockets[1]}) {
            // F_DUPFD_CLOEXEC takes the lowest free number from 100 up; the original is closed and
            // replaced, so the later close loop closes the moved copies.
            const int moved = fcntl(*end, F_DUPFD_CLOEXEC, 100);
            close(*end);
            *end = moved;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's working directory is the temporary directory, which Directory() resolves for
        // the cwd check.
        posix_spawn_file_actions_addchdir_np(&actions, temp.Path().c_str());
        // The spawn actions run in order: these dup2 calls read the 100-plus copies before
        // closefrom(8) below closes them in the child.
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 6);
        posix_spawn_file_actions_adddup2(&actions, sockets[1], 7);
        // Nothing else of this process's descriptors reaches the child.
        posix_spawn_file_actions_addclosefrom_np(&actions, 8);
        // closefrom starts at 8, so 3 and 4 are closed one by one; with 0, 1, 2 and 5 opened
        // below, the child's table is exactly 0, 1, 2, 5, 6 and 7.
        posix_spawn_file_actions_addclose(&actions, 3);
        posix_spawn_file_actions_addclose(&actions, 4);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, temp.Path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // Standard error shares the log file, which is why the log appears twice in the expected
        // open files.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 5, temp.Path("held").c_str(), O_RDONLY, 0);
        std::string seconds = "300";
        // argv[0] is the link path, so the command line starts with it: the test expects
        // LinkPath() followed by " 300".
        std::vector<char*> argv = {linkPath.data(), seconds.data(), nullptr};
        const int error = posix_spawn(&pid, linkPath.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Closes this process's copies; after this only the child holds the pipe and socket ends.
        for (const int fd : {pipeEnds[0], pipeEnds[1], sockets[0], sockets[1]}) {
            close(fd);
        }
        if (error != 0) {
            throw std::runtime_error(std::string("posix_spawn failed: ") + strerror(error));
        }
    }

    ~SleepingChild() { End(); }

    // Kills the child and, unless told to leave it a zombie, reaps it.
    void Kill() {
        if (pid > 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    void End() {
        Kill();
        if (pid > 0 && !reaped) {
            int status = 0;
            // Retries only when interrupted by a signal; any other failure ends the wait too.
            while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            }
            reaped = true;
        }
    }

    // Waits until the child blocks in its sleep, so that its resident set stays put.
    bool WaitUntilAsleep() const {
        // The syscall entry starts with the number of the call the process blocks in; the trailing
        // blank keeps a number from matching a longer one that starts with the same digits.
        const std::string nanosleep = std::to_string(SYS_nanosleep) + " ";
        const std::string clockNanosleep = std::to_string(SYS_clock_nanosleep) + " ";
        return QuorvTest::WaitUntil([&] {
            const std::string call = ProcText(pid, "syscall");
            return call.rfind(nanosleep, 0) == 0 || call.rfind(clockNanosleep, 0) == 0;
        });
    }

    pid_t Pid() const { return pid; }
    const std::string& LinkPath() const { return linkPath; }
    // Resolved because the kernel reports the child's cwd with links resolved.
    std::string Directory() const { return RealPath(temp.Path()); }
    std::string File(const std::string& name) const { return RealPath(temp.Path(name)); }

private:
    TempDir temp;
    std::string linkPath;
    pid_t pid = -1;
    bool killed = false;
    bool reaped = false;
};

TEST_F(ProcInfoTest, DescribesARealChildFromItsProcEntries) {
    SleepingChild child;
    // Waiting until asleep keeps the resident set the class read at construction equal to the one
    // this test reads later from the stat entry.
    ASSERT_TRUE(child.WaitUntilAsleep());
    RecordingHost host;
    const std::shared_ptr<Info> info = Info::GetProcessInfo(&host, child.Pid());

    // The name holds ") (" and blanks; the fields after it are still counted right.
    EXPECT_EQ(info->GetProcessFileName(), SleepingChild::kName);
    EXPECT_EQ(info->GetParentProcessId(), getpid());
    EXPECT_EQ(info->GetProcessThreadCount(), 1);
    // rss, the 24th field of proc(5): the 22nd after the name.
    const std::string stat = ProcText(child.Pid(), "stat");
    // Starts after the last ')', since the name itself holds one; the stream then splits the
    // remaining fields on white space.
    std::istringstream afterName(stat.substr(stat.rfind(')') + 1));
    std::string field;
    // Each pass reads one field starting with the state (field 3), so after 22 reads the field
    // read last is field 24.
    for (int index = 2; index <= 23; ++index) {
        afterName >> field;
    }
    const int64_t residentPages = std::stoll(field);
    EXPECT_GT(info->GetProcessWorkingSet(), 0);
    EXPECT_EQ(info->GetProcessWorkingSet(), residentPages);
    // Expected equal to the working set as well: the stat read supplies one value for both.
    EXPECT_EQ(info->GetProcessPeakWorkingSet(), residentPages);

    EXPECT_EQ(info->GetProcessFullPath(), RealPath("/bin/sleep"));
    EXPECT_EQ(info->GetProcessCommandLine(), child.LinkPath() + " 300");
    EXPECT_EQ(info->GetProcessWorkingDirectory(), child.Directory());
    EXPECT_EQ(info->GetProcessSid(), "");
    // In descriptor order; the pipe on 6 and the socket on 7 are no paths.
    EXPECT_THAT(info->GetOpenFiles(),
                ElementsAre("/dev/null", child.File("log"), child.File("log"), child.File("held")));
    EXPECT_TRUE(info->isProcessAlive());
    EXPECT_FALSE(info->isExcludedProcess());

    // Read through the interface so the Utf8 variants are the ones called.
    IProcessInfo& texts = *info;
    EXPECT_EQ(texts.GetProcessFileNameUtf8(), SleepingChild::kName);
    EXPECT_EQ(texts.GetProcessCommandLineUtf8(), child.LinkPath() + " 300");
    EXPECT_EQ(texts.GetProcessFullPathUtf8(), RealPath("/bin/sleep"));
    EXPECT_EQ(texts.GetProcessWorkingDirectoryUtf8(), child.Directory());
    EXPECT_EQ(texts.GetProcessSidUtf8(), "");
    // No line logged means no getter fell back to a default.
    EXPECT_THAT(host.Lines(), IsEmpty());
}

TEST_F(ProcInfoTest, ObjectIsASnapshotThatOutlivesItsProcess) {
    SleepingChild child;
    // Built while the child runs, so the stat values are taken from it.
    const std::shared_ptr<Info> info = Info::GetProcessInfo(nullptr, child.Pid());
    const std::string fullPath = info->GetProcessFullPath();
    ASSERT_EQ(fullPath, RealPath("/bin/sleep"));

    // Killed but not reaped: a zombie still counts as alive.
    child.Kill();
    // Waits for state Z in the stat entry; the child's name holds ") (" but not ") Z ", so only
    // the state field can match.
    ASSERT_TRUE(QuorvTest::WaitUntil(
        [&] { return ProcText(child.Pid(), "stat").find(") Z ") != std::string::npos; }));
    EXPECT_TRUE(info->isProcessAlive());

    // Reaped now, so the entry is gone: isProcessAlive turns false, while the name, parent id and
    // the full path read earlier come from the object's cache.
    child.End();
    EXPECT_FALSE(info->isProcessAlive());
    EXPECT_EQ(info->GetProcessFileName(), SleepingChild::kName);
    EXPECT_EQ(info->GetParentProcessId(), getpid());
    EXPECT_EQ(info->GetProcessFullPath(), fullPath);
    // Read for the first time now that the process is gone: the fallbacks.
    EXPECT_EQ(info->GetProcessCommandLine(), "");
    EXPECT_EQ(info->GetProcessWorkingDirectory(), "");
    // GetOpenFiles keeps no cached value here: it reads the fd directory again and fails because
    // it is gone.
    const std::string fdPath = "/proc/" + std::to_string(child.Pid()) + "/fd";
    EXPECT_THAT(ThrownText([&] { info->GetOpenFiles(); }),
                FailureTextIs("ValidateMembers", "Unable to open path " + fdPath));
}

TEST_F(ProcInfoTest, ParentOfAChildIsThisProcess) {
    SleepingChild child;
    RecordingHost host;
    // The child's parent is this test process, so the result is checked against this process's own
    // entries.
    const std::shared_ptr<Info> parent = Info::GetProcessInfo(&host, child.Pid())->GetParentProcessInfo();
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->GetParentProcessId(), getppid());
    EXPECT_EQ(parent->GetProcessFileName(), Trimmed(QuorvTest::ReadWholeFile("/proc/self/comm")));
    EXPECT_EQ(parent->GetProcessFullPath(), ReadLink(std::string("/proc/self/exe")));
    EXPECT_TRUE(parent->isProcessAlive());
}

// A forked child that names itself (prctl(PR_SET_NAME)) and forks a grandchild, which
// inherits the name; the child ends once the grandchild, which waits for a signal, is
// killed. Both are gone when the object goes.
class NamedParentAndChild {
public:
    // The pipe carries the grandchild's id from the forked middle process to this one.
    explicit NamedParentAndChild(const std::string& name) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        parent = fork();
        if (parent == 0) {
            // Only async-signal-safe calls: the test process may have threads.
            close(ends[0]);
            // Set before the second fork so the grandchild inherits the name; the kernel keeps at
            // most 15 bytes of it.
            prctl(PR_SET_NAME, name.c_str());
            const pid_t grandchild = fork();
            if (grandchild == 0) {
                for (;;) {
                    pause();
                }
            }
            // The write tells this process the grandchild's id; a failed fork sends -1, which the
            // reader below rejects.
            const ssize_t written = write(ends[1], &grandchild, sizeof grandchild);
            int status = 0;
            // The middle process stays alive until its child ends, so the named parent exists for
            // as long as the test needs it.
            while (grandchild > 0 && waitpid(grandchild, &status, 0) == -1 && errno == EINTR) {
            }
            // _exit skips the handlers and destructors this process's copy would otherwise run in
            // the child.
            _exit(written == sizeof grandchild ? 0 : 1);
        }
        // Closing this write end makes the read below return 0 if the middle process dies without
        // writing, instead of blocking.
        close(ends[1]);
        const ssize_t got = parent > 0 ? read(ends[0], &child, sizeof child) : 0;
        close(ends[0]);
        // On any failure End reaps whatever did start before the throw.
        if (got != sizeof child || child <= 0) {
            End();
            throw std::runtime_error("the named processes did not start");
        }
    }
    ~NamedParentAndChild() { End(); }
    NamedParentAndChild(const NamedParentAndChild&) = delete;
    NamedParentAndChild& operator=(const NamedParentAndChild&) = delete;

    pid_t parent = -1;
    pid_t child = -1;

private:
    // Order matters: killing the grandchild first lets the middle process's waitpid return and the
    // process exit, so waiting for it afterwards does not block forever.
    void End() {
        if (child > 0) {
            kill(child, SIGKILL);
        }
        if (parent > 0) {
            int status = 0;
            while (waitpid(parent, &status, 0) == -1 && errno == EINTR) {
            }
        }
        // Reset so that a second End, from the destructor, touches nothing; a test that takes over
        // the ids sets them to -1 itself.
        parent = child = -1;
    }
};

// The number of threads of `pid`, as its task directory lists them (a sanitizer may
// give a forked child a thread of its own).
int TaskCount(pid_t pid) {
    int tasks = 0;
    // Counts only directories: each thread has one under task.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        tasks += entry.is_directory() ? 1 : 0;
    }
    return tasks;
}

// Name and parent id of the description of `pid` that `describe` gives, and whether its
// thread count is as listed; or its failure.
std::string Described(pid_t pid, const std::function<std::shared_ptr<Info>()>& describe) {
    try {
        const std::shared_ptr<Info> info = describe();
        const int32_t threads = info->GetProcessThreadCount();
        const int listed = TaskCount(pid);
        return "[" + info->GetProcessFileName() + "] parent " + std::to_string(info->GetParentProcessId()) +
               (threads == listed ? ", threads as listed"
                                  : ", threads " + std::to_string(threads) + " of " + std::to_string(listed));
    } catch (const std::exception& error) {
        return std::string("threw: ") + error.what();
    }
}

// The name may hold any byte but NUL: newlines, parentheses, blanks, what looks like fields.
TEST_F(ProcInfoTest, AProcessOfAnyNameIsDescribedAndSoAreItsChildren) {
    const std::string names[] = {
        "x\ny",           "\n", "a)\nb",           "\n) S 1 2 3 4\n", "a\n(b)\n", ")", "(", ") (",
        "x) R 1 2 3 4 5", "",   "fifteen bytes\n)"};
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        // A longer name would be cut by the kernel and so could not match the expected text.
        ASSERT_LE(name.size(), 15u);  // what the kernel keeps of a name
        NamedParentAndChild processes(name);
        // The named parent's own parent is this test process, and its thread count must match its
        // task directory.
        const std::string expected =
            "[" + name + "] parent " + std::to_string(getpid()) + ", threads as listed";
        EXPECT_EQ(
            Described(processes.parent, [&] { return Info::GetProcessInfo(nullptr, processes.parent); }),
            expected);
        // The same process reached another way: from the grandchild's description through
        // GetParentProcessInfo, so the text expected is identical.
        EXPECT_EQ(
            Described(processes.parent,
                      [&] { return Info::GetProcessInfo(nullptr, processes.child)->GetParentProcessInfo(); }),
            expected);
    }
}

TEST_F(ProcInfoTest, WithoutTheStatReadTheNameComesFromTheExecutable) {
    SleepingChild child;
    RecordingHost host;
    LinuxProcessInfo info(&host, child.Pid(), true);
    // Without the stat read the name comes from the exe link's base name, "sleep", not from the
    // comm name kName.
    EXPECT_EQ(info.GetProcessFileName(), "sleep");
    // Thread count and working set fall back to 0 without logging; only the parent id logs its
    // fallback.
    EXPECT_EQ(info.GetProcessThreadCount(), 0);
    EXPECT_EQ(info.GetProcessWorkingSet(), 0);

    // The parent id is the stat read's alone: a Warning once, then the cached 0.
    EXPECT_EQ(info.GetParentProcessId(), 0);
    // The second call gives the cached 0 and logs nothing more, which the single recorded line
    // confirms.
    EXPECT_EQ(info.GetParentProcessId(), 0);
    const std::vector<RecordingHost::Line> lines = host.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logger::Warning);
    EXPECT_EQ(lines[0].function, "GetParentProcessId");
    const std::string prefix = "Caught exception in GetParentProcessId. Using default value. Error details: ";
    ASSERT_EQ(lines[0].text.compare(0, prefix.size(), prefix), 0) << lines[0].text;
    EXPECT_THAT(lines[0].text.substr(prefix.size()), FailureTextIs("getParentProcessId", kInvalidCodePath));
}

// --- The calling process -----------------------------------------------------------

TEST_F(ProcInfoTest, CallingProcessIsDescribed) {
    RecordingHost host;
    const std::string exe = ReadLink(std::string("/proc/self/exe"));
    EXPECT_EQ(Info::GetCurrentProcessFullPath(&host), exe);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(Info::GetCurrentProcessWorkingDirectory(&host), cwd);

    // Built through the mount's self link, not through getpid().
    LinuxProcessInfo self(&host);
    EXPECT_EQ(self.GetParentProcessId(), getppid());
    EXPECT_EQ(self.GetProcessFileName(), Trimmed(QuorvTest::ReadWholeFile("/proc/self/comm")));
    EXPECT_EQ(self.GetProcessFullPath(), exe);
    EXPECT_GE(self.GetProcessThreadCount(), 1);
    EXPECT_THAT(host.Lines(), IsEmpty());
}

TEST_F(ProcInfoTest, WorkingDirectoryFitsIn1023Bytes) {
    TempDir temp;
    QuorvTest::WorkingDirectoryScope restoreWorkingDirectory;
    std::string path = RealPath(temp.Path());
    // Starts from the resolved temporary path so that the length counted here is the length the
    // kernel reports.
    ASSERT_EQ(chdir(path.c_str()), 0);
    // Nested directories until the path is 1023 bytes long, then one more byte.
    while (path.size() < 1023) {
        // The bytes left for one more name after its '/'; for example a path of 1000 bytes leaves
        // 22, so a 22-byte name brings it to 1023.
        const size_t room = 1023 - path.size() - 1;  // minus the '/'
        // At most 200 bytes per name, keeping each under the file system's limit on a single name.
        const std::string name(std::min<size_t>(room, 200), 'd');
        if (name.empty()) {
            break;
        }
        ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
        ASSERT_EQ(chdir(name.c_str()), 0);
        path += "/" + name;
    }
    ASSERT_EQ(path.size(), 1023u);
    // 1023 bytes is the longest working directory the getter still gives.
    EXPECT_EQ(Info::GetCurrentProcessWorkingDirectory(nullptr), path);

    ASSERT_EQ(chdir(".."), 0);
    const std::string parent = path.substr(0, path.rfind('/'));
    // Sized so that the new path is 1024 bytes: a parent of 1000 bytes takes a name of 23.
    const std::string last(1024 - parent.size() - 1, 'e');
    ASSERT_EQ(mkdir(last.c_str(), 0700), 0);
    ASSERT_EQ(chdir(last.c_str()), 0);
    ASSERT_EQ((parent + "/" + last).size(), 1024u);
    // One byte more and the getter gives the empty text.
    EXPECT_EQ(Info::GetCurrentProcessWorkingDirectory(nullptr), "");
}

// Whether `count` is the calling process's number of threads, which may include a
// sanitizer's own: compared with the entries of its task directory.
std::string ThreadCountCheck(int32_t count) {
    int tasks = 0;
    // In the new namespace /proc is still the outer mount, and its self link resolves there, so
    // this is the caller's own task directory.
    DIR* const directory = opendir("/proc/self/task");
    if (directory == nullptr) {
        return "? (no task directory)";
    }
    while (const dirent* entry = readdir(directory)) {
        // Skips "." and ".." (and any name starting with a dot).
        tasks += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(directory);
    if (count != tasks) {
        return std::to_string(count) + ", but " + std::to_string(tasks) + " in its task directory";
    }
    // At least three threads, the main one and the two started by the caller, tell this process
    // from a single-threaded one such as the outer namespace's process 1.
    return tasks >= 3 ? "as in its task directory" : "too few: " + std::to_string(tasks);
}

// The namespace's first process, named and given threads of its own so that it cannot be
// taken for the outer namespace's process 1, describes itself through LinuxProcessInfo.
std::string DescribeSelfInNewPidNamespace() {
    // A name the outer process 1 does not have, so reading the wrong entry shows in the report.
    prctl(PR_SET_NAME, "pidns caller");
    std::mutex mutex;
    std::condition_variable condition;
    bool release = false;
    std::vector<std::thread> threads;
    for (int index = 0; index < 2; ++index) {
        // Both threads block on the condition until the description is done, keeping the thread
        // count at three or more.
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            condition.wait(lock, [&] { return release; });
        });
    }
    std::ostringstream out;
    try {
        // Inside the namespace getpid() is 1, whose entry in this mount belongs to another
        // process; only the self link leads to the caller's entry.
        LinuxProcessInfo self(nullptr);
        out << "getpid " << getpid() << "\n"
            << "name " << self.GetProcessFileName() << "\n"
            << "threads " << ThreadCountCheck(self.GetProcessThreadCount()) << "\n"
            << "command line " << self.GetProcessCommandLine() << "\n"
            << "full path " << self.GetProcessFullPath() << "\n"
            << "current full path " << Info::GetCurrentProcessFullPath(nullptr) << "\n"
            << "alive " << self.isProcessAlive() << "\n"
            << "parent id " << self.GetParentProcessId() << "\n"
            << "parent name " << self.GetParentProcessInfo()->GetProcessFileName() << "\n";
    } catch (const std::exception& error) {
        out << "threw: " << error.what() << "\n";
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    condition.notify_all();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return out.str();
}

// `unshare -p -f` without `--mount-proc`: the caller is process 1 of its namespace, and
// /proc/1 of the mount it sees is another process.
TEST_F(ProcInfoTest, CallingProcessIsTheCallerWhereProcBelongsToAnotherPidNamespace) {
    // The expected command line is built as getProcessCommandLine builds it: NULs become blanks
    // and one trailing blank is dropped.
    std::string commandLine = QuorvTest::ReadWholeFile("/proc/self/cmdline");
    std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
    if (!commandLine.empty() && commandLine.back() == ' ') {
        commandLine.pop_back();
    }
    const std::string exe = ReadLink(std::string("/proc/self/exe"));
    const std::string ownName = Trimmed(QuorvTest::ReadWholeFile("/proc/self/comm"));

    const std::optional<QuorvTest::PidNamespaceRun> run =
        QuorvTest::RunAsFirstProcessOfNewPidNamespace(DescribeSelfInNewPidNamespace);
    if (!run) {
        GTEST_SKIP() << "no pid namespace could be made (unshare refused?)";
    }
    // The parent is the child that made the namespace, named in the mount's numbering (its
    // id outside), so that its own entry is found; it is a fork of this process.
    EXPECT_EQ(run->text, "getpid 1\n"
                         "name pidns caller\n"
                         "threads as in its task directory\n"
                         "command line " + commandLine + "\n"
                         "full path " + exe + "\n"
                         "current full path " + exe + "\n"
                         "alive 1\n"
                         "parent id " + std::to_string(run->parentPid) + "\n"
                         "parent name " + ownName + "\n");
}

// --- A process id handed out again -------------------------------------------------------

// The message of a failure text, after its prefix.
std::string MessageOf(const std::string& failure) {
    // Everything after the first "] - ": for "[f] - text" that is "text"; a failure without that
    // marker is kept whole.
    const size_t dash = failure.find("] - ");
    return dash == std::string::npos ? failure : failure.substr(dash + 4);
}

// Makes the next process this pid namespace starts get `pid`, if nothing else takes it
// first: only this test's own processes run in the namespace.
bool HandOutNext(pid_t pid) {
    // The kernel gives the next new process the id after ns_last_pid, so writing pid - 1 makes the
    // next fork get pid if that id is free.
    std::ofstream next("/proc/sys/kernel/ns_last_pid");
    next << pid - 1;
    // Closing flushes the write, so the stream state reports whether the kernel accepted the
    // value.
    next.close();
    return static_cast<bool>(next);
}

// Starts /bin/sleep as the namespace's next process, which must get `pid`, and waits
// until it runs the program; -1 when it got another id or did not start.
pid_t StartSleepAs(pid_t pid) {
    if (!HandOutNext(pid)) {
        return -1;
    }
    const pid_t started = fork();
    if (started == 0) {
        // _exit(127) only runs where exec fails.
        execl("/bin/sleep", "sleep", "100", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string exe = "/proc/" + std::to_string(started) + "/exe";
    // The id must match and the exe link must end in "/sleep", so the process holding the id is
    // the new program and no longer a fork of this one.
    const bool runs =
        started == pid && QuorvTest::WaitUntil([&] {
            std::string target(PATH_MAX, '\0');
            // readlink writes no NUL terminator, so only the first `length` bytes are the target.
            const ssize_t length = readlink(exe.c_str(), target.data(), target.size());
            return length > 0 && target.substr(0, static_cast<size_t>(length)).ends_with("/sleep");
        });
    // A wrong id or a start that never reaches sleep is killed and reaped, so no stray process
    // keeps the id.
    if (!runs) {
        kill(started, SIGKILL);
        waitpid(started, nullptr, 0);
        return -1;
    }
    return started;
}

// A fork of this process that waits for a signal in a directory of its own, with a file
// held open; -1 when it could not get there.
pid_t StartWaitingIn(const TempDir& directory) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t started = fork();
    if (started == 0) {
        // The held file is created if missing, so the process has a descriptor to list and a
        // directory of its own.
        const int held = open(directory.Path("held").c_str(), O_RDONLY | O_CREAT, 0600);
        const char byte = chdir(directory.Path().c_str()) == 0 && held >= 0 ? 'y' : 'n';
        if (write(ends[1], &byte, 1) != 1) {
            _exit(1);
        }
        for (;;) {
            pause();
        }
    }
    // Closing this write end lets the read return 0 if the fork dies before reporting.
    close(ends[1]);
    char byte = 0;
    const bool ready = started > 0 && read(ends[0], &byte, 1) == 1 && byte == 'y';
    close(ends[0]);
    // A fork that started but reported 'n' or nothing is killed and reaped so that it leaves
    // nothing behind.
    if (started > 0 && !ready) {
        kill(started, SIGKILL);
        waitpid(started, nullptr, 0);
    }
    return ready ? started : -1;
}

void KillAndReap(pid_t pid) {
    kill(pid, SIGKILL);
    // Retries only when interrupted by a signal.
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

// The first process of a pid namespace with a proc mount of its own. It describes a
// process, which then ends and is reaped, and its id goes at once to /bin/sleep; then
// each getter that reads after the construction reports what it gives. The same for a
// description whose parent's id goes to /bin/sleep. Prints "pid" and "parent pid" first.
std::string DescribeWhileTheIdIsHandedOutAgain() {
    // A mount namespace of its own with all mounts made private, so that the proc mount made here,
    // which shows this pid namespace, does not reach the outer namespace; ns_last_pid then steers
    // this namespace's ids.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return "no proc mount of its own: errno " + std::to_string(errno);
    }
    std::ostringstream out;
    TempDir directory;

    // The process described ends, and its id goes to another.
    const pid_t described = StartWaitingIn(directory);
    if (described <= 0) {
        return "the described process did not start";
    }
    // The stat read happens while the described process lives, which records its start time.
    LinuxProcessInfo info(nullptr, described, false);
    KillAndReap(described);
    // Immediately after the reap the same id goes to /bin/sleep; the getters below must not report
    // sleep's values.
    const pid_t other = StartSleepAs(described);
    if (other != described) {
        return "the id was not handed out again";
    }
    // Both the caching public getters and the virtual readers, so the report shows which fall back
    // to empty text and which throw.
    const struct {
        const char* name;
        std::function<std::string()> call;
    } getters[] = {
        {"GetProcessFullPath", [&] { return info.GetProcessFullPath(); }},
        {"GetProcessWorkingDirectory", [&] { return info.GetProcessWorkingDirectory(); }},
        {"GetProcessCommandLine", [&] { return info.GetProcessCommandLine(); }},
        {"getProcessFullPath", [&] { return info.getProcessFullPath(); }},
        {"getProcessWorkingDirectory", [&] { return info.getProcessWorkingDirectory(); }},
        {"getProcessCommandLine", [&] { return info.getProcessCommandLine(); }},
        {"GetOpenFiles", [&] { return ::testing::PrintToString(info.GetOpenFiles()); }},
        {"isProcessAlive", [&] { return std::string(info.isProcessAlive() ? "true" : "false"); }},
    };
    out << "pid " << described << "\n";
    for (const auto& getter : getters) {
        std::string result;
        try {
            // Brackets keep an empty result visible in the report.
            result = " [" + getter.call() + "]";
        } catch (const std::exception& error) {
            result = " threw: " + MessageOf(error.what());
        }
        out << getter.name << result << "\n";
    }
    KillAndReap(other);

    // The parent of the process described ends, and its id goes to another.
    NamedParentAndChild processes("the parent");
    // The grandchild's description records the named middle process as its parent id.
    LinuxProcessInfo child(nullptr, processes.child, false);
    // The ids are taken out of the object so its End neither kills nor waits for them; this
    // function reaps them itself.
    const pid_t parent = std::exchange(processes.parent, -1);
    const pid_t orphan = std::exchange(processes.child, -1);
    KillAndReap(parent);  // its child, now this process's, stays
    // The parent's id goes to sleep, which started after the grandchild and so cannot be its
    // parent.
    const pid_t another = StartSleepAs(parent);
    if (another != parent) {
        KillAndReap(orphan);
        return out.str() + "the parent's id was not handed out again";
    }
    out << "parent pid " << parent << "\n";
    std::string result;
    try {
        // Expected to throw rather than describe sleep as the parent.
        result = " [" + child.GetParentProcessInfo()->GetProcessFileName() + "]";
    } catch (const std::exception& error) {
        result = " threw: " + MessageOf(error.what());
    }
    out << "GetParentProcessInfo" << result << "\n";
    KillAndReap(another);
    // The orphan became a child of this process, the namespace's first, so it is reaped here.
    KillAndReap(orphan);
    return out.str();
}

TEST_F(ProcInfoTest, ADescriptionIsOfTheProcessThatHadTheIdWhenItWasMade) {
    const std::optional<QuorvTest::PidNamespaceRun> run =
        QuorvTest::RunAsFirstProcessOfNewPidNamespace(DescribeWhileTheIdIsHandedOutAgain);
    if (!run) {
        GTEST_SKIP() << "no pid namespace could be made (unshare refused?)";
    }
    std::istringstream reported(run->text);
    std::string word;
    int pid = 0;
    // The first line is "pid N": the word is skipped and N read.
    reported >> word >> pid;
    const std::string id = std::to_string(pid);
    const size_t parentLine = run->text.find("parent pid ");
    const std::string parentId = parentLine == std::string::npos
                                     ? "?"
                                     : std::to_string(std::atoi(run->text.c_str() + parentLine + 11));
    // As for a process that ended with its id unused.
    const std::string linkFailure = " threw: Failed getting process link property for pid " + id;
    const std::string lines[] = {
        "pid " + id,
        "GetProcessFullPath []",
        "GetProcessWorkingDirectory []",
        "GetProcessCommandLine []",
        "getProcessFullPath" + linkFailure,
        "getProcessWorkingDirectory" + linkFailure,
        "getProcessCommandLine threw: The desired access is to read, but the file does not exist - /proc/" +
            id + "/cmdline",
        "GetOpenFiles threw: Unable to open path /proc/" + id + "/fd",
        "isProcessAlive [false]",
        "parent pid " + parentId,
        "GetParentProcessInfo threw: Failed to open /proc/" + parentId + "/stat",
    };
    std::string expected;
    for (const std::string& line : lines) {
        expected += line + "\n";
    }
    EXPECT_EQ(run->text, expected);
}

TEST_F(ProcInfoTest, CallingProcessWithoutProc) {
    // The full path is empty, as for any executable link that cannot be read.
    const std::optional<std::string> fullPath = QuorvTest::RunWithoutProc([] {
        RecordingHost host;
        // Reading the exe link without /proc gives the empty text and logs nothing.
        const std::string path = Info::GetCurrentProcessFullPath(&host);
        return "[" + path + "] " + std::to_string(host.Lines().size()) + " log lines";
    });
    if (!fullPath) {
        GTEST_SKIP() << "no mount namespace without /proc could be made (unshare refused?)";
    }
    EXPECT_EQ(*fullPath, "[] 0 log lines");

    // The object itself needs the stat entry, which is not there.
    const std::optional<std::string> construction = QuorvTest::RunWithoutProc(
        [] { return QuorvTest::FailureOf([] { LinuxProcessInfo self(nullptr); }); });
    ASSERT_TRUE(construction.has_value());
    EXPECT_THAT(*construction, FailureTextIs("LinuxProcessInfoInit", "Failed to open /proc/self/stat"));
}

// --- Failures that need no fake tree ---------------------------------------------------

TEST_F(ProcInfoTest, ProcessWithoutAProcEntryCannotBeDescribed) {
    pid_t ended = -1;
    {
        SleepingChild child;
        ended = child.Pid();
    }
    // Pid 0, a reaped child's id and a negative number: none has an entry, and both the factory
    // and the constructor fail in the stat read.
    for (const int pid : {0, static_cast<int>(ended), -7}) {
        SCOPED_TRACE(pid);
        const std::string message = "Failed to open /proc/" + std::to_string(pid) + "/stat";
        EXPECT_THAT(ThrownText([&] { Info::GetProcessInfo(nullptr, pid); }),
                    FailureTextIs("LinuxProcessInfoInit", message));
        EXPECT_THAT(ThrownText([&] { LinuxProcessInfo info(nullptr, pid, false); }),
                    FailureTextIs("LinuxProcessInfoInit", message));
    }
}

TEST_F(ProcInfoTest, OperationsWithoutAnImplementationFail) {
    // skipInit, so the object exists without a stat read and the virtuals can be called directly.
    LinuxProcessInfo info(nullptr, getpid(), true);
    const struct {
        const char* function;
        const char* message;
        std::function<void()> call;
    } cases[] = {
        {"getParentProcessId", kInvalidCodePath, [&] { info.getParentProcessId(); }},
        {"getProcessThreadCount", kInvalidCodePath, [&] { info.getProcessThreadCount(); }},
        {"getProcessWorkingSet", kInvalidCodePath, [&] { info.getProcessWorkingSet(); }},
        {"getProcessPeakWorkingSet", kInvalidCodePath, [&] { info.getProcessPeakWorkingSet(); }},
        {"isX64", "Not Implemented!", [&] { info.isX64(); }},
        {"GetProcessPIDs", "Not Implemented", [] { Info::GetProcessPIDs(nullptr, "sleep"); }},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.function);
        EXPECT_THAT(ThrownText(row.call), FailureTextIs(row.function, row.message));
    }
}

TEST_F(ProcInfoTest, IdsThatNameNoSingleProcessAreNotAlive) {
    // kill() would take these for this process group (0) or every process (-1).
    for (const int pid : {0, -1, -static_cast<int>(getpgrp())}) {
        SCOPED_TRACE(pid);
        // skipInit leaves no start time, so only the id decides whether the process is alive.
        EXPECT_FALSE(LinuxProcessInfo(nullptr, pid, true).isProcessAlive());
    }
    EXPECT_TRUE(LinuxProcessInfo(nullptr, getpid(), true).isProcessAlive());
    // Process 1 always exists in the test's pid namespace.
    EXPECT_TRUE(LinuxProcessInfo(nullptr, 1, true).isProcessAlive());
}

// --- A fake proc tree ------------------------------------------------------------

constexpr int kFakePid = 4242;

// A proc mount in a temporary directory with one process, kFakePid; ProcFs::_path points
// at it for the test (ProcInfoTest puts the real one back).
class FakeProcTest : public ProcInfoTest {
protected:
    void SetUp() override {
        // The base SetUp runs first, so it saves the real mount before the path is pointed at the
        // fake tree.
        ProcInfoTest::SetUp();
        ProcFs::_path = proc.Path();
        // The empty name makes the kFakePid directory itself.
        MakeDirectory("");
    }

    std::string Entry(const std::string& name) const {
        // An empty name gives the process directory; any other is a path inside it.
        return proc.Path(std::to_string(kFakePid) + (name.empty() ? "" : "/" + name));
    }
    void MakeDirectory(const std::string& name) const {
        if (mkdir(Entry(name).c_str(), 0755) != 0) {
            throw std::runtime_error("mkdir " + name);
        }
    }
    void Write(const std::string& name, const std::string& content) const {
        // Binary mode writes NULs and newlines byte for byte; truncation lets one entry be
        // rewritten with shorter content.
        std::ofstream out(Entry(name), std::ios::binary | std::ios::trunc);
        out << content;
    }
    void Link(const std::string& name, const std::string& target) const {
        if (symlink(target.c_str(), Entry(name).c_str()) != 0) {
            throw std::runtime_error("symlink " + name);
        }
    }

    TempDir proc;
};

// Default values for the fields a test can choose; count is the number of fields on the line, pid
// and name included.
struct StatFields {
    std::string name = "fake";
    std::string ppid = "77";
    std::string threads = "3";
    std::string rss = "456";
    std::string startTime = "21";
    size_t count = 52;
    int pid = kFakePid;
};

// A stat line as the kernel writes it, with the chosen fields.
std::string StatLine(const StatFields& fields) {
    // The pid and the parenthesised name are fields 0 and 1 of the zero-based numbering used
    // below.
    std::string line = std::to_string(fields.pid) + " (" + fields.name + ")";
    // Index i is the field i + 1 of proc(5): 3 is the parent id, 19 the thread count, 21 the start
    // time and 23 the resident set; every other field holds its own index, so a field taken from
    // the wrong place shows up as a wrong number.
    for (size_t index = 2; index < fields.count; ++index) {
        line += ' ';
        line += index == 2    ? "S"
                : index == 3  ? fields.ppid
                : index == 19 ? fields.threads
                : index == 21 ? fields.startTime
                : index == 23 ? fields.rss
                              : std::to_string(index);
    }
    // With count 52 the line has 52 fields; a count of 23 stops just before the resident set.
    return line + "\n";
}

// One stat entry content and its outcome: a failure text, or the values the getters must give.
struct StatCase {
    const char* name;
    std::string content;
    const char* failure;  // nullptr: read succeeds
    std::string fileName;
    int ppid;
    int32_t threads;
    int64_t rss;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const StatCase& statCase, std::ostream* out) { *out << statCase.name; }

class StatLineTest : public FakeProcTest, public ::testing::WithParamInterface<StatCase> {};

TEST_P(StatLineTest, GivesTheFieldsOrTheFailure) {
    const StatCase& statCase = GetParam();
    Write("stat", statCase.content);
    if (statCase.failure != nullptr) {
        std::string message = statCase.failure;
        // This message ends with the entry's path, which depends on the temporary directory, so it
        // is completed here.
        if (message == "Failed to read ") {
            message += Entry("stat");
        }
        EXPECT_THAT(ThrownText([] { LinuxProcessInfo info(nullptr, kFakePid, false); }),
                    FailureTextIs("LinuxProcessInfoInit", message));
        return;
    }
    RecordingHost host;
    // Built with a host that records logs: a successful read must log nothing.
    LinuxProcessInfo info(&host, kFakePid, false);
    EXPECT_EQ(info.GetProcessFileName(), statCase.fileName);
    EXPECT_EQ(info.GetParentProcessId(), statCase.ppid);
    EXPECT_EQ(info.GetProcessThreadCount(), statCase.threads);
    EXPECT_EQ(info.GetProcessWorkingSet(), statCase.rss);
    EXPECT_EQ(info.GetProcessPeakWorkingSet(), statCase.rss);
    EXPECT_THAT(host.Lines(), IsEmpty());
}

// Doubles each blank that comes after the first ')', so the fields are separated by two blanks
// while the pid and name keep one: "4242 (fake) S 77" becomes "4242 (fake)  S  77".
std::string WithDoubleBlanks(std::string line) {
    std::string result;
    for (const char c : line) {
        result += c;
        if (c == ' ' && result.find(')') != std::string::npos) {
            result += ' ';
        }
    }
    return result;
}

// The failure cases split by cause: an entry that cannot be read, a line without the parenthesised
// name, nothing after the name, a newline alone after it, too few fields, and fields that give no
// number; a number is taken from the leading digits of its field, so "12x" gives 12.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatLineTest,
    ::testing::Values(
        StatCase{"Plain", StatLine({}), nullptr, "fake", 77, 3, 456},
        StatCase{"NameWithBlanksAndParentheses", StatLine({.name = "a) (b c) d ("}), nullptr, "a) (b c) d (",
                 77, 3, 456},
        StatCase{"EmptyName", StatLine({.name = ""}), nullptr, "", 77, 3, 456},
        // The entry is read whole: a newline in the name ends nothing.
        StatCase{"NameWithNewlines", StatLine({.name = "\na)\nb\n"}), nullptr, "\na)\nb\n", 77, 3, 456},
        StatCase{"NameThatLooksLikeTheFields", StatLine({.name = "x) S 1 2\n3 4 ("}), nullptr,
                 "x) S 1 2\n3 4 (", 77, 3, 456},
        StatCase{"RepeatedBlanksAreOneSeparator", WithDoubleBlanks(StatLine({})), nullptr, "fake", 77, 3,
                 456},
        StatCase{"TextAfterTheDigitsIsIgnored", StatLine({.ppid = "12x", .threads = "5,", .rss = "9q"}),
                 nullptr, "fake", 12, 5, 9},
        StatCase{"ExactlyTwentyFourFields", StatLine({.count = 24}), nullptr, "fake", 77, 3, 456},
        StatCase{"EmptyFile", "", "Failed to read ", "", 0, 0, 0},
        StatCase{"EmptyLine", std::string("\0 (x) S 1", 9), "Malformed /proc stat format for pid 4242", "", 0,
                 0, 0},
        StatCase{"BlankLine", "\n", "Malformed /proc stat format for pid 4242", "", 0, 0, 0},
        StatCase{"NoOpeningParenthesis", "4242 fake) S 1\n", "Malformed /proc stat format for pid 4242", "",
                 0, 0, 0},
        StatCase{"ClosingBeforeOpening", "4242 )fake( S 1\n", "Malformed /proc stat format for pid 4242", "",
                 0, 0, 0},
        StatCase{"NothingAfterTheName", "4242 (fake)", "No fields after exe name in /proc stat for pid 4242",
                 "", 0, 0, 0},
        StatCase{"OnlyANewlineAfterTheName", "4242 (fake)\n",
                 "Insufficient fields in /proc stat for pid 4242", "", 0, 0, 0},
        StatCase{"TwentyThreeFields", StatLine({.count = 23}),
                 "Insufficient fields in /proc stat for pid 4242", "", 0, 0, 0},
        StatCase{"PpidWithoutDigits", StatLine({.ppid = "x1"}), "Failed to parse ppid", "", 0, 0, 0},
        // A parse never runs on into the next field, white space or not.
        StatCase{"PpidOfWhiteSpaceBeforeANumber", StatLine({.ppid = "\t"}), "Failed to parse ppid", "", 0, 0,
                 0},
        StatCase{"ThreadCountWithoutDigits", StatLine({.threads = "-"}), "Failed to parse thread count", "",
                 0, 0, 0},
        StatCase{"ResidentSetWithoutDigits", StatLine({.rss = "abc"}), "Failed to parse set_size", "", 0, 0,
                 0}),
    [](const ::testing::TestParamInfo<StatCase>& info) { return std::string(info.param.name); });

TEST(ExtractTrimmedPIDSubstringTest, TakesTheTextBeforeTheBlankBeforeTheParenthesis) {
    // For a stat line, n is the position of the " (" after the id; 5 here takes "1234".
    const std::string line = "1234 (name) S";
    // Blanks between the id and the parenthesis are trimmed: n of 5 takes "12   " minus its
    // trailing blanks, "12".
    const std::string padded = "12   (x)";
    const struct {
        const std::string& line;
        size_t n;
        std::string expected;
    } cases[] = {
        {line, 5, "1234"},  {padded, 5, "12"}, {line, 0, ""},    {line, 1, ""},
        {line, 3, "12"},    {padded, 3, "12"}, {line, 14, line},  // never past the end
        {line, 1000, line},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line + " / " + std::to_string(row.n));
        const BasicStringView<char> view = ExtractTrimmedPIDSubstring(row.line, row.n);
        EXPECT_EQ(view.view(), row.expected);
        // The view must point into the caller's string, not into a copy.
        EXPECT_EQ(view.data, row.line.data());
    }
}

TEST_F(FakeProcTest, CommandLineJoinsTheArgumentsWithBlanks) {
    const struct {
        std::string content;
        std::string expected;
    } cases[] = {
        {std::string("prog\0arg\0", 9), "prog arg"},
        {std::string("prog\0arg \0", 10), "prog arg "},  // only the blank its NUL became is dropped
        {std::string("prog\0\0", 6), "prog "},
        {"no terminator", "no terminator"},
        {"", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.expected);
        // A fresh object for each row, since the getter caches the first text it reads.
        Write("cmdline", row.content);
        EXPECT_EQ(LinuxProcessInfo::getProcessCommandLine(nullptr, kFakePid), row.expected);
        LinuxProcessInfo info(nullptr, kFakePid, true);
        EXPECT_EQ(info.GetProcessCommandLine(), row.expected);
    }
}

TEST_F(FakeProcTest, MissingCommandLineFailsTheReadAndFallsBackInTheGetter) {
    // The static reader throws the file layer's failure when the cmdline file is missing.
    EXPECT_THAT(ThrownText([] { LinuxProcessInfo::getProcessCommandLine(nullptr, kFakePid); }),
                FailureTextIs("File", "The desired access is to read, but the file does not exist - " +
                                          Entry("cmdline")));
    RecordingHost host;
    LinuxProcessInfo info(&host, kFakePid, true);
    // The getter turns that failure into the empty text and logs nothing.
    EXPECT_EQ(info.GetProcessCommandLine(), "");
    Write("cmdline", std::string("late\0", 5));
    EXPECT_EQ(info.GetProcessCommandLine(), "");  // the fallback stays cached
    EXPECT_THAT(host.Lines(), IsEmpty());
}

TEST_F(FakeProcTest, LinksGiveTheirTargets) {
    Link("exe", "/opt/some tool/bin/tool");
    Link("cwd", "relative/dir");
    // A 4095-byte target, read back whole.
    const std::string longTarget = "/" + std::string(4094, 'x');
    Link("long", longTarget);
    // Targets come back as stored, relative ones included, with no resolution.
    EXPECT_EQ(LinuxProcessInfo::getProcessLinkProperty(nullptr, "exe", kFakePid), "/opt/some tool/bin/tool");
    EXPECT_EQ(LinuxProcessInfo::getProcessLinkProperty(nullptr, "cwd", kFakePid), "relative/dir");
    EXPECT_EQ(LinuxProcessInfo::getProcessLinkProperty(nullptr, "long", kFakePid), longTarget);

    LinuxProcessInfo info(nullptr, kFakePid, true);
    EXPECT_EQ(info.GetProcessFullPath(), "/opt/some tool/bin/tool");
    EXPECT_EQ(info.GetProcessWorkingDirectory(), "relative/dir");
    // Read without the stat entry, so the name is the exe target's base name.
    EXPECT_EQ(info.GetProcessFileName(), "tool");
}

TEST_F(FakeProcTest, EntriesThatAreNoLinksFail) {
    Write("file", "not a link");
    MakeDirectory("dir");
    // A sparse file of a terabyte: its size must not size a buffer.
    const std::string huge = Entry("huge");
    Write("huge", "");
    // A sparse terabyte: its size must not decide how much is read or allocated.
    ASSERT_EQ(truncate(huge.c_str(), int64_t{1} << 40), 0);
    for (const char* property : {"missing", "file", "dir", "huge"}) {
        SCOPED_TRACE(property);
        EXPECT_THAT(
            ThrownText([&] { LinuxProcessInfo::getProcessLinkProperty(nullptr, property, kFakePid); }),
            FailureTextIs("getProcessLinkProperty", "Failed getting process link property for pid 4242"));
    }
}

TEST_F(FakeProcTest, UnreadableExecutableLinkGivesAnEmptyPathButTheStatName) {
    Write("stat", StatLine({.name = "named"}));
    RecordingHost host;
    LinuxProcessInfo info(&host, kFakePid, false);
    // The exe link is missing when first asked, so the path falls back to empty text.
    EXPECT_EQ(info.GetProcessFullPath(), "");
    Link("exe", "/usr/bin/named");
    EXPECT_EQ(info.GetProcessFullPath(), "");  // cached; not read again
    // The name still comes from the stat entry read at construction.
    EXPECT_EQ(info.GetProcessFileName(), "named");
    EXPECT_EQ(info.GetProcessWorkingDirectory(), "");
    EXPECT_THAT(host.Lines(), IsEmpty());
}

TEST_F(FakeProcTest, OpenFilesAreTheAbsoluteTargets) {
    MakeDirectory("fd");
    Link("fd/0", "/dev/null");
    Link("fd/1", "pipe:[1234]");
    Link("fd/2", "socket:[99]");
    Link("fd/3", "anon_inode:[eventfd]");
    Link("fd/4", "relative/file");
    Link("fd/5", "/var/log/a log");
    Link("fd/6", "/dev/null");
    Write("fd/7", "a file is no link: skipped");
    RecordingHost host;
    LinuxProcessInfo info(&host, kFakePid, true);
    // Only absolute targets are kept: pipes, sockets, anonymous inodes and relative targets are
    // left out, duplicates stay, and the file that is no link is skipped; the order is the
    // directory's, so none is expected.
    EXPECT_THAT(info.GetOpenFiles(), UnorderedElementsAre("/dev/null", "/var/log/a log", "/dev/null"));
    // Ten entries with "." and "..": a yield of the reader before each of the eleven
    // fetches, and one of the listing for each entry.
    EXPECT_EQ(host.YieldCount(), 21);
    EXPECT_THAT(host.Lines(), IsEmpty());
}

TEST_F(FakeProcTest, OpenFilesOfADirectoryThatCannotBeOpenedFail) {
    LinuxProcessInfo info(nullptr, kFakePid, true);
    const std::string message = "Unable to open path " + Entry("fd");
    EXPECT_THAT(ThrownText([&] { info.GetOpenFiles(); }), FailureTextIs("ValidateMembers", message));
    // Also fails where "fd" is a plain file instead of a directory.
    Write("fd", "a file");
    EXPECT_THAT(ThrownText([&] { info.GetOpenFiles(); }), FailureTextIs("ValidateMembers", message));
}

TEST_F(FakeProcTest, ParentWithIdZeroCannotBeDescribed) {
    Write("stat", StatLine({.ppid = "0"}));
    const std::shared_ptr<Info> info = Info::GetProcessInfo(nullptr, kFakePid);
    // Parent id 0 is taken as read; the failure comes only when its entry is opened.
    EXPECT_EQ(info->GetParentProcessId(), 0);
    EXPECT_THAT(ThrownText([&] { info->GetParentProcessInfo(); }),
                FailureTextIs("LinuxProcessInfoInit", "Failed to open " + proc.Path("0/stat")));
}

TEST_F(FakeProcTest, ParentIsDescribedFromItsOwnEntry) {
    Write("stat", StatLine({.ppid = "17"}));
    ASSERT_EQ(mkdir(proc.Path("17").c_str(), 0755), 0);
    // The parent's entry has the default start time 21, the same as the child's, so it counts as
    // its parent.
    std::ofstream(proc.Path("17/stat")) << StatLine({.name = "the parent", .ppid = "1", .pid = 17});
    const std::shared_ptr<Info> parent = Info::GetProcessInfo(nullptr, kFakePid)->GetParentProcessInfo();
    EXPECT_EQ(parent->GetProcessFileName(), "the parent");
    EXPECT_EQ(parent->GetParentProcessId(), 1);
}

// Another start time in the entry is another process under the same id: the one
// described has ended.
TEST_F(FakeProcTest, ReadsAfterTheConstructionAreOfTheProcessWithTheStartTimeSeenThen) {
    Link("exe", "/usr/bin/tool");
    Link("cwd", "/home/tool");
    Write("cmdline", std::string("tool\0-v\0", 8));
    MakeDirectory("fd");
    Link("fd/3", "/var/log/tool.log");
    const struct {
        const char* name;
        std::string startTimeLater;
        std::string described;
    } cases[] = {
        {"the same start time", "21",
         "[/usr/bin/tool] [/home/tool] [tool -v] [{ \"/var/log/tool.log\" }] [tool] 77"},
        {"another start time", "22", "[] [] [] threw: Unable to open path " + Entry("fd") + " [tool] 77"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Rewritten before each construction so that the start time recorded is 21.
        Write("stat", StatLine({.name = "tool"}));
        LinuxProcessInfo info(nullptr, kFakePid, false);
        // Rewritten after construction: start time 22 stands for another process that has taken
        // the id.
        Write("stat", StatLine({.name = "tool", .startTime = row.startTimeLater}));
        std::string openFiles;
        // GetOpenFiles throws when the process is taken for gone, so its result is turned into
        // text either way.
        try {
            openFiles = "[" + ::testing::PrintToString(info.GetOpenFiles()) + "]";
        } catch (const std::exception& error) {
            openFiles = "threw: " + MessageOf(error.what());
        }
        EXPECT_EQ("[" + info.GetProcessFullPath() + "] [" + info.GetProcessWorkingDirectory() + "] [" +
                      info.GetProcessCommandLine() + "] " + openFiles + " [" + info.GetProcessFileName() +
                      "] " + std::to_string(info.GetParentProcessId()),
                  row.described);
    }
}

TEST_F(FakeProcTest, AParentMustHaveStartedNoLaterThanItsChild) {
    ASSERT_EQ(mkdir(proc.Path("17").c_str(), 0755), 0);
    const struct {
        const char* parentsStartTime;
        bool described;
    } cases[] = {{"20", true}, {"21", true}, {"22", false}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.parentsStartTime);
        Write("stat", StatLine({.ppid = "17"}));
        // Truncated on every row, so each case starts from its own start time for the parent.
        std::ofstream(proc.Path("17/stat"), std::ios::trunc)
            << StatLine({.name = "the parent", .ppid = "1", .startTime = row.parentsStartTime, .pid = 17});
        const std::shared_ptr<Info> child = Info::GetProcessInfo(nullptr, kFakePid);
        if (row.described) {
            EXPECT_EQ(child->GetParentProcessInfo()->GetProcessFileName(), "the parent");
        } else {
            // A parent that started after its child is refused by GetParentProcessInfo itself,
            // with the same message as a missing entry.
            EXPECT_THAT(ThrownText([&] { child->GetParentProcessInfo(); }),
                        FailureTextIs("GetParentProcessInfo", "Failed to open " + proc.Path("17/stat")));
        }
    }
}

// --- The lazy getters ----------------------------------------------------------------

// Virtual getters that count their calls and throw what the test chose.
class ScriptedProcessInfo : public LinuxProcessInfo {
public:
    enum class Outcome { Value, RuntimeError, LogicError };

    // Pid 99 with skipInit: nothing is read from any proc tree, so only the overrides below
    // provide values.
    ScriptedProcessInfo(FrameworkInterface* iface, Outcome outcome)
        : LinuxProcessInfo(iface, 99, true), outcome(outcome) {}

    // Counts calls of every overridden reader on this object; each test uses one getter per
    // object, so it counts that getter's reads.
    int calls = 0;

    int getParentProcessId() override { return Produce(7); }
    std::string getProcessFileName() override { return Produce(std::string("name")); }
    std::string getProcessCommandLine() override { return Produce(std::string("cmd")); }
    std::string getProcessFullPath() override { return Produce(std::string("/full")); }
    std::string getProcessWorkingDirectory() override { return Produce(std::string("/cwd")); }
    std::string getProcessSid() override { return Produce(std::string("sid")); }
    int32_t getProcessThreadCount() override { return Produce(int32_t{4}); }
    int64_t getProcessWorkingSet() override { return Produce(int64_t{5}); }
    int64_t getProcessPeakWorkingSet() override { return Produce(int64_t{6}); }

private:
    template <typename T>
    T Produce(T value) {
        ++calls;
        if (outcome == Outcome::RuntimeError) {
            throw std::runtime_error("scripted failure");
        }
        if (outcome == Outcome::LogicError) {
            throw std::logic_error("scripted logic failure");
        }
        return value;
    }

    Outcome outcome;
};

struct LazyGetter {
    const char* name;
    std::function<std::string(ScriptedProcessInfo&)> call;
    // The text of the virtual's value as the public getter returns it.
    std::string value;     // what the virtual gives
    std::string fallback;  // cached when it throws std::runtime_error
    bool logs;             // whether that is logged
};

template <typename T>
std::string Text(T value) {
    // Strings pass through; numbers become their decimal text so every getter can be compared as
    // text.
    if constexpr (std::is_same_v<T, std::string>) {
        return value;
    } else {
        return std::to_string(value);
    }
}

// Numeric getters fall back to 0 and text getters to the empty text; only the parent id, file name
// and sid log their fallback.
const LazyGetter kLazyGetters[] = {
    {"GetParentProcessId", [](ScriptedProcessInfo& i) { return Text(i.GetParentProcessId()); }, "7", "0",
     true},
    {"GetProcessFileName", [](ScriptedProcessInfo& i) { return Text(i.GetProcessFileName()); }, "name", "",
     true},
    {"GetProcessFullPath", [](ScriptedProcessInfo& i) { return Text(i.GetProcessFullPath()); }, "/full", "",
     false},
    {"GetProcessCommandLine", [](ScriptedProcessInfo& i) { return Text(i.GetProcessCommandLine()); }, "cmd",
     "", false},
    {"GetProcessWorkingDirectory",
     [](ScriptedProcessInfo& i) { return Text(i.GetProcessWorkingDirectory()); }, "/cwd", "", false},
    {"GetProcessSid", [](ScriptedProcessInfo& i) { return Text(i.GetProcessSid()); }, "sid", "", true},
    {"GetProcessThreadCount", [](ScriptedProcessInfo& i) { return Text(i.GetProcessThreadCount()); }, "4",
     "0", false},
    {"GetProcessWorkingSet", [](ScriptedProcessInfo& i) { return Text(i.GetProcessWorkingSet()); }, "5", "0",
     false},
    {"GetProcessPeakWorkingSet", [](ScriptedProcessInfo& i) { return Text(i.GetProcessPeakWorkingSet()); },
     "6", "0", false},
};

TEST(LazyGetterTest, ValueIsReadOnceAndCached) {
    for (const LazyGetter& getter : kLazyGetters) {
        SCOPED_TRACE(getter.name);
        RecordingHost host;
        ScriptedProcessInfo info(&host, ScriptedProcessInfo::Outcome::Value);
        EXPECT_EQ(getter.call(info), getter.value);
        EXPECT_EQ(getter.call(info), getter.value);
        // Two getter calls, one virtual call: the value is cached.
        EXPECT_EQ(info.calls, 1);
        EXPECT_THAT(host.Lines(), IsEmpty());
    }
}

TEST(LazyGetterTest, RuntimeErrorGivesACachedFallbackLoggedOnceWhereSaid) {
    for (const LazyGetter& getter : kLazyGetters) {
        SCOPED_TRACE(getter.name);
        RecordingHost host;
        ScriptedProcessInfo info(&host, ScriptedProcessInfo::Outcome::RuntimeError);
        EXPECT_EQ(getter.call(info), getter.fallback);
        EXPECT_EQ(getter.call(info), getter.fallback);
        // The fallback is cached too: the failing read is not tried again.
        EXPECT_EQ(info.calls, 1);
        const std::vector<RecordingHost::Line> lines = host.Lines();
        if (!getter.logs) {
            EXPECT_THAT(lines, IsEmpty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Logger::Warning);
        EXPECT_EQ(lines[0].function, getter.name);
        EXPECT_EQ(lines[0].text, std::string("Caught exception in ") + getter.name +
                                     ". Using default value. Error details: scripted failure");
    }
}

TEST(LazyGetterTest, OtherExceptionsPassThroughAndLeaveTheCacheEmpty) {
    for (const LazyGetter& getter : kLazyGetters) {
        SCOPED_TRACE(getter.name);
        RecordingHost host;
        ScriptedProcessInfo info(&host, ScriptedProcessInfo::Outcome::LogicError);
        EXPECT_THROW(getter.call(info), std::logic_error);
        EXPECT_THROW(getter.call(info), std::logic_error);
        // A non-runtime exception leaves nothing cached, so the second call reads again and throws
        // again.
        EXPECT_EQ(info.calls, 2);
        EXPECT_THAT(host.Lines(), IsEmpty());
    }
}

}  // namespace
