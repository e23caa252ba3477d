// End-to-end tests of the velmor-launcher daemon: each test copies the real
// daemon into a fresh launcher directory with shell agents signed by the test
// signing tool, runs it as a child and watches what the agents record.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/FileDescriptor.h"
#include "testsupport/AgentSigning.h"
#include "testsupport/BindMount.h"
#include "testsupport/CacheDrops.h"
#include "testsupport/Descriptors.h"
#include "testsupport/FileOpenWatch.h"
#include "testsupport/FileReadWatch.h"
#include "testsupport/LauncherSandbox.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"
#include "testsupport/Trees.h"
#include "testsupport/WithoutProc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using QuorvTest::AgentKind;
using QuorvTest::AgentOptions;
using QuorvTest::AgentSigning;
using QuorvTest::AgentStart;
using QuorvTest::LauncherSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Generous limits: the daemon's own rhythm is 5 s per cycle and 1 s per watch,
// and sanitizer builds run several daemons side by side.
constexpr auto HandlerLimit = 10s;
constexpr auto FirstStartLimit = 25s;
constexpr auto StopLimit = 3s;
constexpr int64_t NsPerMs = 1000000;
// Two cycles of 5 s each, a scan apiece, and room for sanitizer builds.
constexpr auto TwoCyclesLimit = 18s;
// Appended to an agent that must take the daemon a while to verify once it has read it.
constexpr size_t LargeAgentPadding = size_t{64} << 20;
constexpr uid_t NobodyUid = 65534;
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

    LauncherSandbox sandbox{
        QUORV_TEST_DAEMON, QUORV_TEST_SIGN_TOOL, {.binaryAgent = QUORV_TEST_BINARY_AGENT}};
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

// ---- A detached signature signs exactly its agent binary ----

// A signed agent cut in two by somebody who may create a version directory: the head as
// the agent binary, the rest with the footer as its detached signature file.
struct CutAgent {
    const char* name;
    // Where the signed shell agent is cut, given its unsigned text.
    size_t (*cut)(const std::string& script);
};

void PrintTo(const CutAgent& cut, std::ostream* out) { *out << cut.name; }

// Right after the line that records the agent's start: the head records a start of its
// own and ends at once, which no signed agent does.
size_t AfterTheRecord(const std::string& script) {
    const std::string line = "mv \"$record.tmp\" \"$record\"\n";
    const size_t at = script.find(line);
    return at == std::string::npos ? std::string::npos : at + line.size();
}

size_t BeforeTheFirstByte(const std::string&) { return 0; }

class DaemonCutAgentTest : public DaemonTest, public ::testing::WithParamInterface<CutAgent> {};

