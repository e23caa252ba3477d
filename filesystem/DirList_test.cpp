#include "filesystem/DirList.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/FileDescriptor.h"
#include "core/StringUtils.h"
#include "filesystem/Directory.h"
#include "testsupport/ChildRun.h"
#include "testsupport/Descriptors.h"
#include "testsupport/FailureText.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SmallStack.h"
#include "testsupport/TempDir.h"
#include "testsupport/Trees.h"
#include "testsupport/Unprivileged.h"

namespace {

using QuorvFramework::FileInfo;
using QuorvTest::FailureTextIs;
using QuorvTest::RecordingHost;
using QuorvTest::TempDir;
using QuorvTest::ThrownText;
using QuorvTest::Widen;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

std::shared_ptr<Event> NewEvent() { return std::make_shared<Event>(false); }

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

// What a walk handed to its filter, as paths relative to the root ("d/f").
class Visits {
  public:
    explicit Visits(std::wstring root) : root(std::move(root)) {}

    DirList::Filter Recorder(std::function<bool(const FileInfo&)> decide = nullptr) {
        return [this, decide](const FileInfo& info) {
            seen.push_back(Relative(info.FilePath()));
            return decide ? decide(info) : true;
        };
    }

    std::string Relative(const std::wstring& path) const {
        std::wstring rest = path.substr(root.size());
        if (!rest.empty() && rest[0] == L'/') {
            rest.erase(0, 1);
        }
        return std::string(rest.begin(), rest.end());
    }

    std::vector<std::string> seen;

  private:
    std::wstring root;
};

// Directories and regular files of a directory, in the order its stream gives them.
std::vector<std::string> StreamOrder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    while (dirent* entry = readdir(dir)) {
        if ((entry->d_type == DT_DIR || entry->d_type == DT_REG) && strcmp(entry->d_name, ".") != 0 &&
            strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    return names;
}

// root: f1, f2, link-to-dir -> d, link-to-file -> f1, fifo, d/ { g, e/ { h } }
class DirListTree : public ::testing::Test {
  protected:
    void SetUp() override {
        dir.WriteFile("f1", "1");
        dir.WriteFile("f2", "22");
        MakeDir(dir.Path("d"));
        dir.WriteFile("d/g", "333");
        MakeDir(dir.Path("d/e"));
        dir.WriteFile("d/e/h", "4444");
        ASSERT_EQ(symlink(dir.Path("d").c_str(), dir.Path("link-to-dir").c_str()), 0);
        ASSERT_EQ(symlink(dir.Path("f1").c_str(), dir.Path("link-to-file").c_str()), 0);
        ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    }

    std::vector<std::string> Walk(unsigned int maxDepth,
                                  std::function<bool(const FileInfo&)> decide = nullptr) {
        Visits visits(dir.WPath());
        DirList list(&host, dir.WPath(), NewEvent(), true, true);
        list.Run(maxDepth, visits.Recorder(std::move(decide)));
        return visits.seen;
    }

    TempDir dir;
    RecordingHost host;
};

TEST_F(DirListTree, DepthOneListsTheRootsDirectoriesAndFilesOnceInStreamOrder) {
    EXPECT_EQ(Walk(1), StreamOrder(dir.Path()));
    EXPECT_EQ(Walk(0), StreamOrder(dir.Path())) << "depth 0 behaves like 1";
}

TEST_F(DirListTree, DeeperWalksAreDepthFirstPreOrderAndStopAtTheLimit) {
    const std::vector<std::string> two = Walk(2);
    EXPECT_THAT(two, UnorderedElementsAre("f1", "f2", "d", "d/g", "d/e"));
    // A directory's contents come right after it, before its next sibling.
    std::vector<std::string> expected;
    for (const std::string& name : StreamOrder(dir.Path())) {
        expected.push_back(name);
        if (name == "d") {
            for (const std::string& inner : StreamOrder(dir.Path("d"))) {
                expected.push_back("d/" + inner);
            }
        }
    }
    EXPECT_EQ(two, expected);
    EXPECT_THAT(Walk(3), UnorderedElementsAre("f1", "f2", "d", "d/g", "d/e", "d/e/h"));
}

TEST_F(DirListTree, RejectedDirectoryIsNotEntered) {
    EXPECT_THAT(Walk(3, [](const FileInfo& info) { return info.FileName() != L"d"; }),
                UnorderedElementsAre("f1", "f2", "d"));
}

TEST_F(DirListTree, FilterGetsTypedDescriptionsAndNeverALink) {
    std::map<std::string, std::pair<bool, uint64_t>> described;  // is directory, size
    Visits visits(dir.WPath());
    DirList list(&host, dir.WPath(), NewEvent(), true, true);
    list.Run(3, [&](const FileInfo& info) {
        EXPECT_FALSE(info.IsLink());
        EXPECT_NE(info.IsDir(), info.IsFile());
        described[visits.Relative(info.FilePath())] = {info.IsDir(), info.GetSize()};
        return true;
    });
    EXPECT_EQ(described.count("link-to-dir"), 0u);
    EXPECT_EQ(described.count("link-to-file"), 0u);
    EXPECT_EQ(described.count("fifo"), 0u);
    EXPECT_EQ(described["d/e/h"], std::make_pair(false, uint64_t{4}));
    EXPECT_TRUE(described["d/e"].first);
    EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + dir.Path()))
        << "skipped links and FIFOs leave no log line";
}

