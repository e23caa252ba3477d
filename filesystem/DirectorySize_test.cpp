// The directory size members of QuorvFramework::FileInfo, on real trees.

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Event.h"
#include "filesystem/FileInfo.h"
#include "testsupport/ChildRun.h"
#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SmallStack.h"
#include "testsupport/TempDir.h"
#include "testsupport/Trees.h"
#include "testsupport/WorkingDirectory.h"

namespace {

using QuorvFramework::FileInfo;
using QuorvTest::FailureTextIs;
using QuorvTest::RecordingHost;
using QuorvTest::TempDir;
using QuorvTest::ThrownText;
using QuorvTest::Widen;
using ::testing::UnorderedElementsAre;

using Exclude = std::function<bool(const FileInfo&)>;

// Each call gives a new event that is not raised, so a stop raised in one walk cannot carry into
// another; tests that need a raised stop call Set on their own event.
std::shared_ptr<Event> NewEvent() { return std::make_shared<Event>(false); }

// Rejects no file, so every regular file the walk hands over adds its size to the total.
const Exclude kCountAll = [](const FileInfo&) { return false; };

// root/a (10 bytes), root/b (20), root/sub/c (5), root/sub/deeper/d (7):
// 30 at depth 1, 35 at depth 2, 42 from depth 3.
class SizeTree {
public:
    // Each directory is made before the file written into it, so the tree holds 10+20 bytes at the
    // root, 5 in sub and 7 in sub/deeper.
    SizeTree() {
        dir.WriteFile("a", std::string(10, 'a'));
        dir.WriteFile("b", std::string(20, 'b'));
        MakeDir("sub");
        dir.WriteFile("sub/c", std::string(5, 'c'));
        MakeDir("sub/deeper");
        dir.WriteFile("sub/deeper/d", std::string(7, 'd'));
    }

    // Throws rather than asserting, so a failed mkdir stops the test at setup instead of leaving a
    // tree with a level missing and every expected total wrong.
    void MakeDir(const std::string& name) const {
        if (mkdir(dir.Path(name).c_str(), 0700) != 0) {
            throw std::runtime_error("mkdir " + name);
        }
    }
    // With no name this gives the tree's root, which tests use as the walk root and in place of
    // "%R" in blacklist patterns.
    std::string Path(const std::string& name = "") const { return dir.Path(name); }
    std::wstring WPath(const std::string& name = "") const { return dir.WPath(name); }

