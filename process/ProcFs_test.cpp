/*
 * Tests ProcFs's mount search and its single instance, first on the running system, where /proc is
 * a directory, then in child processes that change their root to a temporary tree laid out for
 * each case. Each parameter case gives a layout, the mount expected or the failure text expected,
 * and how many host yields the search should make. The child compares the results itself, and only
 * its exit status reaches the parent. A last death test follows one process through a failed
 * search, a successful one and a later call after the mount has gone.
 */
#include "process/ProcFs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/TempDir.h"

namespace {

using QuorvTest::IsFailureText;
using QuorvTest::RecordingHost;
using QuorvTest::TempDir;

// --- The running system --------------------------------------------------------

TEST(ProcFsTest, FindsTheProcDirectoryAndKeepsOneInstance) {
    RecordingHost first;
    RecordingHost second;
    const std::shared_ptr<ProcFs> instance = ProcFs::GetInstance(&first);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(ProcFs::_path, "/proc");
    // A different host, and at the next line a null one, still gets the cached instance, because
    // the host is only used by the search and the search runs only while no instance exists.
    EXPECT_EQ(ProcFs::GetInstance(&second), instance);
    EXPECT_EQ(ProcFs::GetInstance(nullptr), instance);
    // The second host only reached GetInstance after an instance existed, so no search ran on it
    // and it saw no yields.
    EXPECT_EQ(second.YieldCount(), 0);
}

TEST(ProcFsTest, ConcurrentCallersShareOneInstance) {
    constexpr int kThreads = 8;
    // Sized before the threads start so that each thread writes only its own slot and the vector
    // never reallocates under them.
    std::vector<std::shared_ptr<ProcFs>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&results, i] { results[i] = ProcFs::GetInstance(nullptr); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const std::shared_ptr<ProcFs>& result : results) {
        ASSERT_NE(result, nullptr);
        // The lock in GetInstance lets at most one thread create the instance; every other caller
        // gets that same pointer.
        EXPECT_EQ(result, results[0]);
    }
    EXPECT_EQ(ProcFs::_path, "/proc");
}

// --- Fake roots ------------------------------------------------------------------
// The search looks at the fixed paths "/proc" and "/etc/mtab", so each case runs in a
// fresh process (a "threadsafe" death test re-executes the test binary, so no search
// has run in it yet) that changes its root to a temporary directory laid out for the
// case. The child checks its results itself, reports mismatches on stderr and exits
// with 0 only when everything held.

void MakeDirectory(const TempDir& root, const std::string& name) {
    if (mkdir(root.Path(name).c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + name + ": " + strerror(errno));
    }
}

void MakeLink(const TempDir& root, const std::string& name, const std::string& target) {
    // The target is absolute and is resolved only when the link is followed, which happens after
    // the chroot, so "/elsewhere" means the directory inside the fake root.
    if (symlink(target.c_str(), root.Path(name).c_str()) != 0) {
        throw std::runtime_error("symlink " + name + ": " + strerror(errno));
    }
}

// A bound Unix socket: stat succeeds on it, but it cannot be opened as a file.
void MakeSocket(const TempDir& root, const std::string& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root.Path(name);
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    // Binding creates the socket file in the tree. Closing the descriptor afterwards leaves that
    // file in place, which is all the layout needs.
    const bool bound = fd != -1 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    if (fd != -1) {
        close(fd);
    }
    if (!bound) {
        throw std::runtime_error("cannot bind " + path);
    }
}

// Creates etc before the table, so a case cannot also call MakeDirectory(root, "etc") without the
// mkdir failing.
void MountTable(const TempDir& root, const std::string& content) {
    MakeDirectory(root, "etc");
    root.WriteFile("etc/mtab", content);
}

// Counts mismatches for the child's exit status and tells them on stderr.
struct ChildChecks {
    int failures = 0;

    void Expect(bool condition, const std::string& what) {
        if (!condition) {
            ++failures;
            std::fprintf(stderr, "check failed: %s\n", what.c_str());
        }
    }
};