TEST(DirListPaths, EntryPathsJoinTheRootAsGivenAndSplitAtTheLastSlash) {
    TempDir dir;
    dir.WriteFile("f", "");
    const std::string root = dir.Path();
    struct Case {
        std::string root;
        std::string filePath;
        std::string dirName;
    };
    const Case cases[] = {
        {root, root + "/f", root},
        {root + "/", root + "/f", root},
        {root + "//", root + "//f", root + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        std::vector<FileInfo> seen;
        DirList(nullptr, Widen(c.root), NewEvent(), true, true).Run(1, [&](const FileInfo& info) {
            seen.push_back(info);
            return true;
        });
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].FilePath(), Widen(c.filePath));
        EXPECT_EQ(seen[0].DirName(), Widen(c.dirName));
        EXPECT_EQ(seen[0].FileName(), L"f");
        EXPECT_TRUE(seen[0].IsFile());
    }
}

TEST_F(DirListTree, EmptyFilterVisitsEverythingDownToTheLimit) {
    // With no filter the walk is seen through the host: one yield per read of a stream,
    // that is its entries, "." and "..", and the read that finds the end.
    struct Case {
        unsigned int maxDepth;
        long reads;
    };
    for (const Case& c : {Case{1, 6 + 3}, Case{2, 6 + 3 + 2 + 3}, Case{3, 6 + 3 + 2 + 3 + 1 + 3}}) {
        RecordingHost counting;
        DirList list(&counting, dir.WPath(), NewEvent(), true, true);
        list.Run(c.maxDepth, nullptr);
        EXPECT_EQ(counting.YieldCount(), c.reads) << "maxDepth " << c.maxDepth;
    }
}

TEST_F(DirListTree, RootThatIsALinkToADirectoryIsWalked) {
    Visits visits(dir.WPath("link-to-dir"));
    DirList list(&host, dir.WPath("link-to-dir"), NewEvent(), true, true);
    list.Run(2, visits.Recorder());
    EXPECT_THAT(visits.seen, UnorderedElementsAre("g", "e", "e/h"));
}

TEST_F(DirListTree, VerboseWalkAnnouncesItsRootAtDebug) {
    Walk(1);
    ASSERT_EQ(host.Lines().size(), 1u);
    const RecordingHost::Line line = host.Lines()[0];
    EXPECT_EQ(line.level, Logger::Debug);
    EXPECT_EQ(line.function, "Run");
    EXPECT_EQ(line.text, "Starting dirlist on path " + dir.Path());
}

TEST(DirListRoot, MissingRootOrOneThatIsNoDirectory) {
    TempDir dir;
    dir.WriteFile("file", "x");
    ASSERT_EQ(symlink(dir.Path("missing").c_str(), dir.Path("dangling").c_str()), 0);
    for (const std::string name : {"missing", "file", "dangling"}) {
        SCOPED_TRACE(name);
        const std::string root = dir.Path(name);
        bool called = false;
        const auto filter = [&](const FileInfo&) { return called = true; };

        RecordingHost host;
        EXPECT_THAT(ThrownText([&] { DirList(&host, Widen(root), NewEvent(), true, true).Run(1, filter); }),
                    FailureTextIs("Run", "Root Directory doesn't exist for dirlist: " + root));
        EXPECT_THAT(host.Texts(), IsEmpty());

        DirList(&host, Widen(root), NewEvent(), false, true).Run(1, filter);
        ASSERT_EQ(host.Lines().size(), 1u);
        EXPECT_EQ(host.Lines()[0].level, Logger::Debug);
        EXPECT_EQ(host.Lines()[0].function, "Run");
        EXPECT_EQ(host.Lines()[0].text, "Root Directory doesn't exist for dirlist: " + root);

        RecordingHost quiet;
        DirList(&quiet, Widen(root), NewEvent(), false, false).Run(1, filter);
        EXPECT_THAT(quiet.Texts(), IsEmpty());
        EXPECT_EQ(quiet.YieldCount(), 0);
        EXPECT_FALSE(called);
    }
}

TEST(DirListRoot, NullHostStandsForTheEmptyHost) {
    TempDir dir;
    dir.WriteFile("f", "");
    int seen = 0;
    DirList list(nullptr, dir.WPath(), NewEvent(), true, true);
    list.Run(1, [&](const FileInfo&) { return ++seen > 0; });
    EXPECT_EQ(seen, 1);
}

TEST(DirListEntries, NameThatIsNotUtf8IsSkippedWithAWarning) {
    TempDir dir;
    const std::string bad = "bad\xff\xfe";
    dir.WriteFile(bad, "");
    dir.WriteFile("good", "");
    RecordingHost host;
    Visits visits(dir.WPath());
    DirList(&host, dir.WPath(), NewEvent(), true, true).Run(1, visits.Recorder());
    EXPECT_THAT(visits.seen, ElementsAre("good"));

    std::vector<RecordingHost::Line> warnings;
    for (const RecordingHost::Line& line : host.Lines()) {
        if (line.level == Logger::Warning) {
            warnings.push_back(line);
        }
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].function, "IterateDirectory");
    EXPECT_THAT(warnings[0].text, ::testing::StartsWith("Failed iterating over entry " + bad + " in " +
                                                        dir.Path() + ", skipping... (Error: "));

    RecordingHost quiet;
    DirList(&quiet, dir.WPath(), NewEvent(), true, false).Run(1, nullptr);
    EXPECT_THAT(quiet.Texts(), IsEmpty()) << "without verbose the walk writes nothing";
}

TEST(DirListEntries, EntryThatVanishesBeforeItIsDescribedIsSkippedQuietly) {
    TempDir dir;
    for (const char* name : {"a", "b", "c", "d"}) {
        dir.WriteFile(name, "");
    }
    RecordingHost host;
    std::vector<std::wstring> seen;
    DirList(&host, dir.WPath(), NewEvent(), true, true).Run(1, [&](const FileInfo& info) {
        // The stream has read every name already; remove the others under it.
        for (const char* name : {"a", "b", "c", "d"}) {
            if (Widen(name) != info.FileName()) {
                unlink(dir.Path(name).c_str());
            }
        }
        seen.push_back(info.FileName());
        return true;
    });
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(host.Lines().size(), 1u) << "only the Debug line of the start";
}