    TempDir dir;
};

// Copies each wide character into one char, which keeps the ASCII names these trees use and
// nothing beyond them.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// ---- GetRecursiveSize ---------------------------------------------------------------

struct RecursiveCase {
    const char* name;
    unsigned int maxDepth;
    // Only the first "%R" in a pattern is replaced; for example "%R/sub" becomes the tree path
    // followed by "/sub".
    std::vector<std::string> blacklist;  // "%R" stands for the tree's root path
    std::set<std::string> excluded;      // file names that exclude rejects
    uint64_t expected;
};

// Lets gtest print only a row's name when a parameterised case fails.
void PrintTo(const RecursiveCase& row, std::ostream* out) { *out << row.name; }

class RecursiveSizeTest : public ::testing::TestWithParam<RecursiveCase> {};

TEST_P(RecursiveSizeTest, SumsTheRegularFilesTheWalkCounts) {
    const SizeTree tree;
    RecordingHost host;
    std::vector<std::wstring> blacklist;
    for (std::string pattern : GetParam().blacklist) {
        // For example "%R/sub/" becomes the tree path plus "/sub/", which still differs from the
        // walked directory path "<root>/sub" in its trailing '/'.
        if (const size_t at = pattern.find("%R"); at != std::string::npos) {
            pattern.replace(at, 2, tree.Path());
        }
        blacklist.push_back(Widen(pattern));
    }
    std::vector<std::string> asked;
    // Besides giving the row's answer, this checks that only regular files reach exclude and
    // records each name, so duplicates can be found afterwards.
    const Exclude exclude = [&](const FileInfo& info) {
        EXPECT_TRUE(info.IsFile()) << Narrow(info.FilePath());
        asked.push_back(Narrow(info.FileName()));
        return GetParam().excluded.count(Narrow(info.FileName())) != 0;
    };

    const FileInfo root(tree.WPath());
    EXPECT_EQ(root.GetRecursiveSize(&host, GetParam().maxDepth, NewEvent(), blacklist, exclude),
              GetParam().expected);
    // Each regular file the walk reaches is offered to exclude exactly once.
    const std::set<std::string> unique(asked.begin(), asked.end());
    // A name offered twice would leave the set smaller than the list, so equal sizes mean no file
    // was offered more than once.
    EXPECT_EQ(unique.size(), asked.size());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, RecursiveSizeTest,
    ::testing::Values(RecursiveCase{"DepthOneListsTheRootOnly", 1, {}, {}, 30},
                      RecursiveCase{"DepthZeroActsAsOne", 0, {}, {}, 30},
                      RecursiveCase{"DepthTwoEntersTheSubDirectory", 2, {}, {}, 35},
                      RecursiveCase{"DepthThreeReachesTheBottom", 3, {}, {}, 42},
                      RecursiveCase{"FullPathBlacklisted", 9, {"%R/sub"}, {}, 30},
                      RecursiveCase{"StarPatternBlacklisted", 9, {"*SUB"}, {}, 30},
                      RecursiveCase{"StarBlacklistsEveryDirectory", 9, {"*"}, {}, 30},
                      RecursiveCase{"DeeperLevelBlacklisted", 9, {"nothing", "*/deeper"}, {}, 35},
                      RecursiveCase{"PatternMustMatchTheWholePath", 9, {"%R/sub/", "%R/su"}, {}, 42},
                      RecursiveCase{"FilesAreNotTestedAgainstTheBlacklist", 9, {"*/a", "*/c"}, {}, 42},
                      RecursiveCase{"ExcludedFilesLeftOut", 9, {}, {"b", "d"}, 15},
                      RecursiveCase{"EveryFileExcluded", 9, {}, {"a", "b", "c", "d"}, 0}),
    [](const ::testing::TestParamInfo<RecursiveCase>& info) { return std::string(info.param.name); });

// A null host is passed here; with an empty blacklist the filter never uses a host at all.
TEST(RecursiveSizeTest, OffersEveryRegularFileToExcludeButNoDirectory) {
    const SizeTree tree;
    std::vector<std::string> asked;
    const Exclude record = [&](const FileInfo& info) {
        asked.push_back(Narrow(info.FileName()));
        return false;
    };
    // The total is 10+20+5+7=42, and sub and deeper never appear in the list, so exclude sees
    // files only.
    EXPECT_EQ(FileInfo(tree.WPath()).GetRecursiveSize(nullptr, 9, NewEvent(), {}, record), 42u);
    EXPECT_THAT(asked, UnorderedElementsAre("a", "b", "c", "d"));
}

TEST(RecursiveSizeTest, EntryThatIsNoDirectoryGivesItsOwnSizeWithoutAWalk) {
    const SizeTree tree;
    // The link sits inside the tree; the non-directory branch treats it as a link and does not
    // follow it to sub.
    ASSERT_EQ(symlink(tree.Path("sub").c_str(), tree.Path("alias").c_str()), 0);
    RecordingHost host;
    // Together with the blacklist "*", this proves that neither exclude nor the blacklist is
    // consulted when the entry is not a directory.
    const Exclude mustNotRun = [](const FileInfo& info) {
        ADD_FAILURE() << "exclude called for " << Narrow(info.FilePath());
        return true;
    };
    const std::vector<std::wstring> everything{L"*"};

    // For a regular file the answer is its own GetSize, 20, and no walk runs.
    EXPECT_EQ(FileInfo(tree.WPath("b")).GetRecursiveSize(&host, 9, NewEvent(), everything, mustNotRun), 20u);
    // A link to a directory is the link itself: the length of its target text.
    EXPECT_EQ(FileInfo(tree.WPath("alias")).GetRecursiveSize(&host, 9, NewEvent(), everything, mustNotRun),
              tree.Path("sub").size());
    // No yield and no log line show that neither DirList nor IsBlacklisted ran at all.
    EXPECT_EQ(host.YieldCount(), 0);
    EXPECT_TRUE(host.Texts().empty());
}

// ---- Entries that are not regular files ---------------------------------------------

TEST(DirectorySizeTest, LinksAndSpecialEntriesInsideTheTreeAreNeverCounted) {
    const SizeTree tree;
    const TempDir outside;
    outside.WriteFile("big", std::string(1000, 'x'));
    ASSERT_EQ(mkdir(outside.Path("dir").c_str(), 0700), 0);
    outside.WriteFile("dir/big", std::string(2000, 'y'));
    // Links to a file and to a directory outside the tree, a relative link, a dangling link and a
    // FIFO are each added, and the total stays 42 because none of them counts.
    ASSERT_EQ(symlink(outside.Path("big").c_str(), tree.Path("linkToFile").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path("dir").c_str(), tree.Path("sub/linkToDir").c_str()), 0);
    ASSERT_EQ(symlink("b", tree.Path("relativeLink").c_str()), 0);
    ASSERT_EQ(symlink("missing", tree.Path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.Path("fifo").c_str(), 0600), 0);

    const FileInfo root(tree.WPath());
    EXPECT_EQ(root.GetRecursiveSize(nullptr, 9, NewEvent(), {}, kCountAll), 42u);
    // The containing directory of "a" is the tree root, so this walk covers the same entries and
    // reaches the same 42.
    EXPECT_EQ(FileInfo(tree.WPath("a")).GetContainingDirSize(nullptr, 9, NewEvent(), false), 42u);
}

TEST(DirectorySizeTest, HardLinkedFileCountsOncePerPath) {
    const SizeTree tree;
    // The second name shares a's 10 bytes, and the walk counts by path, so the total becomes
    // 42+10=52.
    ASSERT_EQ(link(tree.Path("a").c_str(), tree.Path("sub/a2").c_str()), 0);

    EXPECT_EQ(FileInfo(tree.WPath()).GetRecursiveSize(nullptr, 9, NewEvent(), {}, kCountAll), 52u);
    EXPECT_EQ(FileInfo(tree.WPath("a")).GetContainingDirSize(nullptr, 9, NewEvent(), false), 52u);
}

// The size walk decides on a directory in its filter, through the blacklist test, which
// yields before each pattern: a host that swaps the sub-directory for a link to a
// directory outside the tree at that yield swaps it after the walk handed it over and
// before the walk enters it. The walk yields once before each read of a listing ("."
// and ".." included), so that yield is the one right after the read that gave "sub".
TEST(RecursiveSizeTest, DirectorySwappedForALinkAfterItWasHandedOverIsNeverCounted) {
    const TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("outside").c_str(), 0700), 0);
    dir.WriteFile("outside/secret", std::string(1000, 's'));
    ASSERT_EQ(mkdir(dir.Path("root").c_str(), 0700), 0);
    dir.WriteFile("root/kept", std::string(5, 'k'));
    ASSERT_EQ(mkdir(dir.Path("root/sub").c_str(), 0700), 0);
    dir.WriteFile("root/sub/own", std::string(3, 'o'));
    // Counts readdir calls up to and including the one that returned "sub", in this listing's
    // order; the hook relies on the walk reading the same directory in the same order.
    long readsToSub = 0;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(dir.Path("root").c_str()), &closedir);
        ASSERT_TRUE(listing);
        for (const dirent* entry = nullptr; (entry = readdir(listing.get())) != nullptr;) {
            ++readsToSub;
            if (std::string(entry->d_name) == "sub") {
                break;
            }
        }
    }
    RecordingHost host;
    bool swapped = false;
    host.SetYieldHook([&] {
        // The blacklist has one pattern, so IsBlacklisted yields exactly once when sub is handed
        // over; that yield comes after the reads counted above, at number readsToSub+1.
        if (host.YieldCount() == readsToSub + 1) {
            // Sub is moved away and a link to "outside" takes its name, so the walk now finds a
            // link where it expects a directory.
            EXPECT_EQ(rename(dir.Path("root/sub").c_str(), dir.Path("moved").c_str()), 0);
            EXPECT_EQ(symlink(dir.Path("outside").c_str(), dir.Path("root/sub").c_str()), 0);
            swapped = true;
        }
    });
    const uint64_t total =
        FileInfo(dir.WPath("root")).GetRecursiveSize(&host, 9, NewEvent(), {L"no match"}, kCountAll);
    EXPECT_TRUE(swapped);
    // Only "kept" counts: neither the 1000 bytes reached through the link nor the 3 bytes moved
    // away with sub are added.
    EXPECT_EQ(total, 5u);
    // The walk's refusal to enter the swapped entry shows up as exactly one logged exception from
    // IterateDirectory.
    EXPECT_EQ(host.Count("Exception caught in DirList::IterateDirectory()"), 1u);
}