TEST_P(DaemonCutAgentTest, ACutSignedAgentIsNeverStartedAndTheGenuineLowerVersionRuns) {
    sandbox.AddVersion("1.0.0");
    const std::string directory = sandbox.AddVersion("2.0.0", {AgentSigning::Footer});
    const size_t cut = GetParam().cut(sandbox.AgentScript("2.0.0"));
    ASSERT_NE(cut, std::string::npos) << "the agent script has changed";
    QuorvTest::SplitIntoDetachedSignature(directory + "/velmor", directory + "/velmor.signature", cut);
    const std::vector<std::string> cutVersion = {QuorvTest::ReadWholeFile(directory + "/velmor"),
                                                 QuorvTest::ReadWholeFile(directory + "/velmor.signature")};
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "1.0.0");
    // Neither started nor deleted: it was never taken for a valid version.
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0", "2.0.0"));
    EXPECT_EQ(std::vector<std::string>({QuorvTest::ReadWholeFile(directory + "/velmor"),
                                        QuorvTest::ReadWholeFile(directory + "/velmor.signature")}),
              cutVersion);
    StopDaemon();
    // The genuine agent ran until the stop killed it, and nothing else ever started.
    const auto status = sandbox.ReapOrphan(start.pid, 5s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFSIGNALED(*status)) << "wait status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_EQ(sandbox.Starts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cuts, DaemonCutAgentTest,
                         ::testing::Values(CutAgent{"HeadRecordsAStart", AfterTheRecord},
                                           CutAgent{"EmptyBinary", BeforeTheFirstByte}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// ---- A stop while the daemon verifies or deletes ----

// SIGTERM while a scan or a deletion is under way: that work is finished, nothing
// further is deleted, no agent is started, and the daemon exits 0. Each stop is sent
// from inside the test, right after the daemon has opened what it works on.
class DaemonStopWhileBusyTest : public DaemonTest {
protected:
    // A superseded version that takes the daemon a while to delete: a sub-directory of
    // ManyFiles files, which the scan never opens and the deletion opens to list it.
    std::string AddVersionOfManyFiles(const std::string& name) {
        const std::string version = sandbox.AddVersion(name);
        const std::string files = version + "/files";
        fs::create_directory(files);
        const FileDescriptor directory(open(files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int file = 0; file < ManyFiles && directory; ++file) {
            const FileDescriptor created(openat(directory.Get(), std::to_string(file).c_str(),
                                                O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
            if (!created) {
                ADD_FAILURE() << "cannot create file " << file << " in " << files << ", errno " << errno;
                break;
            }
        }
        return version;
    }

    // SIGTERM once `watch` sees an open; the daemon must then end with status 0 without
    // having started an agent.
    void StopOnceOpened(const QuorvTest::FileOpenWatch& watch) {
        ASSERT_TRUE(watch.WaitForOpen(FirstStartLimit))
            << "the daemon never began; output: " << sandbox.DaemonOutput();
        const auto sent = std::chrono::steady_clock::now();
        sandbox.Terminate();
        const auto status = sandbox.WaitForDaemonExit(BusyStopLimit);
        ASSERT_TRUE(status.has_value()) << "the daemon did not end after SIGTERM";
        const auto took = std::chrono::steady_clock::now() - sent;
        RecordProperty("stop_ms",
                       std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_EQ(sandbox.DaemonOutput(), "");
        std::vector<std::string> started;
        for (const AgentStart& start : sandbox.Starts()) {
            started.push_back(start.version);
        }
        EXPECT_THAT(started, IsEmpty()) << "an agent was started after SIGTERM";
    }

    static constexpr int ManyFiles = 50000;
    // The deletion or verification under way is finished first, slowly in sanitizer builds.
    static constexpr auto BusyStopLimit = 60s;
};

TEST_F(DaemonStopWhileBusyTest, SigtermWhileASupersededVersionIsDeletedStartsNoAgentAndDeletesNoOther) {
    sandbox.AddVersion("1.0.0");
    const std::string deletedFirst = AddVersionOfManyFiles("1.5.0");
    sandbox.AddVersion("2.0.0");
    const QuorvTest::FileOpenWatch watch({deletedFirst + "/files"});
    Start();

    StopOnceOpened(watch);
    // The deletion of 1.5.0, under way, went to its end; that of 1.0.0 never began.
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0", "2.0.0"));
    EXPECT_TRUE(fs::exists(sandbox.LauncherDir() + "/1.0.0/.ready"));
}

TEST_F(DaemonStopWhileBusyTest, SigtermWhileALargeAgentIsVerifiedStartsNoAgentAndDeletesNothing) {
    sandbox.AddVersion("1.0.0");
    const std::string large = sandbox.AddVersion("2.0.0", {.padding = 4 * LargeAgentPadding});
    const QuorvTest::FileOpenWatch watch({large + "/velmor"});
    Start();

    StopOnceOpened(watch);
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

// ---- The daemon's promise, tried as somebody who may write the launcher directory ----

enum class Race {
    RenameOverThePath,  // an unsigned agent renamed over the verified one's path
    WriteIntoTheFile,   // the verified file (another user's) rewritten in place, same inode
    // The verified file, the daemon's user's own with no write permission for others,
    // rewritten through a descriptor opened for writing before it became so (a build
    // user's, kept open while root took the file over).
    WriteThroughAnEarlierDescriptor,
};

struct RaceCase {
    Race race;
    AgentKind kind;
    int round;  // each race runs several times
};

std::string RaceName(const RaceCase& race) {
    const char* const names[] = {"RenameOverThePath", "WriteIntoTheFile", "WriteThroughAnEarlierDescriptor"};
    return names[static_cast<int>(race.race)] +
           std::string(race.kind == AgentKind::Script ? "Script" : "Binary") + std::to_string(race.round);
}

void PrintTo(const RaceCase& race, std::ostream* out) { *out << RaceName(race); }

class DaemonRaceTest : public DaemonTest, public ::testing::WithParamInterface<RaceCase> {};

// Right after the daemon has read the signed agent, an unsigned one takes its place;
// what runs must still be the signed agent.
TEST_P(DaemonRaceTest, OnlyTheBytesThatWereVerifiedEverRun) {
    const RaceCase& race = GetParam();
    AgentOptions options{.kind = race.kind, .padding = LargeAgentPadding};
    if (race.race == Race::WriteIntoTheFile) {
        if (geteuid() != 0) {
            GTEST_SKIP() << "giving the agent to another user needs root";
        }
        options.owner = NobodyUid;
    }
    const std::string agent = sandbox.AddVersion("1.0.0", options) + "/velmor";
    const std::string unsignedAgent = sandbox.AgentScript("unsigned");
    FileDescriptor writer;
    if (race.race == Race::WriteThroughAnEarlierDescriptor) {
        writer = FileDescriptor(open(agent.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writer);
    }
    QuorvTest::FileReadWatch watch(agent);
    Start();

    ASSERT_TRUE(watch.WaitUntilReadBy(sandbox.DaemonPid(), FirstStartLimit))
        << "the daemon never read the agent";
    if (race.race == Race::RenameOverThePath) {
        const std::string replacement = agent + ".new";
        std::ofstream(replacement) << unsignedAgent;
        ASSERT_EQ(chmod(replacement.c_str(), 0755), 0);
        fs::rename(replacement, agent);
    } else {
        if (!writer) {
            writer = FileDescriptor(open(agent.c_str(), O_WRONLY | O_CLOEXEC));
            ASSERT_TRUE(writer);
        }
        ASSERT_EQ(pwrite(writer.Get(), unsignedAgent.data(), unsignedAgent.size(), 0),
                  static_cast<ssize_t>(unsignedAgent.size()));
        writer.Reset();
    }

    EXPECT_EQ(FirstStart().version, "1.0.0");
    for (const AgentStart& start : sandbox.Starts()) {
        EXPECT_EQ(start.version, "1.0.0") << "an agent that was never verified ran";
    }
    StopDaemon();
}

std::vector<RaceCase> RaceCases() {
    std::vector<RaceCase> cases;
    for (const Race race :
         {Race::RenameOverThePath, Race::WriteIntoTheFile, Race::WriteThroughAnEarlierDescriptor}) {
        for (const AgentKind kind : {AgentKind::Script, AgentKind::Binary}) {
            for (int round = 0; round < 3; ++round) {
                cases.push_back({race, kind, round});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Races, DaemonRaceTest, ::testing::ValuesIn(RaceCases()),
                         [](const auto& info) { return RaceName(info.param); });

class DaemonBinaryAgentTest : public DaemonTest, public ::testing::WithParamInterface<bool> {};

// A compiled agent runs from its own file when only the daemon's user can change that
// file, and from a sealed copy when somebody else could; it inherits nothing either way.
TEST_P(DaemonBinaryAgentTest, SeesWhereItRunsFromAndInheritsOnlyTheStandardStreams) {
    const bool othersFile = GetParam();
    if (othersFile && geteuid() != 0) {
        GTEST_SKIP() << "giving the agent to another user needs root";
    }
    const std::string agent = sandbox.AddVersion("1.0.0", {.kind = AgentKind::Binary,
                                                           .owner = othersFile ? NobodyUid : geteuid()}) +
                              "/velmor";
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "1.0.0");
    EXPECT_EQ(start.argc, 0);
    EXPECT_EQ(start.cwd, Canonical(sandbox.LauncherDir()));
    EXPECT_EQ(start.umask, "0000");
    std::error_code ignored;
    const std::string exe = fs::read_symlink("/proc/" + std::to_string(start.pid) + "/exe", ignored).string();
    EXPECT_EQ(exe, othersFile ? "/memfd:velmor (deleted)" : Canonical(agent));
    EXPECT_THAT(QuorvTest::DescriptorsBeyondStandardStreams(start.pid), IsEmpty());
    StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(Owners, DaemonBinaryAgentTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OthersFile" : "OwnFile"); });

// How somebody can write an agent file that only the daemon's user may open for writing.
enum class Writer {
    Descriptor,     // a descriptor opened for writing before the file became so
    SharedMapping,  // a writable shared mapping of one, the descriptor itself closed
};

std::string WriterName(Writer writer) {
    return writer == Writer::Descriptor ? "Descriptor" : "SharedMapping";
}

void PrintTo(Writer writer, std::ostream* out) { *out << WriterName(writer); }

class DaemonHeldWriterTest : public DaemonTest, public ::testing::WithParamInterface<Writer> {};

// Such a file may change under the agent at any time, and the kernel refuses to start
// it while a writer holds it: the agent starts from a sealed copy of the verified
// bytes, and the lower version it supersedes is not left as the only one to run.
TEST_P(DaemonHeldWriterTest, TheAgentRunsFromASealedCopy) {
    sandbox.AddVersion("1.0.0");
    const std::string agent = sandbox.AddVersion("2.0.0", {.kind = AgentKind::Binary}) + "/velmor";
    FileDescriptor writer(open(agent.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    void* mapping = MAP_FAILED;
    const size_t mappedSize = 4096;
    if (GetParam() == Writer::SharedMapping) {
        mapping = mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_SHARED, writer.Get(), 0);
        ASSERT_NE(mapping, MAP_FAILED);
        writer.Reset();
    }
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "2.0.0");
    std::error_code ignored;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(start.pid) + "/exe", ignored).string(),
              "/memfd:velmor (deleted)");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("2.0.0"));
    StopDaemon();
    if (mapping != MAP_FAILED) {
        munmap(mapping, mappedSize);
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, DaemonHeldWriterTest,
                         ::testing::Values(Writer::Descriptor, Writer::SharedMapping),
                         [](const auto& info) { return WriterName(info.param); });

TEST_F(DaemonTest, ADirectoryThatTookTheNameOfAVerifiedVersionIsNotDeleted) {
    const std::string lower = sandbox.AddVersion("1.0.0", {.padding = LargeAgentPadding});
    sandbox.AddVersion("2.0.0");
    QuorvTest::FileReadWatch watch(lower + "/velmor");
    Start();

    ASSERT_TRUE(watch.WaitUntilReadBy(sandbox.DaemonPid(), FirstStartLimit)) << "the daemon never read 1.0.0";
    fs::rename(lower, sandbox.OutsidePath("moved"));
    fs::create_directory(lower);
    std::ofstream(lower + "/user-file") << "keep";
    std::ofstream(lower + "/.ready");

    EXPECT_EQ(FirstStart().version, "2.0.0");
    ASSERT_TRUE(fs::exists(lower + "/user-file")) << "the directory that took the name was deleted";
    EXPECT_EQ(QuorvTest::ReadWholeFile(lower + "/user-file"), "keep");
    EXPECT_TRUE(fs::exists(sandbox.OutsidePath("moved/velmor")));
    StopDaemon();
}

TEST_F(DaemonTest, ASupersededVersionThatCannotBeDeletedDoesNotKeepTheAgentDown) {
    // Only links, to a signed agent elsewhere: a deletion never removes links.
    const std::string elsewhere =
        sandbox.AddAgentDirectory(sandbox.OutsidePath("elsewhere"), "1.0.0", "1.0.0", {AgentSigning::Footer});
    const std::string agentBytes = QuorvTest::ReadWholeFile(elsewhere + "/velmor");
    fs::create_directory(sandbox.LauncherDir() + "/1.0.0");
    for (const std::string name : {"velmor", ".ready"}) {
        fs::create_symlink(elsewhere + "/" + name, sandbox.LauncherDir() + "/1.0.0/" + name);
    }
    sandbox.AddVersion("2.0.0");
    Start();

    const std::vector<AgentStart> starts = sandbox.WaitForStarts(1, TwoCyclesLimit);
    ASSERT_FALSE(starts.empty()) << "no agent started within two cycles";
    EXPECT_EQ(starts.front().version, "2.0.0");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0", "2.0.0"));
    EXPECT_EQ(QuorvTest::ReadWholeFile(elsewhere + "/velmor"), agentBytes);
    EXPECT_TRUE(fs::exists(elsewhere + "/.ready"));
    StopDaemon();
}

TEST_F(DaemonTest, NamesWithNumbersBeyondIntAreNoVersions) {
    const std::vector<std::string> names = {"1.2.3", "4294967296.0.0", "99999999999999999999.0.0",
                                            "-2147483649.0.0"};
    for (const std::string& name : names) {
        sandbox.AddVersion(name);
    }
    Start();

    EXPECT_EQ(FirstStart().version, "1.2.3");
    EXPECT_THAT(sandbox.LauncherEntries(), UnorderedElementsAre(names[0], names[1], names[2], names[3]));
    StopDaemon();
}

// A service gets 1024 descriptors by default: a scan must not need one per version.
TEST_F(DaemonTest, ThousandsOfValidVersionsUnderTheServiceDescriptorLimit) {
    constexpr int LowerVersions = 2200;
    const std::string model = sandbox.AddVersion("1.0.0");
    for (int patch = 1; patch <= LowerVersions; ++patch) {
        const std::string copy = sandbox.LauncherDir() + "/1.0." + std::to_string(patch);
        fs::create_directory(copy);
        for (const std::string name : {"velmor", "velmor.signature", ".ready"}) {
            fs::copy_file(model + "/" + name, copy + "/" + name);
        }
    }
    sandbox.AddVersion("5.0.0");
    sandbox.LimitDaemon(RLIMIT_NOFILE, 1024);
    Start();

    // Thousands of verifications and deletions take sanitizer builds a while.
    const std::vector<AgentStart> starts = sandbox.WaitForStarts(1, 3 * FirstStartLimit);
    ASSERT_FALSE(starts.empty()) << "no agent started; daemon output: " << sandbox.DaemonOutput();
    EXPECT_EQ(starts.front().version, "5.0.0");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("5.0.0"));
    StopDaemon();
}

// ---- A version renamed while the daemon scans ----

// A listing makes no promise about an entry renamed while it is read: a launcher directory
// of thousands of entries is read in several parts, and a version directory renamed
// meanwhile to a name that a later part holds comes again under that name. The rename is
// made while the daemon verifies a large version, listed between the two names.
struct RenameCase {
    const char* name;
    const char* from;    // the renamed version's name, less a digit or two
    const char* to;      // its new name, likewise
    const char* higher;  // a version that supersedes it, if any
};

void PrintTo(const RenameCase& rename, std::ostream* out) { *out << rename.name; }

class DaemonRenameWhileScanningTest : public DaemonTest, public ::testing::WithParamInterface<RenameCase> {
protected:
    // Entries of the launcher directory besides the fillers, sorted.
    std::vector<std::string> Versions() const {
        std::vector<std::string> versions;
        for (const std::string& name : sandbox.LauncherEntries()) {
            if (name.rfind(FillerPrefix, 0) != 0) {
                versions.push_back(name);
            }
        }
        return versions;
    }

    static constexpr int Fillers = 3000;
    static constexpr const char* FillerPrefix = "filler-";
    static constexpr int Candidates = 64;
};

TEST_P(DaemonRenameWhileScanningTest, TheRenamedDirectoryCountsOnceUnderItsNewName) {
    const RenameCase& rename = GetParam();
    const std::string& dir = sandbox.LauncherDir();
    for (int filler = 0; filler < Fillers; ++filler) {
        std::ofstream(dir + "/" + FillerPrefix + std::to_string(filler)).close();
    }
    // Names whose places in the listing serve: the renamed version's listed first, then the
    // large version's, and the new name parts later. Each candidate is tried as an empty
    // file; a file system that lists by a hash of the name lists the chosen names in the
    // same order later, and one that lists in the order of arrival lists a renamed entry
    // last.
    const std::vector<std::string> families = {rename.from, "1.0.0-", rename.to};
    for (const std::string& family : families) {
        for (int candidate = 0; candidate < Candidates; ++candidate) {
            std::ofstream(dir + "/" + family + std::to_string(candidate)).close();
        }
    }
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(dir)) {
        listed.push_back(entry.path().filename().string());
    }
    const auto inFamily = [&](size_t family) {
        return [&, family](const std::string& name) { return name.rfind(families[family], 0) == 0; };
    };
    const auto from = std::find_if(listed.begin(), listed.end(), inFamily(0));
    const auto large = std::find_if(from, listed.end(), inFamily(1));
    const auto lastTo = std::find_if(listed.rbegin(), listed.rend(), inFamily(2));
    const auto to = lastTo == listed.rend() ? listed.end() : std::prev(lastTo.base());
    ASSERT_TRUE(large != listed.end() && to != listed.end() && to > large) << "no names in the order needed";
    // One read hands over at most the buffer of the C library's readdir (the directory's
    // st_blksize, at least 32 KiB and at most 1 MiB) in entries of 24 bytes or more.
    struct stat status {};
    ASSERT_EQ(stat(dir.c_str(), &status), 0);
    const auto entriesPerRead = std::clamp<blksize_t>(status.st_blksize, 32 << 10, 1 << 20) / 24;
    ASSERT_GT(to - large, entriesPerRead)
        << "the new name would come in the read that holds the large version";
    const std::string renamedName = *from;
    const std::string largeName = *large;
    const std::string newName = *to;
    for (const std::string& family : families) {
        for (int candidate = 0; candidate < Candidates; ++candidate) {
            fs::remove(dir + "/" + family + std::to_string(candidate));
        }
    }
    const std::string renamed = sandbox.AddVersion(renamedName, {.kind = AgentKind::Binary});
    const std::string largeVersion = sandbox.AddVersion(largeName, {.padding = LargeAgentPadding});
    if (rename.higher != nullptr) {
        sandbox.AddVersion(rename.higher, {.kind = AgentKind::Binary});
    }
    // Only a check opens a signature file: its opens are the version's verifications.
    const QuorvTest::FileOpenWatch renamedChecked({renamed + "/velmor.signature"});
    const QuorvTest::FileOpenWatch largeOpened({largeVersion + "/velmor"});
    Start();

    ASSERT_TRUE(renamedChecked.WaitForOpen(FirstStartLimit))
        << "the daemon never verified " << renamedName << "; output: " << sandbox.DaemonOutput();
    ASSERT_TRUE(largeOpened.WaitForOpen(FirstStartLimit)) << "the daemon never opened the large version";
    fs::rename(renamed, dir + "/" + newName);

    const std::string runs = rename.higher != nullptr ? rename.higher : newName;
    const AgentStart start = FirstStart();
    EXPECT_TRUE(renamedChecked.AnyOpened())
        << "the daemon never verified the renamed version again: the race tried nothing";
    // A compiled agent reports the directory of its argv[0].
    EXPECT_EQ(start.version, runs);
    EXPECT_THAT(Versions(), ElementsAre(runs));
    StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(Renames, DaemonRenameWhileScanningTest,
                         ::testing::Values(RenameCase{"ToALowerVersion", "6.0.0v", "5.0.0f", nullptr},
                                           RenameCase{"ToTheSameVersion", "6.0.0v", "6.0.0-oldf", nullptr},
                                           // Still deleted, under its new name.
                                           RenameCase{"ASupersededVersion", "1.5.0v", "1.5.0f", "2.0.0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Makes `root`/a/a/... as deep as a path can name, one level at a time by descriptor.
void MakeDeepestTree(const std::string& root) {
    const size_t levels = (PATH_MAX - 1 - root.size()) / 2;
    FileDescriptor level(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t made = 0; made < levels && level; ++made) {
        ASSERT_EQ(mkdirat(level.Get(), "a", 0755), 0) << "level " << made;
        level = FileDescriptor(openat(level.Get(), "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(level) << "the tree could not be made";
}

class DaemonStackTest : public DaemonTest, public ::testing::WithParamInterface<rlim_t> {};

// Whatever the depth of a superseded tree, its deletion takes the daemon down neither
// with no stack limit (glibc then gives each thread 2 MiB) nor with a 2 MiB one.
TEST_P(DaemonStackTest, ADeepTreeInASupersededVersionIsDeleted) {
    const std::string lower = sandbox.AddVersion("1.0.0");
    ASSERT_NO_FATAL_FAILURE(MakeDeepestTree(lower));
    sandbox.AddVersion("2.0.0");
    sandbox.LimitDaemon(RLIMIT_STACK, GetParam());
    Start();

    EXPECT_EQ(FirstStart().version, "2.0.0");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("2.0.0"));
    StopDaemon();
}

INSTANTIATE_TEST_SUITE_P(StackLimits, DaemonStackTest, ::testing::Values(RLIM_INFINITY, rlim_t{2048} << 10),
                         [](const auto& info) {
                             return std::string(info.param == RLIM_INFINITY ? "Unlimited" : "TwoMiB");
                         });

// A small system's read-only root: the launcher directory in the lower layer (an ext4)
// of an overlay whose upper layer is a tmpfs. Memory pressure evicts what nobody holds,
// and such an overlay numbers a directory afresh each time it is read again.
class DaemonOnAnOverlayOverTwoFileSystemsTest : public DaemonTest {
protected:
    void TearDown() override {
        // Gone before the test's mounts are.
        sandbox.KillDaemon();
    }

    QuorvTest::OverlayMount overlay{QuorvTest::OverlayMount::Layers::TwoFileSystems};
};

// A superseded version holding a wide, deep tree goes whole while the kernel evicts its
// directories between the deletion's listing and its entering them.
TEST_F(DaemonOnAnOverlayOverTwoFileSystemsTest, ASupersededVersionGoesWholeWhileTheKernelEvictsIt) {
    std::string failure;
    if (!QuorvTest::DropCaches(&failure)) {
        GTEST_SKIP() << failure;
    }
    const std::string lowerLauncher = overlay.LowerPath("launcher");
    QuorvTest::MakeBranchingTree(sandbox.AddAgentDirectory(lowerLauncher, "1.0.0", "1.0.0"), 40, 39);
    sandbox.AddAgentDirectory(lowerLauncher, "2.0.0", "2.0.0");
    if (!overlay.Mount()) {
        GTEST_SKIP() << overlay.Failure();
    }
    sandbox.UseLauncherDirectory(overlay.MergedPath("launcher"));
    QuorvTest::RepeatedCacheDrops drops(20ms);
    Start();

    EXPECT_EQ(FirstStart().version, "2.0.0");
    ASSERT_GT(drops.Stop(), 0) << "the caches were never dropped";
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("2.0.0"));
    StopDaemon();
}

// Opening a device can act (a watchdog arms, a tape rewinds): a signature file that
// is a device node, or a link to one, is never opened, and its version is not valid.
TEST_F(DaemonTest, ASignatureThatIsADeviceIsNeverOpened) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "making a device node needs root";
    }
    const dev_t null = makedev(1, 3);
    const std::string node = sandbox.OutsidePath("device");
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, null), 0);
    sandbox.AddVersion("1.0.0");
    const std::string inPlace = sandbox.AddVersion("3.0.0") + "/velmor.signature";
    fs::remove(inPlace);
    ASSERT_EQ(mknod(inPlace.c_str(), S_IFCHR | 0666, null), 0);
    const std::string linked = sandbox.AddVersion("2.0.0") + "/velmor.signature";
    fs::remove(linked);
    fs::create_symlink(node, linked);
    const QuorvTest::FileOpenWatch watch({node, inPlace});
    Start();

    EXPECT_EQ(FirstStart().version, "1.0.0");
    EXPECT_FALSE(watch.AnyOpened()) << "a device was opened";
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0", "2.0.0", "3.0.0"));
    StopDaemon();
}

// Every entry below `root` and what it holds, to compare a tree before and after.
std::vector<std::string> TreeOf(const std::string& root) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string text = entry.path().string();
        if (entry.is_regular_file()) {
            text += ' ';
            text += QuorvTest::ReadWholeFile(entry.path().string());
        }
        entries.push_back(std::move(text));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

TEST_F(DaemonTest, AHomeWhosePathIsNotUtf8EndsTheDaemonBeforeItActs) {
    LauncherSandbox home(QUORV_TEST_DAEMON, QUORV_TEST_SIGN_TOOL, {.launcherName = "Lx\xff"});
    home.AddVersion("1.0.0");
    home.AddVersion("2.0.0");
    // The name the lossy conversion of the home's path would give.
    const std::string sibling = home.OutsidePath("Lx?");
    home.AddAgentDirectory(sibling, "3.0.0", "3.0.0");
    home.AddAgentDirectory(sibling, "4.0.0", "4.0.0");
    const std::vector<std::string> before = TreeOf(sibling);
    home.StartDaemon();

    const auto status = home.WaitForDaemonExit(StopLimit);
    ASSERT_TRUE(status.has_value()) << "the daemon went on";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_THAT(home.Starts(), IsEmpty());
    EXPECT_EQ(TreeOf(sibling), before);
    EXPECT_THAT(home.LauncherEntries(), ElementsAre("1.0.0", "2.0.0"));
    EXPECT_EQ(home.DaemonOutput(), "");
}

// ---- Without a proc file system ----

// The daemon started in a mount namespace where no proc file system is mounted, as in
// a bare container: it cannot reach a checked agent binary again through /proc/self/fd.
class DaemonWithoutProcTest : public DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (geteuid() != 0) {
            GTEST_SKIP() << "leaving /proc behind, making device nodes and opening files by handle need root";
        }
        if (!QuorvTest::RunWithoutProc([] { return std::string(); })) {
            GTEST_SKIP() << "no mount namespace without /proc could be made (unshare refused?)";
        }
        sandbox.WithoutProc();
    }

    // The daemon still runs and has written nothing. Its stop is left to the sandbox
    // (SIGKILL): the orderly one is tried with /proc, and without it the leak check of an
    // ASan build would fail the exit.
    void ExpectItRunsSilently() {
        EXPECT_FALSE(sandbox.WaitForDaemonExit(0ms).has_value()) << "the daemon ended";
        EXPECT_EQ(sandbox.DaemonOutput(), "");
    }
};

// The agent binary is opened through its file handle, and the agent runs from it.
TEST_F(DaemonWithoutProcTest, ACompiledAgentStarts) {
    const std::string agent = sandbox.AddVersion("1.0.0", {.kind = AgentKind::Binary}) + "/velmor";
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "1.0.0");
    EXPECT_EQ(start.cwd, Canonical(sandbox.LauncherDir()));
    std::error_code ignored;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(start.pid) + "/exe", ignored).string(),
              Canonical(agent));
    ExpectItRunsSilently();
}

// A version directory whose agent binary the race below takes away now and then.
struct SwappedVersion {
    std::string directory;
    std::string fifo;
    std::string device;
};

// Exchanges, as somebody who may write the launcher directory could, the agent binary of
// the version that the daemon checks next with its FIFO or its device, over and over.
// The daemon checks the versions in the order the launcher directory lists them, and its
// opening one of them (or a file in it) says that the next one comes soon. Every second
// exchange gives the binary its name back, and so does the end.
class AgentSwapper {
public:
    // `versions` in the order the launcher directory lists them.
    explicit AgentSwapper(std::vector<SwappedVersion> versions)
        : inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), versions(std::move(versions)) {
        for (size_t index = 0; index < this->versions.size(); ++index) {
            const std::string& directory = this->versions[index].directory;
            const int watch = inotify ? inotify_add_watch(inotify.Get(), directory.c_str(), IN_OPEN) : -1;
            if (watch < 0) {
                throw std::system_error(errno, std::generic_category(), "watch " + directory);
            }
            indexOfWatch[watch] = index;
        }
        thread = std::thread([this] { Run(); });
    }
    ~AgentSwapper() {
        stop = true;
        thread.join();
    }
    AgentSwapper(const AgentSwapper&) = delete;
    AgentSwapper& operator=(const AgentSwapper&) = delete;

private:
    void Run() {
        size_t next = 0;
        alignas(struct inotify_event) char events[4096];
        for (unsigned round = 0; !stop.load(); ++round) {
            for (ssize_t count = 0; (count = read(inotify.Get(), events, sizeof events)) > 0;) {
                for (size_t at = 0; at < static_cast<size_t>(count);) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                    const auto found = indexOfWatch.find(event->wd);
                    if (found != indexOfWatch.end()) {
                        next = (found->second + 1) % versions.size();
                    }
                    at += sizeof(struct inotify_event) + event->len;
                }
            }
            const SwappedVersion& version = versions[next];
            const std::string agent = version.directory + "/velmor";
            const std::string& node = round % 2 == 0 ? version.fifo : version.device;
            for (int exchange = 0; exchange < 2; ++exchange) {
                renameat2(AT_FDCWD, agent.c_str(), AT_FDCWD, node.c_str(), RENAME_EXCHANGE);
            }
        }
    }

    FileDescriptor inotify;
    std::vector<SwappedVersion> versions;
    std::map<int, size_t> indexOfWatch;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Never ready, so each scan of the daemon (every 5 s while no version is valid) reads
// and verifies every one of them.
constexpr int SwappedVersions = 16;
// Three scans.
constexpr auto SwapDuration = 16s;

// What the running daemon opened while the agents of `listed` were exchanged for
// SwapDuration: of the files `nodes` watches, and of those `tried` watches (what shows
// that the race tried anything).
struct OpensDuringSwaps {
    size_t nodes = 0;
    size_t tried = 0;
};
OpensDuringSwaps SwapWhileWatching(const std::vector<SwappedVersion>& listed,
                                   const QuorvTest::FileOpenWatch& nodes,
                                   const QuorvTest::FileOpenWatch& tried) {
    OpensDuringSwaps opens;
    {
        const AgentSwapper swapper(listed);
        const auto end = std::chrono::steady_clock::now() + SwapDuration;
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            // Read often, so that inotify merges few opens into one event.
            opens.nodes += nodes.Opens();
            opens.tried += tried.Opens();
        }
    }
    opens.nodes += nodes.Opens();
    return opens;
}

// A FIFO or a device node (1:3) that takes the name of an agent binary between the
// daemon's check of that name and its open is never opened: opening one can act.
TEST_F(DaemonWithoutProcTest, ANodeThatTakesTheNameOfAnAgentIsNeverOpened) {
    std::map<std::string, SwappedVersion> byName;
    std::vector<std::string> nodes;
    std::vector<std::string> agents;
    for (int index = 0; index < SwappedVersions; ++index) {
        const std::string name = "1.0." + std::to_string(index);
        const SwappedVersion version{sandbox.AddVersion(name, {.ready = false}),
                                     sandbox.OutsidePath("fifo-" + name),
                                     sandbox.OutsidePath("device-" + name)};
        ASSERT_EQ(mkfifo(version.fifo.c_str(), 0600), 0);
        ASSERT_EQ(mknod(version.device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        nodes.push_back(version.fifo);
        nodes.push_back(version.device);
        agents.push_back(version.directory + "/velmor");
        byName[name] = version;
    }
    std::vector<SwappedVersion> listed;
    for (const auto& entry : fs::directory_iterator(sandbox.LauncherDir())) {
        const auto found = byName.find(entry.path().filename().string());
        if (found != byName.end()) {
            listed.push_back(found->second);
        }
    }
    const QuorvTest::FileOpenWatch watch(nodes);
    // The watches follow the files wherever the exchanges put them.
    const QuorvTest::FileOpenWatch agentWatch(agents);
    Start();

    const OpensDuringSwaps opens = SwapWhileWatching(listed, watch, agentWatch);
    EXPECT_EQ(opens.nodes, 0U) << "the daemon opened a FIFO or a device that had taken the name of an agent";
    EXPECT_GT(opens.tried, 0U) << "the daemon never opened an agent: the race tried nothing";
    EXPECT_THAT(sandbox.Starts(), IsEmpty());
    ExpectItRunsSilently();
}

// ---- Under a seccomp filter ----

// A container runtime's seccomp filter: one made before statx existed refuses it with
// EPERM (the C library falls back to other calls only on ENOSYS), and older profiles
// refuse opening by file handle, name_to_handle_at with it.
struct DaemonFilter {
    const char* name;
    QuorvTest::SyscallFilter (*make)();
};

void PrintTo(const DaemonFilter& filter, std::ostream* out) { *out << filter.name; }

class DaemonUnderFilterTest : public DaemonTest, public ::testing::WithParamInterface<DaemonFilter> {};

INSTANTIATE_TEST_SUITE_P(
    Filters, DaemonUnderFilterTest,
    ::testing::Values(DaemonFilter{"StatxRefused",
                                   [] { return QuorvTest::SyscallFilter::FailingStatx(EPERM); }},
                      DaemonFilter{"FileHandlesRefused",
                                   [] { return QuorvTest::SyscallFilter::FailingFileHandles(EPERM); }}),
    [](const ::testing::TestParamInfo<DaemonFilter>& info) { return std::string(info.param.name); });

TEST_P(DaemonUnderFilterTest, TheHighestVersionRunsAndTheSupersededOneIsDeleted) {
    sandbox.AddVersion("1.0.0", {.kind = AgentKind::Binary});
    sandbox.AddVersion("2.0.0", {.kind = AgentKind::Binary});
    sandbox.FilterDaemon(GetParam().make());
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "2.0.0");
    EXPECT_EQ(start.entries, "2.0.0 velmor-launcher ");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("2.0.0"));
    StopDaemon();
}

// ---- As in a container: without /proc, on an overlay, with single files bound in ----

// The daemon without /proc where the checked agent binary cannot be reached again
// through its file handle either: it opens the name again where nobody but root can
// change it, and nowhere else.
class DaemonInAContainerTest : public DaemonWithoutProcTest {
protected:
    void TearDown() override {
        // Gone before the test's mounts are.
        sandbox.KillDaemon();
    }

    // Mounts the overlay, whose lower layer holds the launcher directory "launcher"
    // (filled through LowerLauncher() beforehand), and makes its merged view the
    // sandbox's launcher directory. An overlay mounted with the default options gives
    // no file handles.
    bool MountOverlay() {
        if (!overlay.Mount()) {
            return false;
        }
        sandbox.UseLauncherDirectory(overlay.MergedPath("launcher"));
        return true;
    }
    std::string LowerLauncher() const { return overlay.LowerPath("launcher"); }

    QuorvTest::OverlayMount overlay;
};

// A launcher directory of root's own in the lower layer, as a container image gives it:
// the highest version starts and the superseded ones are deleted.
TEST_F(DaemonInAContainerTest, OnAnOverlayTheHighestCompiledAgentStartsAndTheOthersAreDeleted) {
    for (const auto& [name, signing] :
         {std::pair{"1.0.0", AgentSigning::Detached}, std::pair{"1.5.0", AgentSigning::Footer},
          std::pair{"2.0.0", AgentSigning::Detached}}) {
        sandbox.AddAgentDirectory(LowerLauncher(), name, name,
                                  {.signing = signing, .kind = AgentKind::Binary});
    }
    if (!MountOverlay()) {
        GTEST_SKIP() << overlay.Failure();
    }
    Start();

    const AgentStart start = FirstStart();
    EXPECT_EQ(start.version, "2.0.0");
    EXPECT_EQ(start.entries, "2.0.0 velmor-launcher ");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("2.0.0"));
    ExpectItRunsSilently();
}