TEST(DirListEntries, FilterFailureCostsOnlyItsEntry) {
    TempDir dir;
    dir.WriteFile("a", "");
    dir.WriteFile("boom", "");
    dir.WriteFile("c", "");
    RecordingHost host;
    std::vector<std::wstring> seen;
    DirList(&host, dir.WPath(), NewEvent(), true, true).Run(1, [&](const FileInfo& info) {
        seen.push_back(info.FileName());
        if (info.FileName() == L"boom") {
            throw std::runtime_error("filter failed");
        }
        return true;
    });
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(host.Count("Failed iterating over entry boom in " + dir.Path() +
                         ", skipping... (Error: filter failed)"),
              1u);
}

TEST(DirListEntries, NonStandardExceptionEndsOnlyThatDirectory) {
    TempDir dir;
    MakeDir(dir.Path("sub"));
    dir.WriteFile("sub/x", "");
    dir.WriteFile("sub/y", "");
    dir.WriteFile("top1", "");
    dir.WriteFile("top2", "");
    RecordingHost host;
    Visits visits(dir.WPath());
    int insideSub = 0;
    DirList(&host, dir.WPath(), NewEvent(), true, true).Run(2, visits.Recorder([&](const FileInfo& info) {
        if (info.DirName() == dir.WPath("sub") && ++insideSub == 1) {
            throw 42;
        }
        return true;
    }));
    EXPECT_EQ(insideSub, 1) << "the rest of sub is not listed";
    EXPECT_THAT(visits.seen, ::testing::IsSupersetOf({"top1", "top2", "sub"}));
    EXPECT_EQ(visits.seen.size(), 4u);
    EXPECT_EQ(host.Count("Exception caught in DirList::IterateDirectory()"), 1u);
}

TEST(DirListEntries, SubDirectoryThatCannotBeOpenedIsLoggedAndItsSiblingsListed) {
    TempDir dir;
    for (const char* name : {"s1", "s2", "s3"}) {
        MakeDir(dir.Path(name));
        dir.WriteFile(std::string(name) + "/inner", "");
    }
    RecordingHost host;
    Visits visits(dir.WPath());
    // Each sub-directory is removed by the filter that accepts it, so opening it fails.
    DirList(&host, dir.WPath(), NewEvent(), true, true).Run(2, visits.Recorder([&](const FileInfo& info) {
        if (info.IsDir()) {
            const std::string path(visits.Relative(info.FilePath()));
            unlink(dir.Path(path + "/inner").c_str());
            rmdir(dir.Path(path).c_str());
        }
        return true;
    }));
    EXPECT_THAT(visits.seen, UnorderedElementsAre("s1", "s2", "s3"));
    EXPECT_EQ(host.Count("Exception caught in DirList::IterateDirectory()"), 3u);
}