// The walk keeps its way down as data: a chain of 1,500 directories is sized whole on a
// thread whose stack is 256 KiB (a service's threads have 2 MiB), in a child, where an
// overflow shows as the child's end.
TEST(RecursiveSizeTest, AChainOfAnyDepthIsSizedOnASmallStack) {
    const TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("root").c_str(), 0700), 0);
    // Builds 1,500 nested directories named "d", each holding an empty "f", so the file written
    // next at the bottom gives the only non-zero size.
    QuorvTest::MakeBranchingTree(dir.Path("root"), 1500, 0);  // empty files "f" along a chain "d"
    std::string bottom = "root";
    // Builds the relative path "root" followed by 1,500 "/d" segments, which leads to the deepest
    // directory.
    for (int level = 0; level < 1500; ++level) {
        bottom += "/d";
    }
    dir.WriteFile(bottom + "/bottom", std::string(1234, 'b'));
    // Runs the whole walk on a 256 KiB stack with no depth limit (UINT_MAX) and returns the total
    // as text, since the result has to come back from the child.
    const auto size = [&] {
        uint64_t total = 0;
        const FileInfo root(dir.WPath("root"));
        QuorvTest::RunOnStackOf(
            256 * 1024, [&] { total = root.GetRecursiveSize(nullptr, UINT_MAX, NewEvent(), {}, kCountAll); });
        return std::to_string(total);
    };
    // The expected text is 1234, the bottom file's size, because every "f" along the chain is
    // empty.
    EXPECT_EQ(QuorvTest::RunInChild([] { return true; }, size), "1234");
}

