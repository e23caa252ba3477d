// End-to-end tests of the velmor-launcher daemon: each test copies the real
// daemon into a fresh launcher directory with shell agents signed by the test
// signing tool, runs it as a child and watches what the agents record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/LauncherSandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QuorvTest::AgentOptions;
using QuorvTest::AgentSigning;
using QuorvTest::AgentStart;
using QuorvTest::LauncherSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Generous limits: the daemon's own rhythm is 5 s per cycle and 1 s per watch,
// and sanitizer builds run several daemons side by side.
constexpr auto HandlerLimit = 10s;
constexpr auto FirstStartLimit = 25s;
constexpr auto StopLimit = 3s;
constexpr int64_t NsPerMs = 1000000;
// The main thread and the worker, plus any thread of a sanitizer's runtime.
constexpr int DaemonThreads = 2 + QUORV_TEST_RUNTIME_THREADS;

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QUORV_TEST_DAEMON_TRUSTS_TEST_KEYS) {
            GTEST_SKIP() << "velmor-launcher was configured with trust anchors other than the test keys";
        }
    }

    // Starts the daemon and waits until it can take SIGTERM.
    void Start(const std::string& through = "") {
        sandbox.StartDaemon(through);
        ASSERT_TRUE(sandbox.WaitForTerminationHandler(HandlerLimit)) << "no SIGTERM handler installed";
    }

    AgentStart FirstStart() {
        const std::vector<AgentStart> starts = sandbox.WaitForStarts(1, FirstStartLimit);
        if (starts.empty()) {
            ADD_FAILURE() << "no agent started; daemon output: " << sandbox.DaemonOutput();
            return AgentStart{};
        }
        return starts.front();
    }

    // SIGTERM; the daemon must end with status 0 within StopLimit and have written nothing.
    void StopDaemon() {
        sandbox.Terminate();
        const auto status = sandbox.WaitForDaemonExit(StopLimit);
        ASSERT_TRUE(status.has_value()) << "the daemon did not end after SIGTERM";
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_EQ(sandbox.DaemonOutput(), "");
    }

    std::string Canonical(const std::string& path) const { return fs::canonical(path).string(); }

    LauncherSandbox sandbox{QUORV_TEST_DAEMON, QUORV_TEST_SIGN_TOOL};
};

TEST_F(DaemonTest, HighestValidVersionStartsAfterTheLowerOnesAreDeleted) {
    sandbox.AddVersion("1.0.0", {AgentSigning::Detached});
    sandbox.AddVersion("1.9.9", {AgentSigning::Footer});
    sandbox.AddVersion("1.10.0", {AgentSigning::Trailer});
    const int64_t launched = QuorvTest::WallClockNs();
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "1.10.0");
    // The first cycle waits 5 s; the superseded versions were gone when the agent started.
    EXPECT_GE(start.startNs - launched, 4900 * NsPerMs);
    EXPECT_EQ(start.entries, "1.10.0 velmor-launcher ");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.10.0"));
    StopDaemon();
}

TEST_F(DaemonTest, InvalidEntriesAreNeitherStartedNorDeleted) {
    sandbox.AddVersion("1.0.0");
    sandbox.AddVersion("9.0.0", {.ready = false});
    sandbox.AddVersion("8.0.0", {AgentSigning::BadDetached});
    sandbox.AddVersion("7.0.0", {AgentSigning::None});
    sandbox.AddAgentDirectory(sandbox.LauncherDir(), "release", "release");
    fs::create_directory_symlink(
        sandbox.AddAgentDirectory(sandbox.OutsidePath("elsewhere"), "6.0.0", "6.0.0"),
        sandbox.LauncherDir() + "/6.0.0");
    sandbox.AddAgentDirectory(sandbox.OutsidePath("elsewhere"), "5.0.0", "5.0.0");
    fs::copy_file(sandbox.OutsidePath("elsewhere/5.0.0/velmor"), sandbox.LauncherDir() + "/5.0.0");
    // Signed and marked, but no owner-execute permission: it could never be started.
    sandbox.AddVersion("4.0.0", {.executable = false});
    const std::vector<std::string> before = sandbox.LauncherEntries();
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "1.0.0");
    // Another cycle would have been due by now if the agent had failed.
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(sandbox.Starts().size(), 1u);
    EXPECT_EQ(sandbox.LauncherEntries(), before);
    for (const std::string name : {"9.0.0", "8.0.0", "7.0.0", "release", "4.0.0"}) {
        EXPECT_TRUE(fs::exists(sandbox.LauncherDir() + "/" + name + "/velmor")) << name;
    }
    EXPECT_TRUE(fs::exists(sandbox.OutsidePath("elsewhere/6.0.0/.ready")));
    StopDaemon();
}

TEST_F(DaemonTest, DetachedSignatureTakesPrecedenceOverTheEmbeddedOne) {
    sandbox.AddVersion("1.0.0", {AgentSigning::Footer});
    sandbox.AddVersion("2.0.0", {AgentSigning::Detached});
    sandbox.AddVersion("3.0.0", {AgentSigning::BadDetached});
    Start();

    EXPECT_EQ(FirstStart().version, "2.0.0");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("2.0.0", "3.0.0"));
    StopDaemon();
}