TEST(DirListEntries, UnreadableDirectoriesWithoutPrivilege) {
    TempDir dir;
    MakeDir(dir.Path("locked"));
    dir.WriteFile("locked/secret", "");
    MakeDir(dir.Path("open"));
    dir.WriteFile("open/visible", "");
    ASSERT_EQ(chmod(dir.Path("locked").c_str(), 0), 0);

    const int status = QuorvTest::RunWithoutFileCapabilities([&] {
        RecordingHost host;
        Visits visits(dir.WPath());
        DirList(&host, dir.WPath(), NewEvent(), true, true).Run(2, visits.Recorder());
        std::sort(visits.seen.begin(), visits.seen.end());
        if (visits.seen != std::vector<std::string>{"locked", "open", "open/visible"}) {
            return 1;
        }
        if (host.Count("Exception caught in DirList::IterateDirectory()") != 1) {
            return 2;
        }
        // An unreadable root: the same Warning, and Run returns without a filter call.
        RecordingHost rootHost;
        bool called = false;
        DirList(&rootHost, dir.WPath("locked"), NewEvent(), true, true).Run(1, [&](const FileInfo&) {
            return called = true;
        });
        if (called || rootHost.Count("Exception caught in DirList::IterateDirectory()") != 1) {
            return 3;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(DirListStop, RaisedBeforeTheWalkListsNothing) {
    TempDir dir;
    dir.WriteFile("f", "");
    auto stop = NewEvent();
    stop->Set();
    RecordingHost host;
    bool called = false;
    DirList(&host, dir.WPath(), stop, true, true).Run(3, [&](const FileInfo&) { return called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(host.YieldCount(), 0);
}

TEST(DirListStop, RaisedInsideTheFilterEndsEveryLevelBeforeTheNextEntry) {
    TempDir dir;
    MakeDir(dir.Path("a"));
    MakeDir(dir.Path("a/b"));
    for (const char* name : {"a/b/x", "a/b/y", "a/1", "a/2", "t1", "t2"}) {
        dir.WriteFile(name, "");
    }
    // Whatever the stream order, b is reached, and the stop comes at its first entry.
    auto stop = NewEvent();
    Visits visits(dir.WPath());
    DirList(nullptr, dir.WPath(), stop, true, true).Run(3, visits.Recorder([&](const FileInfo& info) {
        if (info.DirName() == dir.WPath("a/b")) {
            stop->Set();
        }
        return true;
    }));
    ASSERT_FALSE(visits.seen.empty());
    EXPECT_EQ(visits.seen.back().rfind("a/b/", 0), 0u) << "nothing is listed after the stop, at any level";
    EXPECT_EQ(std::count_if(visits.seen.begin(), visits.seen.end(),
                            [](const std::string& path) { return path.rfind("a/b/", 0) == 0; }),
              1);
}

// The filter accepts a sub-directory and swaps it for a link to a directory outside the
// tree before the walk enters it (as a racing process would, but every time): the walk
// opens the sub-directory relative to its parent, never through a link, so it does not
// enter; that sub-directory is logged as one that cannot be opened, and the rest is listed.
TEST(DirListEntries, DirectorySwappedForALinkAfterTheFilterIsNotEntered) {
    TempDir dir;
    MakeDir(dir.Path("outside"));
    dir.WriteFile("outside/secret", "");
    MakeDir(dir.Path("root"));
    MakeDir(dir.Path("root/a"));
    MakeDir(dir.Path("root/a/sub"));
    dir.WriteFile("root/a/sub/own", "");
    dir.WriteFile("root/a/file", "");
    for (const std::string& target : {dir.Path("outside"), std::string("../../outside")}) {
        SCOPED_TRACE(target);
        RecordingHost host;
        Visits visits(dir.WPath("root"));
        DirList(&host, dir.WPath("root"), NewEvent(), true, true)
            .Run(5, visits.Recorder([&](const FileInfo& info) {
                if (info.FileName() == L"sub") {
                    EXPECT_EQ(rename(dir.Path("root/a/sub").c_str(), dir.Path("moved").c_str()), 0);
                    EXPECT_EQ(symlink(target.c_str(), dir.Path("root/a/sub").c_str()), 0);
                }
                return true;
            }));
        EXPECT_THAT(visits.seen, UnorderedElementsAre("a", "a/sub", "a/file"));
        EXPECT_EQ(host.Count("Exception caught in DirList::IterateDirectory()"), 1u);
        ASSERT_EQ(unlink(dir.Path("root/a/sub").c_str()), 0);
        ASSERT_EQ(rename(dir.Path("moved").c_str(), dir.Path("root/a/sub").c_str()), 0);
    }
}

// A listing through an open directory needs a descriptor it can read. One that holds
// none and a path-only one (O_PATH opens without read permission, and reads nothing)
// both fail as a directory that cannot be opened does, instead of listing nothing as if
// the directory were empty.
TEST(DirListAt, APathOnlyDescriptorFailsAsADirectoryThatCannotBeOpened) {
    TempDir dir;
    MakeDir(dir.Path("root"));
    dir.WriteFile("root/file", "");
    MakeDir(dir.Path("root/sub"));
    const struct {
        const char* what;
        int flags;  // -1: no descriptor at all
    } cases[] = {
        {"no descriptor", -1},
        {"a path-only descriptor", O_PATH | O_DIRECTORY | O_CLOEXEC},
    };
    for (const auto& c : cases) {
        // Without throwOnError a failed read is retried and then taken for the end.
        for (const bool throwOnError : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (throwOnError ? ", throwOnError" : ""));
            FileDescriptor directory(c.flags < 0 ? -1 : open(dir.Path("root").c_str(), c.flags));
            ASSERT_EQ(static_cast<bool>(directory), c.flags >= 0);
            RecordingHost host;
            bool called = false;
            DirList(&host, dir.WPath("root"), NewEvent(), throwOnError, true)
                .Run(std::move(directory), [&](const FileInfo&, int, const char*) { return called = true; });
            EXPECT_FALSE(called);
            EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + dir.Path("root"),
                                                  "Exception caught in DirList::IterateDirectory()"));
        }
    }
}

TEST(DirListAt, ListsOneLevelThroughTheOpenDirectoryAndNeverALink) {
    TempDir dir;
    MakeDir(dir.Path("root"));
    MakeDir(dir.Path("root/sub"));
    dir.WriteFile("root/sub/below", "");
    dir.WriteFile("root/file", "abc");
    ASSERT_EQ(symlink(dir.Path("root/sub").c_str(), dir.Path("root/link").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.Path("root/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(dir.Path("root").c_str(), dir.Path("link-to-root").c_str()), 0);

    RecordingHost host;
    std::map<std::string, std::string> seen;  // name: path, as the handler saw them
    DirList(&host, dir.WPath("root"), NewEvent(), true, true)
        .Run(AT_FDCWD, dir.Path("root"), [&](const FileInfo& info, int directoryFd, const char* name) {
            struct stat status {};
            EXPECT_EQ(fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW), 0) << name;
            EXPECT_EQ(S_ISDIR(status.st_mode), info.IsDir());
            seen[name] = std::string(info.FilePath().begin(), info.FilePath().end());
            return true;
        });
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"sub", dir.Path("root/sub")},
                                                        {"file", dir.Path("root/file")}}));
    EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + dir.Path("root")));

    // A root that is a link is not followed: it counts as missing.
    bool called = false;
    const auto handler = [&](const FileInfo&, int, const char*) { return called = true; };
    EXPECT_THAT(
        ThrownText([&] {
            DirList(&host, dir.WPath("link-to-root"), NewEvent(), true, true)
                .Run(AT_FDCWD, dir.Path("link-to-root"), handler);
        }),
        FailureTextIs("Run", "Root Directory doesn't exist for dirlist: " + dir.Path("link-to-root")));
    DirList(&host, dir.WPath("link-to-root"), NewEvent(), false, true)
        .Run(AT_FDCWD, dir.Path("link-to-root"), handler);
    EXPECT_EQ(host.Count("Root Directory doesn't exist for dirlist: " + dir.Path("link-to-root")), 1u);
    EXPECT_FALSE(called);
}