// ---- Failures inside the walk and log lines ----------------------------------------

TEST(RecursiveSizeTest, FileWhoseExcludeThrowsIsLeftOutAndLogged) {
    const SizeTree tree;
    RecordingHost host;
    // Only b throws, so its 20 bytes are lost and the total becomes 42-20=22.
    const Exclude failOnB = [](const FileInfo& info) {
        if (info.FileName() == L"b") {
            throw std::runtime_error("boom");
        }
        return false;
    };

    EXPECT_EQ(FileInfo(tree.WPath()).GetRecursiveSize(&host, 9, NewEvent(), {}, failOnB), 22u);
    const std::string warning =
        "Failed iterating over entry b in " + tree.Path() + ", skipping... (Error: boom)";
    // The failure is logged once, naming the entry, the directory and the exception text, at
    // Warning level from IterateDirectory.
    ASSERT_EQ(host.Count(warning), 1u);
    for (const RecordingHost::Line& line : host.Lines()) {
        if (line.text == warning) {
            EXPECT_EQ(line.level, Logger::Warning);
            EXPECT_EQ(line.function, "IterateDirectory");
        }
    }
}

TEST(RecursiveSizeTest, EmptyExcludeCountsNothingAndLogsEveryFile) {
    const SizeTree tree;
    RecordingHost host;

    // Calling an empty std::function throws std::bad_function_call, so each of the four files
    // fails in the same way: nothing is counted and four failure lines are logged.
    EXPECT_EQ(FileInfo(tree.WPath()).GetRecursiveSize(&host, 9, NewEvent(), {}, Exclude()), 0u);
    EXPECT_EQ(host.Count("Failed iterating over entry "), 4u);
}