TEST_F(DaemonTest, AgentIsRestartedAboutFiveSecondsAfterItExits) {
    sandbox.AddVersion("1.0.0");
    Start();
    const AgentStart first = FirstStart();

    sandbox.StopAgent("1.0.0");
    const auto exited = sandbox.WaitForAgentExit(first.pid, 5s);
    ASSERT_TRUE(exited.has_value());
    const std::vector<AgentStart> starts = sandbox.WaitForStarts(2, 20s);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].version, "1.0.0");
    EXPECT_NE(starts[1].pid, first.pid);
    // Noticed within a watch interval, then the cycle's 5 s wait and a scan.
    const int64_t gapMs = (starts[1].startNs - *exited) / NsPerMs;
    EXPECT_GE(gapMs, 4900);
    EXPECT_LE(gapMs, 9000);
    RecordProperty("restart_gap_ms", std::to_string(gapMs));
    StopDaemon();
}

TEST_F(DaemonTest, HigherVersionInstalledMeanwhileTakesOverAfterTheAgentExits) {
    sandbox.AddVersion("1.0.0");
    Start();
    const AgentStart first = FirstStart();

    // Installed whole, by one rename, while 1.0.0 runs: the directory is not scanned meanwhile.
    const std::string staged = sandbox.AddAgentDirectory(sandbox.OutsidePath("staging"), "2.0.0", "2.0.0");
    fs::rename(staged, sandbox.LauncherDir() + "/2.0.0");
    std::this_thread::sleep_for(7s);
    EXPECT_EQ(sandbox.Starts().size(), 1u);
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0", "2.0.0"));

    sandbox.StopAgent("1.0.0");
    const std::vector<AgentStart> starts = sandbox.WaitForStarts(2, 20s);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].version, "2.0.0");
    EXPECT_EQ(starts[1].entries, "2.0.0 velmor-launcher ");
    StopDaemon();
}

TEST_F(DaemonTest, SigtermKillsTheAgentAndEndsWithStatusZero) {
    sandbox.AddVersion("1.0.0");
    Start();
    const AgentStart start = FirstStart();

    const auto sent = std::chrono::steady_clock::now();
    StopDaemon();
    const auto took = std::chrono::steady_clock::now() - sent;
    RecordProperty("stop_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // The daemon left the killed agent unreaped; it came to this process, the subreaper.
    const auto status = sandbox.ReapOrphan(start.pid, 5s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_EQ(sandbox.Starts().size(), 1u);
}

TEST_F(DaemonTest, SigtermBeforeTheFirstCycleStartsNothing) {
    sandbox.AddVersion("1.0.0");
    sandbox.AddVersion("2.0.0");
    Start();

    StopDaemon();
    EXPECT_THAT(sandbox.Starts(), IsEmpty());
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0", "2.0.0"));
}

TEST_F(DaemonTest, AgentGetsNoArgumentsTheDaemonDirectoryAndOnlyTheStandardStreams) {
    sandbox.AddVersion("1.0.0");
    Start();
    // The worker starts just after the handler is installed.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(sandbox.DaemonThreads(), DaemonThreads) << "while waiting for the first cycle";

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.argc, 0);
    EXPECT_EQ(start.args, "");
    EXPECT_EQ(start.cwd, Canonical(sandbox.LauncherDir()));
    EXPECT_EQ(start.umask, "0000");
    EXPECT_THAT(sandbox.ExtraDescriptors(start.pid), IsEmpty());
    EXPECT_EQ(sandbox.DaemonThreads(), DaemonThreads) << "while the agent runs";
    StopDaemon();
}

TEST_F(DaemonTest, StartedThroughALinkTheDaemonUsesTheDirectoryOfItsTarget) {
    sandbox.AddVersion("1.0.0");
    // A higher version beside the link must not count.
    sandbox.AddAgentDirectory(sandbox.OutsidePath("bin"), "5.0.0", "5.0.0");
    Start(sandbox.OutsidePath("bin/velmor-launcher"));

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "1.0.0");
    EXPECT_EQ(start.cwd, Canonical(sandbox.LauncherDir()));
    EXPECT_TRUE(fs::exists(sandbox.OutsidePath("bin/5.0.0/.ready")));
    StopDaemon();
}

TEST_F(DaemonTest, WithoutAValidVersionTheDaemonKeepsLookingUntilOneIsInstalled) {
    sandbox.AddVersion("1.0.0", {.ready = false});
    Start();
    std::this_thread::sleep_for(7s);
    EXPECT_THAT(sandbox.Starts(), IsEmpty());

    sandbox.AddVersion("0.5.0");
    const AgentStart start = sandbox.WaitForStarts(1, 15s).empty() ? AgentStart{} : sandbox.Starts().front();
    EXPECT_EQ(start.version, "0.5.0");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("0.5.0", "1.0.0"));
    StopDaemon();
}

}  // namespace