// Removes the entry `name` of the open directory `parentFd` with everything below it,
// through descriptors only, so that no path length limits it.
void RemoveThroughDescriptors(int parentFd, const std::string& name) {
    const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        std::vector<std::string> names;
        const std::unique_ptr<DIR, int (*)(DIR*)> stream(fdopendir(fd), &closedir);
        if (stream == nullptr) {
            close(fd);
            return;
        }
        while (const dirent* entry = readdir(stream.get())) {
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
                names.emplace_back(entry->d_name);
            }
        }
        for (const std::string& inner : names) {
            RemoveThroughDescriptors(fd, inner);
        }
        unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        return;
    }
    unlinkat(parentFd, name.c_str(), 0);
}

// A chain of directories below a temporary directory, made through descriptors, whose
// bottom has a path of 3900 bytes: an entry there whose name is 195 bytes or longer has a
// full path of PATH_MAX (4096) bytes or more, which no path call accepts.
class DirListLongPaths : public ::testing::Test {
  protected:
    static constexpr size_t BottomLength = 3900;

    void SetUp() override {
        ASSERT_EQ(PATH_MAX, 4096);
        bottom = dir.Path();
        bottomFd = open(bottom.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(bottomFd, 0);
        while (bottom.size() < BottomLength) {
            const size_t rest = BottomLength - bottom.size();
            const std::string name(rest > 256 ? 100 : rest - 1, 'c');
            ASSERT_EQ(mkdirat(bottomFd, name.c_str(), 0700), 0);
            chain.push_back(bottom + "/" + name);
            const int next = openat(bottomFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            close(bottomFd);
            bottomFd = next;
            ASSERT_GE(bottomFd, 0);
            bottom = chain.back();
        }
        ASSERT_EQ(bottom.size(), BottomLength);
        // Bytes count, not characters: 4096 bytes, fewer than 4000 characters.
        multibyte = "x";
        for (int i = 0; i < 97; ++i) {
            multibyte += "\xc3\xa9";
        }
        ASSERT_EQ(bottom.size() + 1 + multibyte.size(), 4096u);
        for (const std::string& name : {std::string("short"), Fill(4095, 'a'), Fill(4096, 'b'), multibyte}) {
            MakeFile(bottomFd, name);
        }
        for (const std::string& name : {Fill(4095, 'd'), Fill(4096, 'e')}) {
            ASSERT_EQ(mkdirat(bottomFd, name.c_str(), 0700), 0);
            const int inner = openat(bottomFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(inner, 0);
            MakeFile(inner, "inner");
            close(inner);
        }
    }

    void TearDown() override {
        if (bottomFd >= 0) {
            close(bottomFd);
        }
        if (!chain.empty()) {
            RemoveThroughDescriptors(AT_FDCWD, chain.front());
        }
    }

    // A name that makes an entry of the bottom `fullLength` bytes long, path included.
    std::string Fill(size_t fullLength, char letter) const {
        return std::string(fullLength - bottom.size() - 1, letter);
    }

    // A short form of a path for messages: "chain" for the chain's directories, else the
    // first letter of its part below the bottom (the whole of "short") and its length.
    std::string Label(const std::string& path) const {
        if (path.size() <= BottomLength || path.compare(0, BottomLength + 1, bottom + "/") != 0) {
            return "chain";
        }
        const std::string below = path.substr(BottomLength + 1);
        return (below == "short" ? below : below.substr(0, 1)) + " " + std::to_string(path.size());
    }

    static void MakeFile(int directoryFd, const std::string& name) {
        const int fd = openat(directoryFd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << name.size();
        close(fd);
    }

    TempDir dir;
    std::string bottom;
    std::vector<std::string> chain;  // the chain's directories, top first
    int bottomFd = -1;
    std::string multibyte;  // a name of 195 bytes in 98 characters
};

TEST_F(DirListLongPaths, EntryWhosePathIsTooLongForPathCallsIsSkippedQuietly) {
    RecordingHost host;
    std::vector<std::string> seen;
    std::vector<std::string> notDescribable;
    DirList(&host, dir.WPath(), NewEvent(), true, true).Run(100, [&](const FileInfo& info) {
        const std::string path = Misc::StringUtils::Utf16ToUtf8(info.FilePath());
        seen.push_back(Label(path));
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            notDescribable.push_back(Label(path));
        }
        return true;
    });
    const auto chainEnd =
        std::partition(seen.begin(), seen.end(), [](const std::string& label) { return label == "chain"; });
    EXPECT_EQ(chainEnd - seen.begin(), static_cast<long>(chain.size()));
    // The directory of 4095 bytes is entered, but its entry is too long.
    EXPECT_THAT(std::vector<std::string>(chainEnd, seen.end()),
                UnorderedElementsAre("short 3906", "a 4095", "d 4095"));
    EXPECT_THAT(notDescribable, IsEmpty()) << "every FileInfo handed over names its entry by path";
    EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + dir.Path()));
}

TEST_F(DirListLongPaths, WalkThroughTheOpenDirectoryStillHandsOverEntriesWhosePathIsTooLong) {
    // The handler reaches each entry through the descriptor of its directory, whatever
    // the length of its full path; so the deletion built on it removes such files too.
    RecordingHost host;
    std::vector<std::string> seen;
    DirList(&host, Widen(bottom), NewEvent(), true, true)
        .Run(AT_FDCWD, bottom, [&](const FileInfo& info, int directoryFd, const char* name) {
            seen.emplace_back(name);
            if (info.IsFile()) {
                EXPECT_EQ(unlinkat(directoryFd, name, 0), 0) << strlen(name);
            }
            return true;
        });
    EXPECT_THAT(seen, UnorderedElementsAre("short", Fill(4095, 'a'), Fill(4096, 'b'), multibyte,
                                           Fill(4095, 'd'), Fill(4096, 'e')));
    for (const std::string& name : seen) {
        struct stat status {};
        const bool present = fstatat(bottomFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
        EXPECT_EQ(present, name == Fill(4095, 'd') || name == Fill(4096, 'e')) << name.size();
    }
    EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + bottom));
}