TEST(DirectorySizeTest, WalksLogTheirStartThroughTheGivenHost) {
    const SizeTree tree;
    struct Row {
        const char* name;
        std::function<void(RecordingHost&)> call;
        std::vector<std::string> texts;
    };
    // GetRecursiveSize always passes true for verbose, so it logs the start; GetContainingDirSize
    // logs only when asked to, and its root carries the '/' it appends.
    const Row rows[] = {
        {"recursive walk is verbose",
         [&](RecordingHost& host) {
             FileInfo(tree.WPath()).GetRecursiveSize(&host, 9, NewEvent(), {}, kCountAll);
         },
         {"Starting dirlist on path " + tree.Path()}},
        {"containing walk, verbose",
         [&](RecordingHost& host) {
             FileInfo(tree.WPath("a")).GetContainingDirSize(&host, 9, NewEvent(), true);
         },
         {"Starting dirlist on path " + tree.Path() + "/"}},
        {"containing walk, quiet",
         [&](RecordingHost& host) {
             FileInfo(tree.WPath("a")).GetContainingDirSize(&host, 9, NewEvent(), false);
         },
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingHost host;
        row.call(host);
        EXPECT_EQ(host.Texts(), row.texts);
        // Every line these walks log comes from Run at Debug level, so none of them is a warning.
        for (const RecordingHost::Line& line : host.Lines()) {
            EXPECT_EQ(line.level, Logger::Debug);
            EXPECT_EQ(line.function, "Run");
        }
    }
}

// ---- GetContainingDirSize -----------------------------------------------------------

TEST(ContainingDirSizeTest, SumsTheDirectoryThatHoldsTheEntry) {
    const SizeTree tree;
    struct Row {
        const char* entry;
        unsigned int maxDepth;
        uint64_t expected;
    } rows[] = {
        {"a", 1, 30},   {"a", 2, 35},    {"a", 3, 42},     {"b", 2, 35},
        {"sub", 2, 35}, {"sub/c", 1, 5}, {"sub/c", 2, 12}, {"sub/deeper", 2, 12},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.entry) + " at depth " + std::to_string(row.maxDepth));
        EXPECT_EQ(
            FileInfo(tree.WPath(row.entry)).GetContainingDirSize(nullptr, row.maxDepth, NewEvent(), false),
            row.expected);
    }
}

TEST(ContainingDirSizeTest, BareRelativeNameLiesInTheWorkingDirectory) {
    const SizeTree tree;
    QuorvTest::WorkingDirectoryScope restore;
    // With the working directory set to sub, a bare name resolves there.
    ASSERT_EQ(chdir(tree.Path("sub").c_str()), 0);

    RecordingHost host;
    // A name with no '/' gives the root "./", which is sub here: 5+7=12, and the logged start path
    // confirms "./".
    EXPECT_EQ(FileInfo(L"c").GetContainingDirSize(&host, 9, NewEvent(), true), 12u);
    EXPECT_EQ(host.Texts(), std::vector<std::string>{"Starting dirlist on path ./"});
    // At depth 1 only sub's own file c counts, giving 5.
    EXPECT_EQ(FileInfo(L"", L"deeper").GetContainingDirSize(nullptr, 1, NewEvent(), false), 5u);
}

TEST(ContainingDirSizeTest, EntryDirectlyUnderTheRootSumsTheRootDirectory) {
    uint64_t expected = 0;
    // The expected total is worked out independently: is_regular_file follows links, so links are
    // dropped separately to match a walk that counts no link.
    for (const auto& entry : std::filesystem::directory_iterator("/")) {
        if (entry.is_regular_file() && !entry.is_symlink()) {
            expected += entry.file_size();
        }
    }
    RecordingHost host;
    // "/tmp" has only a leading '/', so its empty dirName selects the root "/" and depth 1 sums
    // only the root's own files.
    EXPECT_EQ(FileInfo(L"/tmp").GetContainingDirSize(&host, 1, NewEvent(), true), expected);
    EXPECT_EQ(host.Texts(), std::vector<std::string>{"Starting dirlist on path /"});
}

// ---- Missing roots and stop events -------------------------------------------------

TEST(DirectorySizeTest, RootThatIsNoLongerADirectoryThrowsTheWalksFailure) {
    const SizeTree tree;
    // The FileInfo is built while the directory still exists, and the directory is then removed,
    // so the entry claims to be a directory that is gone.
    const FileInfo gone(tree.WPath("sub/deeper"));
    ASSERT_EQ(unlink(tree.Path("sub/deeper/d").c_str()), 0);
    ASSERT_EQ(rmdir(tree.Path("sub/deeper").c_str()), 0);

    EXPECT_THAT(ThrownText([&] { gone.GetRecursiveSize(nullptr, 9, NewEvent(), {}, kCountAll); }),
                FailureTextIs("Run", "Root Directory doesn't exist for dirlist: " + tree.Path("sub/deeper")));

    // The mode marks a regular file whose parent does not exist; the message shows the root as
    // that parent with '/' appended.
    const FileInfo inMissingDir(tree.WPath("missing"), L"x", 0100600, 1, 0, 0, 0);
    EXPECT_THAT(
        ThrownText([&] { inMissingDir.GetContainingDirSize(nullptr, 9, NewEvent(), false); }),
        FailureTextIs("Run", "Root Directory doesn't exist for dirlist: " + tree.Path("missing") + "/"));
    // Here the parent path names a regular file, and the walk rejects it with the same message it
    // gives for a missing directory.
    const FileInfo inFile(tree.WPath("a"), L"x", 0100600, 1, 0, 0, 0);
    EXPECT_THAT(ThrownText([&] { inFile.GetContainingDirSize(nullptr, 9, NewEvent(), true); }),
                FailureTextIs("Run", "Root Directory doesn't exist for dirlist: " + tree.Path("a") + "/"));
}

