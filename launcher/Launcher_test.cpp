/*
 * Exercises the launcher against real version directories built under a temporary launcher
 * directory. Each directory holds a shell-script agent named velmor, its detached signature and a
 * .ready marker, so scans, deletions and runs act on the file system itself. Tests learn what
 * happened by having the agent write to a record file and by counting log lines. Hooks run at
 * yield points to rename, unmount or raise the stop event at a chosen moment of a scan or
 * deletion. The bind-mount tests list one directory under two names, placing those names in the
 * needed listing order by trying candidate names; they are skipped where no bind mount can be
 * made.
 */
#include "launcher/Launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/Event.h"
#include "core/FrameworkObject.h"
#include "testsupport/AgentSigning.h"
#include "testsupport/BindMount.h"
#include "testsupport/FailureText.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/TempDir.h"
#include "testsupport/YieldNowHook.h"

namespace {

namespace fs = std::filesystem;
using QuorvTest::LogCapture;
using QuorvTest::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A signed, marked version directory whose agent runs `body` (shell text) with the
// variable `version` set to `name`. (A script agent cannot tell its version from $0:
// its interpreter reads it through /dev/fd.)
std::string AddVersion(const std::string& parent, const std::string& name, const std::string& body,
                       bool executable = true) {
    // The signature is written after chmod, over the script's final bytes, and .ready is written
    // last; removing .ready, as the scan test does for 6.0.0, makes the scan skip the directory.
    const std::string directory = parent + "/" + name;
    fs::create_directories(directory);
    // The name goes inside single quotes, so names passed here must not contain a single quote.
    const std::string script = "#!/bin/sh\nversion='" + name + "'\n" + body + "\n";
    QuorvTest::WriteFileBytes(directory + "/velmor", std::vector<uint8_t>(script.begin(), script.end()));
    // With executable false the agent gets mode 0644; such a version is neither chosen nor
    // deleted, as the tests for 1.0.0 alone and for 9.0.0 show.
    chmod((directory + "/velmor").c_str(), executable ? 0755 : 0644);
    QuorvTest::WriteDetachedSignature(directory + "/velmor", directory + "/velmor.signature");
    QuorvTest::WriteFileBytes(directory + "/.ready", {});
    return directory;
}

// Keeps only the last path component, so tests compare directory names and not the form of path
// the scan produced.
std::vector<std::string> Names(const std::vector<AgentBinaryDirectory>& entries) {
    std::vector<std::string> names;
    for (const AgentBinaryDirectory& entry : entries) {
        names.push_back(fs::path(entry.path).filename().string());
    }
    return names;
}

// Returns names in directory_iterator order, which is the file system's listing order and not
// sorted; ElementsAre on it only holds for a single entry or where that order was arranged.
std::vector<std::string> Entries(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class LauncherTest : public ::testing::Test {
protected:
    // The FrameworkInterface is null: these launchers run without a host, and only the
    // deletion-stop test passes a RecordingHost.
    Launcher MakeLauncher() const { return Launcher(nullptr, stop, temp.WPath("launcher")); }

    void SetUp() override { fs::create_directory(launcherDir); }

    TempDir temp;
    const std::string launcherDir = temp.Path("launcher");
    // Shared by every launcher the fixture makes; a test raises it with Set from a thread or a
    // hook to end a scan or cycle.
    std::shared_ptr<Event> stop = std::make_shared<Event>(false);
};

// Of six candidates only 1.0.0 and 2.0.0-beta qualify; a non-version name, a directory reached
// through a symbolic link, a plain file and a directory without .ready are each rejected.
TEST_F(LauncherTest, ScanKeepsValidVersionDirectoriesOnly) {
    AddVersion(launcherDir, "1.0.0", "exit 0");
    AddVersion(launcherDir, "2.0.0-beta", "exit 0");
    AddVersion(launcherDir, "release", "exit 0");         // no version name
    AddVersion(temp.Path("outside"), "4.0.0", "exit 0");  // reached only through a link
    fs::create_directory_symlink(temp.Path("outside/4.0.0"), launcherDir + "/4.0.0");
    QuorvTest::WriteFileBytes(launcherDir + "/5.0.0", {});               // a file named like a version
    fs::remove(AddVersion(launcherDir, "6.0.0", "exit 0") + "/.ready");  // not ready

    LogCapture log;
    const std::vector<AgentBinaryDirectory> found = MakeLauncher().getAvailableVersions();
    EXPECT_THAT(Names(found), UnorderedElementsAre("1.0.0", "2.0.0-beta"));
    for (const AgentBinaryDirectory& entry : found) {
        // Each path is the launcher directory joined with the entry name, not a link target or a
        // canonical form.
        EXPECT_EQ(entry.path,
                  QuorvTest::Widen(launcherDir) + L"/" + fs::path(entry.path).filename().wstring());
        const std::string line = "Found agent binary directory: " + fs::path(entry.path).string() +
                                 ", version: " + entry.version.toString();
        EXPECT_EQ(log.Count(line), 1u) << line;
    }
    EXPECT_EQ(log.Count("version: 2.0.0"), 1u);
    for (const LogCapture::Line& line : log.Lines()) {
        // The found lines are logged from a lambda, whose function name is operator(), rather than
        // from getAvailableVersions itself.
        if (line.text.rfind("Found agent", 0) == 0) {
            EXPECT_EQ(line.function, "operator()");
        }
    }
}

// A missing launcher directory makes the scan throw rather than return an empty list.
TEST_F(LauncherTest, ScanOfAMissingDirectoryFails) {
    const Launcher launcher(nullptr, stop, temp.WPath("nowhere"));
    EXPECT_THAT(QuorvTest::ThrownText([&] { launcher.getAvailableVersions(); }),
                ::testing::HasSubstr("Root Directory doesn't exist for dirlist: " + temp.Path("nowhere")));
}

// The only version's agent cannot be executed, so no version is valid: Run logs an Error from Run,
// throws, and leaves the directory in place.
TEST_F(LauncherTest, RunWithoutValidVersionLogsAndFails) {
    AddVersion(launcherDir, "1.0.0", "exit 0", false);
    LogCapture log;
    const std::string text = QuorvTest::ThrownText([&] { MakeLauncher().Run(); });
    EXPECT_THAT(text, QuorvTest::FailureTextIs("Run", "No suitable binary directories found!"));
    bool logged = false;
    for (const LogCapture::Line& line : log.Lines()) {
        if (line.text == "No suitable binary directories found!") {
            logged = line.level == Logger::Error && line.function == "Run";
        }
    }
    EXPECT_TRUE(logged);
    EXPECT_THAT(Entries(launcherDir), ElementsAre("1.0.0"));
}

// Versions compare component by component as numbers: 1.10.0 beats 1.9.9 and 1.2.0, even though as
// text it sorts before both.
TEST_F(LauncherTest, RunStartsTheHighestVersionAfterDeletingTheOthersAndReturnsWhenItExits) {
    const std::string record = temp.Path("record");
    // The agent notes which version it is and what the launcher directory holds.
    const std::string body =
        "{ echo \"$version\"; ls -A '" + launcherDir + "' | LC_ALL=C sort; } > '" + record + "'; exit 3";
    AddVersion(launcherDir, "1.9.9", body);
    AddVersion(launcherDir, "1.10.0", body);
    AddVersion(launcherDir, "1.2.0", body);
    AddVersion(launcherDir, "9.0.0", body, false);  // could never start: left alone

    LogCapture log;
    // The agent exits with status 3, yet Run still returns normally: any exit of the agent ends
    // the cycle.
    MakeLauncher().Run();
    EXPECT_EQ(log.Count("Agent process was terminated"), 1u);
    // The first line is the version that ran, and the rest is the listing the agent saw on
    // starting; 1.9.9 and 1.2.0 were already gone, so deletion happens before the start, while
    // 9.0.0 was kept.
    EXPECT_EQ(QuorvTest::ReadWholeFile(record), "1.10.0\n1.10.0\n9.0.0\n");
    EXPECT_THAT(Entries(launcherDir), UnorderedElementsAre("1.10.0", "9.0.0"));
}

TEST_F(LauncherTest, RunKillsTheAgentAndQuitsWhenTheStopEventIsRaised) {
    // The agent hands its pid through a FIFO, which holds it until the test reads: the
    // stop is raised once the agent runs, never before.
    const std::string fifo = temp.Path("agent.pid");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Because of exec, the sleep keeps the shell's pid, so the echoed pid is the process the
    // launcher later kills.
    AddVersion(launcherDir, "1.0.0", "echo $$ > '" + fifo + "'; exec sleep 30");
    pid_t agent = 0;
    std::thread stopper([&] {
        std::ifstream(fifo) >> agent;
        stop->Set();
    });

    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(MakeLauncher().Run(), QuitException);
    // This is far below the agent's 30 s sleep: the watch sees the stop within its 1000 ms
    // interval instead of waiting for the agent.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    stopper.join();
    EXPECT_EQ(log.Count("Quit event is raised, killing agent process"), 1u);

    // The agent is this test's child: it was killed and left unreaped.
    ASSERT_GT(agent, 0);
    int status = 0;
    // Success here shows the agent was still waiting to be reaped; a SIGKILL status rules out the
    // sleep ending by itself.
    ASSERT_EQ(waitpid(agent, &status, 0), agent);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// The stop is raised before the loop starts, so the worker ends without a cycle; finishing under 4
// s, below the 5000 ms CycleDelayMs, shows that the wait before the cycle is cut short by the
// stop.
TEST_F(LauncherTest, LoopWithTheStopEventRaisedScansNothing) {
    AddVersion(launcherDir, "1.0.0", "exit 0");
    AddVersion(launcherDir, "2.0.0", "exit 0");
    stop->Set();

    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    Launcher::LauncherLoop(nullptr, temp.WPath("launcher"), stop);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

    std::vector<std::string> texts;
    for (const LogCapture::Line& line : log.Lines()) {
        EXPECT_EQ(line.function, "LauncherLoop");
        texts.push_back(line.text);
    }
    // Exactly three lines, all from LauncherLoop: no scan, found-directory or quit line was
    // logged, and nothing was deleted.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_THAT(texts[0], ::testing::StartsWith("Creating launcher thread (stop event 0x"));
    EXPECT_EQ(texts[1], "Waiting for launcher thread to complete");
    EXPECT_EQ(texts[2], "Launcher thread finished");
    EXPECT_THAT(Entries(launcherDir), UnorderedElementsAre("1.0.0", "2.0.0"));
}

// 3.0.0 and 3.0.0-rc are one version, the highest; every entry keeps its verification, but only
// the one the listing gives first keeps its agent image.
TEST_F(LauncherTest, ScanKeepsTheAgentImageOfTheFirstOfTheHighestVersionOnly) {
    for (const std::string name : {"1.0.0", "3.0.0", "2.0.0", "3.0.0-rc"}) {
        AddVersion(launcherDir, name, "exit 0");
    }
    const std::vector<AgentBinaryDirectory> found = MakeLauncher().getAvailableVersions();
    ASSERT_EQ(found.size(), 4u);
    std::string firstHighest;
    std::vector<std::string> startable;
    for (const AgentBinaryDirectory& entry : found) {
        const std::string name = fs::path(entry.path).filename().string();
        ASSERT_TRUE(entry.verified) << name;
        // firstHighest follows the scan's order, so the test does not assume which of the two
        // 3.0.0 directories the listing puts first.
        if (firstHighest.empty() && entry.version == Version("3.0.0")) {
            firstHighest = name;
        }
        if (entry.verified->agent) {
            startable.push_back(name);
        }
    }
    EXPECT_THAT(startable, ElementsAre(firstHighest));
}

// The scan's entry of the directory `name`.
const AgentBinaryDirectory& Named(const std::vector<AgentBinaryDirectory>& found, const std::string& name) {
    // Throws instead of returning end(), so a missing entry fails the test with a message rather
    // than dereferencing past the vector.
    const auto entry = std::find_if(found.begin(), found.end(), [&name](const AgentBinaryDirectory& version) {
        return fs::path(version.path).filename().string() == name;
    });
    if (entry == found.end()) {
        throw std::runtime_error("the scan did not find " + name);
    }
    return *entry;
}

// Deleting a verified version whose name still leads to it removes the whole directory and logs
// nothing.
TEST_F(LauncherTest, ASupersededVersionIsDeletedWhole) {
    AddVersion(launcherDir, "1.0.0", "exit 0");
    AddVersion(launcherDir, "2.0.0", "exit 0");
    const Launcher launcher = MakeLauncher();
    const std::vector<AgentBinaryDirectory> found = launcher.getAvailableVersions();
    ASSERT_EQ(found.size(), 2u);

    LogCapture log;
    launcher.deleteSuperseded(Named(found, "1.0.0"), Named(found, "2.0.0"));
    EXPECT_THAT(Entries(launcherDir), ElementsAre("2.0.0"));
    EXPECT_THAT(log.Lines(), ::testing::IsEmpty());
}

TEST_F(LauncherTest, ADirectoryThatHasTakenTheNameOfAVerifiedVersionIsLeftAlone) {
    AddVersion(launcherDir, "1.0.0", "exit 0");
    AddVersion(launcherDir, "2.0.0", "exit 0");
    const Launcher launcher = MakeLauncher();
    const std::vector<AgentBinaryDirectory> found = launcher.getAvailableVersions();
    ASSERT_EQ(found.size(), 2u);
    // After the scan the verified directory moves away and a user's directory takes its name.
    fs::rename(launcherDir + "/1.0.0", temp.Path("moved"));
    fs::create_directory(launcherDir + "/1.0.0");
    QuorvTest::WriteFileBytes(launcherDir + "/1.0.0/user-file", std::vector<uint8_t>{1, 2, 3});
    QuorvTest::WriteFileBytes(launcherDir + "/1.0.0/.ready", {});

    LogCapture log;
    launcher.deleteSuperseded(Named(found, "1.0.0"), Named(found, "2.0.0"));
    EXPECT_TRUE(fs::exists(launcherDir + "/1.0.0/user-file"));
    EXPECT_TRUE(fs::exists(temp.Path("moved/velmor")));
    const std::string warning = "Superseded version directory " + launcherDir +
                                "/1.0.0 is no longer the one that was verified; left alone";
    ASSERT_EQ(log.Count(warning), 1u);
    // The warning is the first line logged, and it is logged at Warning level rather than Error.
    EXPECT_EQ(log.Lines().front().level, Logger::Warning);
}

// 1.0.0 is valid through its links but cannot be deleted; 2.0.0 still starts in both cycles, and
// the failed deletion is tried and logged again on the next Run.
TEST_F(LauncherTest, AVersionThatCannotBeDeletedDoesNotKeepTheAgentDown) {
    // 1.0.0 holds only links to a signed agent elsewhere, and a deletion never removes links.
    const std::string elsewhere = AddVersion(temp.Path("elsewhere"), "1.0.0", "exit 0");
    fs::create_directory(launcherDir + "/1.0.0");
    for (const std::string name : {"velmor", "velmor.signature", ".ready"}) {
        fs::create_symlink(elsewhere + "/" + name, launcherDir + "/1.0.0/" + name);
    }
    const std::string record = temp.Path("record");
    AddVersion(launcherDir, "2.0.0", "echo \"$version\" > '" + record + "'; exit 0");

    LogCapture log;
    // Each cycle uses a fresh launcher, and the record is removed first so that each cycle's start
    // shows on its own.
    for (int cycle = 0; cycle < 2; ++cycle) {
        fs::remove(record);
        MakeLauncher().Run();
        EXPECT_EQ(QuorvTest::ReadWholeFile(record), "2.0.0\n") << "cycle " << cycle;
    }
    // Tried, and logged, in every cycle; nothing behind the links touched.
    EXPECT_EQ(log.Count("Superseded version directory " + launcherDir +
                        "/1.0.0 cannot be deleted; trying again in a later cycle"),
              2u);
    EXPECT_THAT(Entries(launcherDir), UnorderedElementsAre("1.0.0", "2.0.0"));
    EXPECT_THAT(Entries(elsewhere), UnorderedElementsAre("velmor", "velmor.signature", ".ready"));
}

// 3.0.0 and 3.0.0-rc count as the same version: the one listed first is started and the other is
// deleted as superseded, leaving one entry.
TEST_F(LauncherTest, OfTwoDirectoriesOfOneVersionTheFirstFoundRunsAndTheOtherIsDeleted) {
    const std::string record = temp.Path("record");
    for (const std::string name : {"3.0.0", "3.0.0-rc"}) {
        AddVersion(launcherDir, name, "echo \"$version\" > '" + record + "'; exit 0");
    }
    // Read before Run, on the assumption that directory_iterator lists the entries in the same
    // order as the scan.
    const std::string firstFound = Entries(launcherDir).front();

    MakeLauncher().Run();
    EXPECT_EQ(QuorvTest::ReadWholeFile(record), firstFound + "\n");
    EXPECT_THAT(Entries(launcherDir), ElementsAre(firstFound));
}

// ---- One directory under two names ----

// One name of each family (the family's text followed by a digit), such that the names
// come in the launcher directory's listing in the order of the families. Each candidate is
// made an empty directory for the listing; those not chosen go again, so that the others
// keep their places in it.
std::vector<std::string> NamesInListingOrder(const std::string& parent,
                                             const std::vector<std::string>& families) {
    // Eight candidates per family give room to find a name that the listing puts after the
    // previous family's choice; if none does, fewer names come back and the caller's assertion
    // fails.
    constexpr int Candidates = 8;
    for (const std::string& family : families) {
        for (int candidate = 0; candidate < Candidates; ++candidate) {
            fs::create_directory(parent + "/" + family + std::to_string(candidate));
        }
    }
    std::vector<std::string> chosen;
    for (const std::string& name : Entries(parent)) {
        // One pass over the listing takes the first name of the next family that appears after the
        // previous choice; for example, with listing a3 b1 a0 b5 and families a, b it picks a3 and
        // then b1.
        if (chosen.size() < families.size() && name.rfind(families[chosen.size()], 0) == 0) {
            chosen.push_back(name);
        }
    }
    // Only the unchosen candidates are removed; the chosen names are never created again, so they
    // keep the listing positions just observed.
    for (const std::string& family : families) {
        for (int candidate = 0; candidate < Candidates; ++candidate) {
            const std::string name = family + std::to_string(candidate);
            if (std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
                fs::remove(parent + "/" + name);
            }
        }
    }
    return chosen;
}

// A version directory that the scan lists under two names: it lies at the one listed
// first, and the one listed later is a bind mount of it.
class LauncherTwoNamesTest : public LauncherTest {
protected:
    // The version files go into `first` only after the names are chosen, and `later` stays an
    // empty directory that the bind mount covers.
    void SetUp() override {
        LauncherTest::SetUp();
        const std::vector<std::string> names = NamesInListingOrder(launcherDir, {"2.0.0-a", "2.0.0-b"});
        ASSERT_EQ(names.size(), 2u) << "no two names in the order needed";
        first = names[0];
        later = names[1];
        AddVersion(launcherDir, first, "exit 0");
        try {
            // BindMount's constructor throws std::system_error where no bind mount can be made,
            // and the test is then skipped.
            mount.emplace(launcherDir + "/" + first, launcherDir + "/" + later);
        } catch (const std::system_error& error) {
            GTEST_SKIP() << "no bind mount: " << error.what();
        }
    }

    std::string first;
    std::string later;
    std::optional<QuorvTest::BindMount> mount;
};

// Which of the two names still leads to the directory once its later listing has been
// verified; the one kept, if any.
struct NamesLeading {
    const char* name;
    bool firstLeads;
    bool laterLeads;
    // Gives which listing the scan must return: First whenever the first name still leads, because
    // where both names lead the first one found wins.
    enum { First, Later, Neither } kept;
};

// Makes gtest print the case's name instead of a dump of the struct's bytes.
void PrintTo(const NamesLeading& leading, std::ostream* out) { *out << leading.name; }

class LauncherNamesLeadingTest : public LauncherTwoNamesTest,
                                 public ::testing::WithParamInterface<NamesLeading> {};

TEST_P(LauncherNamesLeadingTest, TheScanCountsTheDirectoryOnceUnderTheNameThatLeadsToItNow) {
    const NamesLeading& leading = GetParam();
    LogCapture log;
    bool changed = false;
    // Acts while the later name's listing is verified (the first one's has been found).
    const QuorvTest::ScopedYieldNowHook change([&] {
        // The hook runs at every yield but acts only once, after exactly one directory has been
        // reported found, so the change lands while the later name is being verified.
        if (changed || log.Count("Found agent binary directory: ") != 1) {
            return;
        }
        changed = true;
        // Renaming the first name away leaves only the mount, reached by the later name, leading
        // to the directory.
        if (!leading.firstLeads) {
            fs::rename(launcherDir + "/" + first, temp.Path("moved"));
        }
        // Unmounting turns the later name back into an empty directory that no longer leads to the
        // version.
        if (!leading.laterLeads) {
            mount.reset();
        }
    });

    const std::vector<AgentBinaryDirectory> found = MakeLauncher().getAvailableVersions();
    ASSERT_TRUE(changed) << "the later name was never verified";
    // Both listings were verified and reported, yet at most one of them stays in the result.
    EXPECT_EQ(log.Count("Found agent binary directory: "), 2u);
    switch (leading.kept) {
        case NamesLeading::First:
            EXPECT_THAT(Names(found), ElementsAre(first));
            break;
        case NamesLeading::Later:
            EXPECT_THAT(Names(found), ElementsAre(later));
            break;
        case NamesLeading::Neither:
            EXPECT_THAT(Names(found), ::testing::IsEmpty());
            break;
    }
    // The one version is the one to start.
    for (const AgentBinaryDirectory& entry : found) {
        ASSERT_TRUE(entry.verified);
        EXPECT_TRUE(entry.verified->agent);
    }
}

INSTANTIATE_TEST_SUITE_P(Names, LauncherNamesLeadingTest,
                         ::testing::Values(NamesLeading{"Both", true, true, NamesLeading::First},
                                           NamesLeading{"TheLaterOnly", false, true, NamesLeading::Later},
                                           NamesLeading{"TheFirstOnly", true, false, NamesLeading::First},
                                           NamesLeading{"Neither", false, false, NamesLeading::Neither}),
                         [](const auto& info) { return std::string(info.param.name); });

// The entries are built by hand and verified directly with isValid; because both names reach one
// directory, deleting `other` would destroy the chosen version's files.
TEST_F(LauncherTwoNamesTest, TheDeletionStepLeavesTheChosenDirectoryAloneUnderAnotherName) {
    AgentBinaryDirectory chosen{temp.WPath("launcher/" + first), Version("2.0.0"), nullptr};
    ASSERT_TRUE(chosen.isValid(nullptr, chosen.verified));
    AgentBinaryDirectory other{temp.WPath("launcher/" + later), Version("2.0.0"), nullptr};
    ASSERT_TRUE(other.isValid(nullptr, other.verified));

    LogCapture log;
    MakeLauncher().deleteSuperseded(other, chosen);
    // The agent files are still there under the first name.
    EXPECT_THAT(Entries(launcherDir + "/" + first),
                UnorderedElementsAre("velmor", "velmor.signature", ".ready"));
    const std::string warning = "Superseded version directory " + launcherDir + "/" + later +
                                " is the directory of the version to run; left alone";
    ASSERT_EQ(log.Count(warning), 1u) << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(log.Lines().front().level, Logger::Warning);
}

// The directory listed first under the highest version is listed again under a lower
// one, after a version between the two was found: that version is the one to start.
TEST_F(LauncherTest, AVersionFoundWhileADirectoryListedTwiceSeemedHighestCanStart) {
    // The listing meets the 6.0.0 directory first, then 5.5.0, then the same 6.0.0 directory again
    // under the 5.0.0 name through the bind mount.
    const std::vector<std::string> names = NamesInListingOrder(launcherDir, {"6.0.0-", "5.5.0-", "5.0.0-"});
    ASSERT_EQ(names.size(), 3u) << "no three names in the order needed";
    const std::string& renamed = names[0];
    const std::string& between = names[1];
    const std::string& later = names[2];
    AddVersion(launcherDir, renamed, "exit 0");
    AddVersion(launcherDir, between, "exit 0");
    std::optional<QuorvTest::BindMount> mount;
    try {
        mount.emplace(launcherDir + "/" + renamed, launcherDir + "/" + later);
    } catch (const std::system_error& error) {
        GTEST_SKIP() << "no bind mount: " << error.what();
    }
    LogCapture log;
    bool changed = false;
    // While the later name is verified, the first one goes.
    const QuorvTest::ScopedYieldNowHook change([&] {
        // After two found lines, for 6.0.0 and 5.5.0, the later name is being verified; renaming
        // the first away leaves only the 5.0.0 name leading to the directory.
        if (!changed && log.Count("Found agent binary directory: ") == 2) {
            changed = true;
            fs::rename(launcherDir + "/" + renamed, temp.Path("moved"));
        }
    });

    const std::vector<AgentBinaryDirectory> found = MakeLauncher().getAvailableVersions();
    ASSERT_TRUE(changed) << "the later name was never verified";
    // The 6.0.0 listing is dropped and the directory counts as 5.0.0, which makes 5.5.0 the
    // highest version.
    EXPECT_THAT(Names(found), UnorderedElementsAre(between, later));
    std::vector<std::string> startable;
    for (const AgentBinaryDirectory& entry : found) {
        ASSERT_TRUE(entry.verified);
        if (entry.verified->agent) {
            startable.push_back(fs::path(entry.path).filename().string());
        }
    }
    // 5.5.0 holds the only agent image, even though it was found while 6.0.0 still looked highest.
    EXPECT_THAT(startable, ElementsAre(between));
}

// ---- A stop while the cycle verifies or deletes ----

// Each version's agent notes its start in `record`, then exits at once.
class LauncherStopTest : public LauncherTest {
protected:
    // The agent appends with >>, so every start adds a line, and the record's mere existence means
    // some agent started.
    std::string AddRecordingVersion(const std::string& name) const {
        return AddVersion(launcherDir, name, "echo \"$version\" >> '" + record + "'; exit 0");
    }

    bool AnyAgentStarted() const { return fs::exists(record); }

    const std::string record = temp.Path("record");
};

// The stop is raised at the first yield, during verification: Run throws QuitException without
// starting an agent, so there is nothing to kill and nothing is deleted.
TEST_F(LauncherStopTest, AStopWhileAVersionIsVerifiedStartsNoAgentAndDeletesNothing) {
    AddRecordingVersion("1.0.0");
    AddRecordingVersion("2.0.0");
    // Raised from inside the verifier, while it digests an agent binary.
    const QuorvTest::ScopedYieldNowHook raiseStop([this] { stop->Set(); });

    LogCapture log;
    EXPECT_THROW(MakeLauncher().Run(), QuitException);
    EXPECT_FALSE(AnyAgentStarted()) << "started: " << QuorvTest::ReadWholeFile(record);
    EXPECT_THAT(Entries(launcherDir), UnorderedElementsAre("1.0.0", "2.0.0"));
    EXPECT_EQ(log.Count("Quit event is raised, killing agent process"), 0u);
}

// The same early stop on a bare scan makes the scan return rather than throw, holding the one
// version whose check was under way.
TEST_F(LauncherStopTest, AStopEndsTheScanOnceTheVersionBeingVerifiedIsDone) {
    for (const std::string name : {"1.0.0", "2.0.0", "3.0.0"}) {
        AddRecordingVersion(name);
    }
    const QuorvTest::ScopedYieldNowHook raiseStop([this] { stop->Set(); });

    LogCapture log;
    const std::vector<AgentBinaryDirectory> found = MakeLauncher().getAvailableVersions();
    // The first version's check went to its end; no other was verified.
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(log.Count("Found agent binary directory: "), 1u);
}

// 3.0.0 is the version to run; the test expects 2.0.0 to be the first deletion of the cycle and
// the stop to arrive before 1.0.0's deletion begins.
TEST_F(LauncherStopTest, AStopWhileAVersionIsDeletedEndsThatDeletionAndDeletesNoOtherAndStartsNoAgent) {
    AddRecordingVersion("1.0.0");
    const std::string deletedFirst = AddRecordingVersion("2.0.0");
    AddRecordingVersion("3.0.0");
    // Two sub-directories, each listed (and so yielded for) as it is entered: whichever
    // comes second is listed after the first has gone, i.e. once the deletion has begun.
    for (const std::string name : {"a", "b"}) {
        fs::create_directory(deletedFirst + "/" + name);
        for (const std::string file : {"x", "y", "z"}) {
            QuorvTest::WriteFileBytes(deletedFirst + "/" + name + "/" + file, {});
        }
    }
    QuorvTest::RecordingHost host;
    // The host's yield hook raises the stop as soon as either sub-directory of 2.0.0 is gone,
    // which happens only after its deletion has started.
    host.SetYieldHook([&] {
        if (!fs::exists(deletedFirst + "/a") || !fs::exists(deletedFirst + "/b")) {
            stop->Set();
        }
    });

    const Launcher launcher(&host, stop, temp.WPath("launcher"));
    EXPECT_THROW(launcher.Run(), QuitException);
    ASSERT_TRUE(stop->IsRaised()) << "the deletion of 2.0.0 never began";
    EXPECT_FALSE(AnyAgentStarted()) << "started: " << QuorvTest::ReadWholeFile(record);
    // The deletion under way went to its end; the next one was not begun.
    ASSERT_THAT(Entries(launcherDir), UnorderedElementsAre("1.0.0", "3.0.0"));
    // 1.0.0 still holds its agent files and not just its name, so its deletion was never begun.
    EXPECT_THAT(Entries(launcherDir + "/1.0.0"),
                UnorderedElementsAre("velmor", "velmor.signature", ".ready"));
}

}  // namespace