TEST_F(DirListLongPaths, DeletionRemovesFilesWhosePathIsTooLongThroughItsDescriptors) {
    // The directory whose own path is too long stays where a deletion by path leaves it;
    // without it the whole bottom goes.
    RemoveThroughDescriptors(bottomFd, Fill(4096, 'e'));
    EXPECT_TRUE(Directory::TryDelete(nullptr, Widen(bottom), NewEvent(), true, true));
    struct stat status {};
    const int result = lstat(bottom.c_str(), &status);
    const int error = errno;
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, ENOENT);
}

// ---- Depth -------------------------------------------------------------------------

// What a walk with an empty filter hands over below `path` (relative to it, as "d/f"),
// found by the test's own recursion: directories and regular files in stream order, each
// directory's contents right after it.
void ReferenceWalk(const std::string& path, const std::string& relative, std::vector<std::string>& seen) {
    for (const std::string& name : StreamOrder(path)) {
        const std::string child = relative.empty() ? name : relative + "/" + name;
        seen.push_back(child);
        struct stat status {};
        if (lstat((path + "/" + name).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
            ReferenceWalk(path + "/" + name, child, seen);
        }
    }
}

// A walk deeper than the directories it keeps open gives up the upper ones and reopens
// them by name on the way back up, where their listings go on from where they were: the
// order stays that of a walk that kept them all open, however few descriptors are left.
// And where a few more are left than the walk needs at a time, it still goes all the way.
TEST(DirListDepth, DeepTreesAreWalkedWholeInOrderWithFewDescriptors) {
    TempDir dir;
    MakeDir(dir.Path("root"));
    QuorvTest::MakeBranchingTree(dir.Path("root"), 150, 2);
    std::vector<std::string> expected;
    ReferenceWalk(dir.Path("root"), "", expected);
    ASSERT_EQ(expected.size(), 150u * 8);  // f, s0, s0/a, s0/b, s1, s1/a, s1/b and d at each level
    for (const int spare : {-1, 8, 3}) {
        SCOPED_TRACE(spare < 0 ? std::string("the usual limit")
                               : std::to_string(spare) + " spare descriptors");
        RecordingHost host;
        Visits visits(dir.WPath("root"));
        {
            std::optional<QuorvTest::ScopedDescriptorLimit> limit;
            if (spare >= 0) {
                limit.emplace(QuorvTest::NthFreeDescriptor(spare),
                              QuorvTest::ScopedDescriptorLimit::Change::SetTo);
            }
            DirList(&host, dir.WPath("root"), NewEvent(), true, true).Run(UINT_MAX, visits.Recorder());
        }
        EXPECT_TRUE(visits.seen == expected) << visits.seen.size() << " of " << expected.size() << " entries";
        EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + dir.Path("root")));
    }
}

// A directory given up on the way down is opened again by its name on the way back up,
// and only as the very directory it was. Moved away meanwhile, or exchanged for a decoy
// from outside the tree with the same names below it and more, it and what lies below it
// end there, with one Warning, nothing of the decoy is listed, and the walk goes on above
// it, where every entry is still handed over.
TEST(DirListDepth, ADirectoryGoneFromItsNameWhileClosedEndsThereAndTheWalkGoesOnAbove) {
    for (const bool exchange : {false, true}) {
        SCOPED_TRACE(exchange ? "exchanged for a decoy" : "moved away");
        TempDir dir;
        MakeDir(dir.Path("root"));
        QuorvTest::MakeBranchingTree(dir.Path("root"), 60, 0);  // "f" and "d" at each level
        MakeDir(dir.Path("decoy"));
        QuorvTest::MakeBranchingTree(dir.Path("decoy"), 60, 0);
        // More files at every level of both, so that wherever "d" falls in a listing's
        // order, entries follow it there.
        for (const auto& [top, name] : {std::pair{"root", "more"}, std::pair{"decoy", "secret"}}) {
            std::string level = top;
            for (int depth = 0; depth < 60; ++depth, level += "/d") {
                for (int file = 0; file < 20; ++file) {
                    dir.WriteFile(level + "/" + name + std::to_string(file), "");
                }
            }
        }
        const std::string fifth = dir.Path("root/d/d/d/d/d");
        RecordingHost host;
        Visits visits(dir.WPath("root"));
        bool changed = false;
        DirList(&host, dir.WPath("root"), NewEvent(), true, true)
            .Run(UINT_MAX, visits.Recorder([&](const FileInfo& info) {
                // 50 levels down, far below the directories the walk keeps open.
                const std::string relative = visits.Relative(info.FilePath());
                if (!changed && std::count(relative.begin(), relative.end(), '/') == 50) {
                    const std::string other = dir.Path(exchange ? "decoy" : "moved");
                    changed = renameat2(AT_FDCWD, fifth.c_str(), AT_FDCWD, other.c_str(),
                                        exchange ? RENAME_EXCHANGE : 0) == 0;
                }
                return true;
            }));
        ASSERT_TRUE(changed);
        for (const std::string& seen : visits.seen) {
            EXPECT_EQ(seen.find("secret"), std::string::npos) << seen;
        }
        for (const char* above : {"f", "d/f", "d/d/f", "d/d/d/f", "d/d/d/d/f"}) {
            EXPECT_THAT(visits.seen, ::testing::Contains(above));
        }
        EXPECT_EQ(host.Count("Exception caught in DirList::IterateDirectory()"), 1u);
    }
}