TEST(DirectorySizeTest, StopEventRaisedBeforehandCountsNothing) {
    const SizeTree tree;
    const auto stop = NewEvent();
    stop->Set();
    const Exclude mustNotRun = [](const FileInfo&) {
        ADD_FAILURE() << "exclude called after the stop";
        return false;
    };

    // Both walks see the raised stop before handing over any entry, so both return 0 and exclude
    // never runs.
    EXPECT_EQ(FileInfo(tree.WPath()).GetRecursiveSize(nullptr, 9, stop, {}, mustNotRun), 0u);
    EXPECT_EQ(FileInfo(tree.WPath("a")).GetContainingDirSize(nullptr, 9, stop, false), 0u);
}

TEST(DirectorySizeTest, StopEventRaisedDuringTheWalkReturnsTheTotalSoFar) {
    const SizeTree tree;
    const auto stop = NewEvent();
    RecordingHost host;
    // The first read of the root raises the event: that one entry is handled, no other.
    host.SetYieldHook([&stop] { stop->Set(); });
    std::vector<std::string> asked;
    const Exclude record = [&](const FileInfo& info) {
        asked.push_back(Narrow(info.FileName()));
        return false;
    };

    const uint64_t total = FileInfo(tree.WPath()).GetRecursiveSize(&host, 9, stop, {}, record);
    EXPECT_LE(asked.size(), 1u);
    // The total depends on which entry was read first: a (10), b (20), or sub or a non-file (0).
    EXPECT_THAT((std::vector<uint64_t>{0, 10, 20}), ::testing::Contains(total));
}

// ---- IsBlacklisted ------------------------------------------------------------------

TEST(IsBlacklistedTest, TriesPatternsInOrderWithAYieldBeforeEach) {
    struct Row {
        std::vector<std::wstring> blacklist;
        std::wstring path;
        bool expected;
        long yields;
    } rows[] = {
        {{}, L"/any/path", false, 0},           {{L"a", L"*"}, L"a", true, 1},
        {{L"a", L"*"}, L"b", true, 2},          {{L"x", L"y"}, L"z", false, 2},
        {{L"*/CACHE"}, L"/var/cache", true, 1}, {{L"/var/c?che", L"*"}, L"/var/cache", true, 1},
        {{L"/var"}, L"/var/cache", false, 1},   {{L"/var/cache"}, L"/var", false, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.path) + " against " + std::to_string(row.blacklist.size()) + " patterns");
        RecordingHost host;
        EXPECT_EQ(FileInfo::IsBlacklisted(&host, row.blacklist, row.path), row.expected);
        EXPECT_EQ(host.YieldCount(), row.yields);
        // Without a host the default one yields; the answer is the same.
        EXPECT_EQ(FileInfo::IsBlacklisted(nullptr, row.blacklist, row.path), row.expected);
    }
}

TEST(RecursiveSizeTest, NullHostWithABlacklistUsesTheDefaultHost) {
    const SizeTree tree;
    EXPECT_EQ(FileInfo(tree.WPath()).GetRecursiveSize(nullptr, 9, NewEvent(), {L"*/sub"}, kCountAll), 30u);
}

TEST(RecursiveSizeTest, BlacklistTestYieldsThroughTheGivenHost) {
    const SizeTree tree;
    RecordingHost withList;
    RecordingHost withoutList;
    const FileInfo root(tree.WPath());
    // Two directories (sub, deeper) are tested against two patterns each.
    root.GetRecursiveSize(&withList, 9, NewEvent(), {L"x", L"y"}, kCountAll);
    root.GetRecursiveSize(&withoutList, 9, NewEvent(), {}, kCountAll);
    // Subtracting the run without a blacklist cancels the walk's own yields, leaving only those
    // from the blacklist test.
    EXPECT_EQ(withList.YieldCount() - withoutList.YieldCount(), 4);
}

}  // namespace