// The agent binary is a mount of its own, bound in from elsewhere: its handle belongs to
// another mount than its directory.
TEST_F(DaemonInAContainerTest, AnAgentBoundInAsASingleFileStarts) {
    const std::string directory = sandbox.AddVersion("1.0.0", {.kind = AgentKind::Binary});
    const std::string agent = directory + "/velmor";
    fs::rename(agent, sandbox.OutsidePath("velmor-1.0.0"));
    std::ofstream(agent).close();
    ASSERT_EQ(chmod(agent.c_str(), 0755), 0);
    const QuorvTest::BindMount bound(sandbox.OutsidePath("velmor-1.0.0"), agent);
    Start();

    EXPECT_EQ(FirstStart().version, "1.0.0");
    ExpectItRunsSilently();
}

// Without /proc a script's interpreter cannot open the /dev/fd/N it is handed: a script
// agent could never be started, so its version is neither chosen nor deleted.
TEST_F(DaemonInAContainerTest, AScriptAgentIsNeitherChosenNorDeleted) {
    sandbox.AddVersion("1.0.0");
    sandbox.AddVersion("1.5.0", {.kind = AgentKind::Binary});
    sandbox.AddVersion("2.0.0");
    Start();

    EXPECT_EQ(FirstStart().version, "1.5.0");
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0", "1.5.0", "2.0.0"));
    EXPECT_EQ(sandbox.Starts().size(), 1U);
    ExpectItRunsSilently();
}