// A directory given up on the way down has kept the names it had yet to hand over. What
// was removed from it meanwhile (files, and a sub-directory with what it held) is
// skipped without a log line when the walk comes back to it, and nothing is handed over
// after it went; everything else is handed over once.
TEST(DirListDepth, EntriesRemovedFromAGivenUpDirectoryAreSkippedQuietly) {
    for (const int spare : {-1, 3}) {
        SCOPED_TRACE(spare < 0 ? std::string("the usual limit")
                               : std::to_string(spare) + " spare descriptors");
        TempDir dir;
        MakeDir(dir.Path("root"));
        QuorvTest::MakeBranchingTree(dir.Path("root"), 60, 0);  // "f" and "d" at each level
        // What the filter removes, relative to the root.
        std::vector<std::string> removed;
        std::string level;
        for (int depth = 0; depth < 10; ++depth, level += level.empty() ? "d" : "/d") {
            const std::string prefix = level.empty() ? "" : level + "/";
            for (int file = 0; file < 20; ++file) {
                dir.WriteFile("root/" + prefix + "more" + std::to_string(file), "");
                if (file % 2 == 1) {
                    removed.push_back(prefix + "more" + std::to_string(file));
                }
            }
            MakeDir(dir.Path("root/" + prefix + "gone"));
            dir.WriteFile("root/" + prefix + "gone/inner", "");
            removed.push_back(prefix + "gone/inner");
            removed.push_back(prefix + "gone");
        }
        std::vector<std::string> expected;
        ReferenceWalk(dir.Path("root"), "", expected);
        RecordingHost host;
        Visits visits(dir.WPath("root"));
        size_t seenBefore = 0;  // entries handed over before the removal
        {
            std::optional<QuorvTest::ScopedDescriptorLimit> limit;
            if (spare >= 0) {
                limit.emplace(QuorvTest::NthFreeDescriptor(spare),
                              QuorvTest::ScopedDescriptorLimit::Change::SetTo);
            }
            DirList(&host, dir.WPath("root"), NewEvent(), true, true)
                .Run(UINT_MAX, visits.Recorder([&](const FileInfo& info) {
                    // 50 levels down, far below the directories the walk keeps open.
                    const std::string relative = visits.Relative(info.FilePath());
                    if (seenBefore == 0 && std::count(relative.begin(), relative.end(), '/') == 50) {
                        seenBefore = visits.seen.size();
                        for (const std::string& gone : removed) {
                            EXPECT_EQ(remove(dir.Path("root/" + gone).c_str()), 0) << gone;
                        }
                    }
                    return true;
                }));
        }
        ASSERT_GT(seenBefore, 0u);
        for (size_t index = seenBefore; index < visits.seen.size(); ++index) {
            EXPECT_THAT(removed, ::testing::Not(::testing::Contains(visits.seen[index])));
        }
        std::vector<std::string> stayed;
        for (const std::string& entry : expected) {
            if (std::find(removed.begin(), removed.end(), entry) == removed.end()) {
                stayed.push_back(entry);
            }
        }
        std::vector<std::string> stayedSeen;
        std::copy_if(visits.seen.begin(), visits.seen.end(), std::back_inserter(stayedSeen),
                     [&](const std::string& entry) {
                         return std::find(removed.begin(), removed.end(), entry) == removed.end();
                     });
        EXPECT_TRUE(stayedSeen == stayed) << stayedSeen.size() << " of " << stayed.size() << " entries";
        EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + dir.Path("root")));
    }
}

// The way down is kept as data: a chain of 1,500 directories is walked whole on a thread
// whose stack is 256 KiB (a service's threads have 2 MiB), in a child, where an overflow
// shows as the child's end.
TEST(DirListDepth, AChainOfAnyDepthIsWalkedOnASmallStack) {
    TempDir dir;
    MakeDir(dir.Path("root"));
    QuorvTest::MakeBranchingTree(dir.Path("root"), 1500, 0);
    const auto walk = [&] {
        size_t seen = 0;
        const DirList::Filter count = [&seen](const FileInfo&) { return ++seen > 0; };
        QuorvTest::RunOnStackOf(256 * 1024, [&] {
            DirList(nullptr, dir.WPath("root"), NewEvent(), true, true).Run(UINT_MAX, count);
        });
        return std::to_string(seen);
    };
    EXPECT_EQ(QuorvTest::RunInChild([] { return true; }, walk), std::to_string(1500 * 2));
}

// ---- Overlays ----------------------------------------------------------------------