// Builds the fake root, runs `body` with it as the process's root, comes back to the real
// root so that the fake one can be removed, and ends the process: status 0 when every
// check held.
[[noreturn]] void RunInFakeRoot(const std::function<void(const TempDir&)>& layout,
                                const std::function<void(ChildChecks&)>& body) {
    // Declared outside the block so that the failure count survives the removal of the temporary
    // tree and can still set the exit status.
    ChildChecks checks;
    {
        TempDir root;
        layout(root);
        // The descriptor of the real root, opened before the chroot, is the only way back out
        // later: fchdir to it followed by chroot(".") restores the real root.
        const int realRoot = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Exit codes 90 and 91 differ from the 0 and 1 used for checks, so a root that cannot be
        // entered or left is not read as a check result.
        if (realRoot == -1 || chroot(root.Path().c_str()) != 0 || chdir("/") != 0) {
            std::fprintf(stderr, "cannot enter the fake root: %s\n", strerror(errno));
            std::fflush(stderr);
            _exit(90);
        }
        try {
            // Only std::exception is turned into a failed check; anything else leaves the child
            // with a status other than 0.
            body(checks);
        } catch (const std::exception& error) {
            checks.Expect(false, std::string("unexpected exception: ") + error.what());
        }
        // The tree is left before TempDir's destructor runs, so the removal works on paths of the
        // real root.
        if (fchdir(realRoot) != 0 || chroot(".") != 0 || chdir("/") != 0) {
            std::fprintf(stderr, "cannot leave the fake root: %s\n", strerror(errno));
            std::fflush(stderr);
            _exit(91);
        }
        close(realRoot);
    }
    // _exit neither flushes stdio nor runs destructors, so stderr is flushed here first.
    std::fflush(stderr);
    _exit(checks.failures == 0 ? 0 : 1);
}

struct MountCase {
    const char* name;
    std::function<void(const TempDir&)> layout;
    std::optional<std::string> path;  // the mount found, or nothing for a failure
    // Used only when path is empty; IsFailureText checks the exception text against this function
    // name and message.
    const char* failureFunction;
    const char* failureMessage;
    long yields;  // the host's yields during the search: one per mount-table read
};

// Makes gtest name the case in its messages instead of dumping the struct's bytes.
void PrintTo(const MountCase& mountCase, std::ostream* out) { *out << mountCase.name; }

class ProcFsFakeRootTest : public ::testing::TestWithParam<MountCase> {
protected:
    // The "threadsafe" style re-runs the test binary, so ProcFs's static _path and _instance start
    // out empty in each child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(ProcFsFakeRootTest, SearchGivesTheMountOrItsFailure) {
    const MountCase& mountCase = GetParam();
    // The empty pattern matches any stderr; only exit status 0 counts as a pass, and the child's
    // check messages show up in the output of a failed run.
    EXPECT_EXIT(
        RunInFakeRoot(
            mountCase.layout,
            [&mountCase](ChildChecks& checks) {
                RecordingHost host;
                try {
                    const std::shared_ptr<ProcFs> instance = ProcFs::GetInstance(&host);
                    // When GetInstance returns normally, a case that expects a failure records a
                    // mismatch here.
                    checks.Expect(mountCase.path.has_value(), "a failure, got " + ProcFs::_path);
                    checks.Expect(instance != nullptr, "an instance");
                    // value_or("") keeps the comparison well defined in a failure case that
                    // wrongly succeeded.
                    checks.Expect(ProcFs::_path == mountCase.path.value_or(""), "path " + ProcFs::_path);
                } catch (const std::runtime_error& error) {
                    checks.Expect(!mountCase.path.has_value(), std::string("success, got ") + error.what());
                    checks.Expect(
                        IsFailureText(error.what(), mountCase.failureFunction, mountCase.failureMessage),
                        std::string("failure text ") + error.what());
                    // The constructor writes _path only when it finds a mount, so a failed search
                    // has to leave it empty.
                    checks.Expect(ProcFs::_path.empty(), "path kept empty");
                }
                checks.Expect(host.YieldCount() == mountCase.yields,
                              "yields " + std::to_string(host.YieldCount()));
                // Neither a successful search nor a failed one may log through the host.
                checks.Expect(host.Lines().empty(), "no log lines");
            }),
        ::testing::ExitedWithCode(0), "");
}

// The constructor throws this same text both when neither /proc nor the table exists and when the
// table has no matching device.
const char* const kNotFound = "Unable to find mounted proc filesystem";