// The race of ANodeThatTakesTheNameOfAnAgentIsNeverOpened on an overlay, where the name
// would be opened again, with version directories that anybody may write: the nodes
// are never opened. A version installed afterwards by root still starts.
TEST_F(DaemonInAContainerTest, OnAnOverlayANodeThatTakesTheNameOfAnAgentInAnOpenDirectoryIsNeverOpened) {
    std::set<std::string> names;
    for (int index = 0; index < SwappedVersions; ++index) {
        const std::string name = "1.0." + std::to_string(index);
        const std::string lower = sandbox.AddAgentDirectory(LowerLauncher(), name, name,
                                                            {.ready = false, .kind = AgentKind::Binary});
        // On the overlay too, so that the exchanges can give them the agent's name.
        ASSERT_EQ(mkfifo((lower + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mknod((lower + "/device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(chmod(lower.c_str(), 0777), 0);
        names.insert(name);
    }
    if (!MountOverlay()) {
        GTEST_SKIP() << overlay.Failure();
    }
    std::vector<std::string> nodes;
    std::vector<std::string> directories;
    std::vector<SwappedVersion> listed;
    for (const auto& entry : fs::directory_iterator(sandbox.LauncherDir())) {
        if (names.contains(entry.path().filename().string())) {
            const std::string directory = entry.path().string();
            listed.push_back({directory, directory + "/fifo", directory + "/device"});
            nodes.push_back(directory + "/fifo");
            nodes.push_back(directory + "/device");
            directories.push_back(directory);
        }
    }
    const QuorvTest::FileOpenWatch watch(nodes);
    // Opens of a version directory, or of anything in it: the daemon's checks.
    const QuorvTest::FileOpenWatch directoryWatch(directories);
    Start();

    const OpensDuringSwaps opens = SwapWhileWatching(listed, watch, directoryWatch);
    EXPECT_EQ(opens.nodes, 0U) << "the daemon opened a FIFO or a device that had taken the name of an agent";
    EXPECT_GT(opens.tried, 0U) << "the daemon never looked into a version: the race tried nothing";
    EXPECT_THAT(sandbox.Starts(), IsEmpty());

    sandbox.AddVersion("0.9.0", {.kind = AgentKind::Binary});
    const std::vector<AgentStart> starts = sandbox.WaitForStarts(1, TwoCyclesLimit);
    ASSERT_FALSE(starts.empty()) << "a version of root's own did not start on the overlay";
    EXPECT_EQ(starts.front().version, "0.9.0");
    EXPECT_EQ(watch.Opens(), 0U);
    ExpectItRunsSilently();
}

// ---- The exit status ----

class DaemonExitStatusTest : public DaemonTest {};

// A service user whose process limit is spent: the worker thread cannot be started, no
// agent can ever run, and the daemon says so by its status, so that a service manager
// restarts it.
TEST_F(DaemonExitStatusTest, AWorkerThatCannotBeStartedEndsTheDaemonWithStatusOne) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "starting the daemon as another user needs root";
    }
    // A user with no other process, so that its limit of one counts the daemon alone.
    constexpr uid_t UserWithoutProcesses = 65533;
    sandbox.AddVersion("1.0.0");
    sandbox.RunDaemonAs(UserWithoutProcesses);
    sandbox.LimitDaemon(RLIMIT_NPROC, 1);
    // LeakSanitizer needs a thread of its own at exit, which the limit refuses as well;
    // the last setting of an option counts. A build without ASan ignores it.
    const char* const sanitizerOptions = getenv("ASAN_OPTIONS");
    sandbox.AddDaemonEnvironment(
        "ASAN_OPTIONS=" + (sanitizerOptions != nullptr ? std::string(sanitizerOptions) + ":" : "") +
        "detect_leaks=0");
    sandbox.StartDaemon();

    const auto status = sandbox.WaitForDaemonExit(HandlerLimit);
    ASSERT_TRUE(status.has_value()) << "the daemon went on";
    ASSERT_TRUE(WIFEXITED(*status)) << "wait status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_THAT(sandbox.Starts(), IsEmpty());
    EXPECT_THAT(sandbox.LauncherEntries(), ElementsAre("1.0.0"));
}

}  // namespace