// Writes a file of 10 bytes at `path`.
void WriteTenBytes(const std::string& path) {
    const FileDescriptor file(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(file) << path;
    ASSERT_EQ(write(file.Get(), "0123456789", 10), 10) << path;
}

// Makes the directory `root` holding "big": 300 files "file000".. of 10 bytes, and 20
// chains "chain00".. of `levels` nested directories ("d" below the first), each level
// with a file "f" of 10 bytes.
void MakeFilesAndChains(const std::string& root, int levels) {
    MakeDir(root);
    MakeDir(root + "/big");
    for (int file = 0; file < 300; ++file) {
        char name[16];
        snprintf(name, sizeof name, "file%03d", file);
        WriteTenBytes(root + "/big/" + name);
    }
    for (int chain = 0; chain < 20; ++chain) {
        char name[16];
        snprintf(name, sizeof name, "chain%02d", chain);
        std::string level = root + "/big/" + name;
        for (int depth = 0; depth < levels; ++depth, level += "/d") {
            MakeDir(level);
            WriteTenBytes(level + "/f");
        }
    }
}

// On an overlay, a directory that lies in the lower layer alone is listed as the lower
// file system lists it; once anything in it is copied up (here one file's times are
// touched) it is merged, and a new listing of it is the overlay's own. A walk that gave
// that directory up before (deeper than the directories it keeps open, or short of
// descriptors) goes on through what it kept of its listing: every entry, all of which
// stay in place, is handed over once and every byte is counted, whether the lower layer
// lies on a tmpfs or on disk. The touch comes when the walk reaches the deepest file of
// the eleventh chain, far from the given-up directory's end.
TEST(DirListOverlay, ADirectoryCopiedUpWhileGivenUpIsStillListedWhole) {
    using QuorvTest::OverlayMount;
    const struct {
        const char* what;
        OverlayMount::Layers layers;
    } places[] = {
        {"lower layer on a tmpfs", OverlayMount::Layers::LowerOnTmpfs},
        {"lower layer on an ext4", OverlayMount::Layers::TwoFileSystems},
        {"lower layer on the disk under /tmp", OverlayMount::Layers::OneFileSystem},
    };
    const struct {
        const char* what;
        int levels;
        int spare;  // descriptors; -1: the usual limit
    } trees[] = {
        {"chains of 40", 40, -1},
        {"chains of 5, 6 spare descriptors", 5, 6},
    };
    enum class Measure { Entries, Size };
    for (const auto& place : places) {
        for (const auto& tree : trees) {
            for (const Measure measure : {Measure::Entries, Measure::Size}) {
                SCOPED_TRACE(std::string(place.what) + ", " + tree.what +
                             (measure == Measure::Entries ? ", entries" : ", size"));
                OverlayMount overlay(place.layers);
                MakeFilesAndChains(overlay.LowerPath("root"), tree.levels);
                std::vector<std::string> expected;
                ReferenceWalk(overlay.LowerPath("root"), "", expected);
                std::sort(expected.begin(), expected.end());
                ASSERT_EQ(expected.size(), 1u + 300 + 20 * 2 * tree.levels);
                if (!overlay.Mount()) {
                    GTEST_SKIP() << overlay.Failure();
                }
                const std::string root = overlay.MergedPath("root");
                Visits visits(Widen(root));
                int deepest = 0;
                bool touched = false;
                const auto reached = [&](const FileInfo& info) {
                    const std::string relative = visits.Relative(info.FilePath());
                    if (info.IsFile() &&
                        std::count(relative.begin(), relative.end(), '/') == tree.levels + 1 &&
                        ++deepest == 11) {
                        touched = utimensat(AT_FDCWD, overlay.MergedPath("root/big/file000").c_str(), nullptr,
                                            0) == 0;
                    }
                };
                RecordingHost host;
                uint64_t size = 0;
                {
                    std::optional<QuorvTest::ScopedDescriptorLimit> limit;
                    if (tree.spare >= 0) {
                        limit.emplace(QuorvTest::NthFreeDescriptor(tree.spare),
                                      QuorvTest::ScopedDescriptorLimit::Change::SetTo);
                    }
                    if (measure == Measure::Entries) {
                        DirList(&host, Widen(root), NewEvent(), true, true)
                            .Run(UINT_MAX, visits.Recorder([&](const FileInfo& info) {
                                reached(info);
                                return true;
                            }));
                    } else {
                        size =
                            FileInfo(Widen(root))
                                .GetRecursiveSize(&host, UINT_MAX, NewEvent(), {}, [&](const FileInfo& info) {
                                    reached(info);
                                    return false;
                                });
                    }
                }
                ASSERT_TRUE(touched);
                struct stat status {};
                EXPECT_EQ(lstat(overlay.UpperPath("root/big/file000").c_str(), &status), 0) << "copied up";
                if (measure == Measure::Entries) {
                    std::sort(visits.seen.begin(), visits.seen.end());
                    EXPECT_TRUE(visits.seen == expected)
                        << visits.seen.size() << " of " << expected.size() << " entries";
                } else {
                    EXPECT_EQ(size, 10u * (300 + 20 * tree.levels));
                }
                EXPECT_THAT(host.Texts(), ElementsAre("Starting dirlist on path " + root));
            }
        }
    }
}

TEST(DirListPathMatch, WildcardTable) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* text;
        bool match;
    };
    const Case cases[] = {
        {L"", L"", true},          {L"", L"a", false},         {L"*", L"", true},
        {L"*", L"abc", true},      {L"a*b", L"axxb", true},    {L"a*b", L"a", true},
        {L"a*b", L"ac", false},    {L"*.LOG", L"x.log", true}, {L"a?", L"ab", true},
        {L"a?", L"a", false},      {L"abc", L"ab", false},     {L"a b", L"a", false},
        {L"[", L"{", true},        {L"ab", L"abc", false},     {L"*b*d", L"abcd", true},
        {L"*b*d", L"abce", false}, {L"a**", L"a", true},       {L"*x", L"abx", true},
        {L"?", L"", false},        {L"A?C", L"abc", true},     {L"/var/*/x", L"/VAR/log/x", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DirList::IsPathMatch(c.pattern, c.text), c.match)
            << "pattern '" << std::string(c.pattern, c.pattern + wcslen(c.pattern)) << "' text '"
            << std::string(c.text, c.text + wcslen(c.text)) << "'";
    }
}

TEST(DirListPathMatch, SearchAllPostfixAppendsSlashStar) {
    EXPECT_EQ(SearchAllPostfix(L"/var/log"), L"/var/log/*");
    EXPECT_EQ(SearchAllPostfix(L""), L"/*");
}

}  // namespace