INSTANTIATE_TEST_SUITE_P(
    Layouts, ProcFsFakeRootTest,
    ::testing::Values(
        // A directory /proc wins without a look at the table, which here could not be opened.
        MountCase{"ProcDirectory",
                  [](const TempDir& root) {
                      MakeDirectory(root, "proc");
                      MakeDirectory(root, "etc");
                      // The table is a socket that cannot be opened, so the case passes only if
                      // the search stops at the /proc directory.
                      MakeSocket(root, "etc/mtab");
                  },
                  "/proc", "", "", 0},
        MountCase{"ProcLinkToDirectory",
                  [](const TempDir& root) {
                      MakeDirectory(root, "elsewhere");
                      // A link that resolves to a directory still counts as a /proc directory.
                      MakeLink(root, "proc", "/elsewhere");
                  },
                  "/proc", "", "", 0},
        MountCase{"ProcIsAFileFirstProcDeviceIgnoringCase",
                  [](const TempDir& root) {
                      // /proc is a plain file here, so the search falls through to the table.
                      // "none" does not match, "PROC" matches with case ignored, and the search
                      // stops: two reads, two yields.
                      root.WriteFile("proc", "");
                      MountTable(root,
                                 "none /sys sysfs rw 0 0\n"
                                 "PROC /mnt/p proc rw 0 0\n"
                                 "proc /other proc rw 0 0\n");
                  },
                  "/mnt/p", "", "", 2},
        MountCase{"DanglingProcLinkAndTableThroughALink",
                  [](const TempDir& root) {
                      MakeLink(root, "proc", "/missing");
                      MakeDirectory(root, "tables");
                      // "\040" is the mount table's escape for a space, which getmntent decodes,
                      // so the directory found is "/mnt/proc fs". One read finds it, so one yield.
                      root.WriteFile("tables/mounts", "proc /mnt/proc\\040fs proc rw 0 0\n");
                      MakeDirectory(root, "etc");
                      MakeLink(root, "etc/mtab", "/tables/mounts");
                  },
                  "/mnt/proc fs", "", "", 1},
        MountCase{"NoProcAndNoTable", [](const TempDir&) {}, std::nullopt, "ProcFs", kNotFound, 0},
        MountCase{"EmptyTable", [](const TempDir& root) { MountTable(root, ""); }, std::nullopt, "ProcFs",
                  kNotFound, 1},
        // Only the device column counts, not the file-system type.
        MountCase{"NoProcDevice",
                  [](const TempDir& root) {
                      // No line has "proc" in the device column. There are three reads of entries
                      // plus one read that hits the end of the table, so four yields.
                      MountTable(root,
                                 "none /proc proc rw 0 0\n"
                                 "procfs /p2 proc rw 0 0\n"
                                 "sysfs /sys sysfs rw 0 0\n");
                  },
                  std::nullopt, "ProcFs", kNotFound, 4},
        MountCase{"TableIsADirectory",
                  [](const TempDir& root) {
                      MakeDirectory(root, "etc");
                      // A directory passes the existence test and can be opened as a table, but
                      // the first read fails, and the iterator's Next throws after one yield.
                      MakeDirectory(root, "etc/mtab");
                  },
                  std::nullopt, "Next", "Error trying to get next stream struct. errno - 21", 1},
        MountCase{"TableCannotBeOpened",
                  [](const TempDir& root) {
                      MakeDirectory(root, "etc");
                      // The socket exists, so the existence test passes, but the table cannot be
                      // opened, so the iterator's ValidateMembers throws before any read.
                      MakeSocket(root, "etc/mtab");
                  },
                  std::nullopt, "ValidateMembers", "Unable to open path /etc/mtab", 0}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

class ProcFsInstanceDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcFsInstanceDeathTest, FailedSearchLeavesNoTraceAndOnlyTheFirstSuccessCounts) {
    EXPECT_EXIT(RunInFakeRoot([](const TempDir&) {},
                              [](ChildChecks& checks) {
                                  RecordingHost host;
                                  try {
                                      // The layout is empty, so neither /proc nor /etc/mtab exists
                                      // and the constructor throws its not-found text.
                                      ProcFs::GetInstance(&host);
                                      checks.Expect(false, "a failure without /proc and /etc/mtab");
                                  } catch (const std::runtime_error& error) {
                                      checks.Expect(IsFailureText(error.what(), "ProcFs", kNotFound),
                                                    error.what());
                                  }
                                  checks.Expect(ProcFs::_path.empty(), "path kept empty");

                                  // The mount appears: the next call searches again and finds it.
                                  checks.Expect(mkdir("/proc", 0755) == 0, "mkdir /proc");
                                  // The failed make_shared left _instance null, so this call runs
                                  // the search again and now finds the new directory.
                                  const std::shared_ptr<ProcFs> first = ProcFs::GetInstance(&host);
                                  checks.Expect(first != nullptr && ProcFs::_path == "/proc", "found /proc");

                                  // It goes again: the instance and its path stay as found.
                                  checks.Expect(rmdir("/proc") == 0, "rmdir /proc");
                                  RecordingHost other;
                                  // With /proc removed, a new host still gets the first instance,
                                  // because no second search runs.
                                  checks.Expect(ProcFs::GetInstance(&other) == first, "same instance");
                                  checks.Expect(ProcFs::_path == "/proc", "path kept");
                              }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
