#include "filesystem/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/FileDescriptor.h"
#include "core/FileHandleBuffer.h"
#include "filesystem/DirectoryIdentity.h"
#include "testsupport/CacheDrops.h"
#include "testsupport/ChildRun.h"
#include "testsupport/Descriptors.h"
#include "testsupport/FailureText.h"
#include "testsupport/LoopMount.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SmallStack.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"
#include "testsupport/Trees.h"
#include "testsupport/Umask.h"
#include "testsupport/Unprivileged.h"
#include "testsupport/WorkingDirectory.h"

namespace {

using QuorvTest::FailureTextIs;
using QuorvTest::ReadWholeFile;
using QuorvTest::RecordingHost;
using QuorvTest::TempDir;
using QuorvTest::ThrownText;
using QuorvTest::Widen;

std::shared_ptr<Event> NewEvent() { return std::make_shared<Event>(false); }

// Whether the absolute `path` names an entry (a final link is not followed). A path of
// PATH_MAX bytes or more, which no path call takes, is followed one part at a time.
bool Present(const std::string& path) {
    struct stat status {};
    if (path.size() < PATH_MAX) {
        return lstat(path.c_str(), &status) == 0;
    }
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 1;
    for (size_t slash; fd >= 0 && (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
        const int next = openat(fd, path.substr(start, slash - start).c_str(),
                                O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(fd);
        fd = next;
    }
    const bool present =
        fd >= 0 && fstatat(fd, path.substr(start).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return present;
}

mode_t ModeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

// What `levels` nested directories called `name` add to a path: "/d/d/...".
std::string Chain(int levels, const std::string& name = "d") {
    std::string chain;
    for (int level = 0; level < levels; ++level) {
        chain += "/" + name;
    }
    return chain;
}

// Builds `levels` nested directories called `name` in the directory `root` (through
// descriptors, so the depth is not limited by the length of a path) with a file "bottom"
// in the deepest, and gives that directory back open.
FileDescriptor BuildDeepTree(const std::string& root, int levels, const char* name = "d") {
    FileDescriptor fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; fd && level < levels; ++level) {
        if (mkdirat(fd.Get(), name, 0700) != 0) {
            ADD_FAILURE() << "mkdirat at level " << level;
            return {};
        }
        fd = FileDescriptor(openat(fd.Get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    EXPECT_TRUE(fd) << root;
    if (fd) {
        close(openat(fd.Get(), "bottom", O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    return fd;
}

// Removes `root` with a chain of nested `name` directories of any depth below it, from
// the top down: each time the second level moves up beside the first, which is then
// shallow enough for remove_all. Cleans up what a deletion under test left behind.
void RemoveDeepTree(const std::string& root, const std::string& name = "d") {
    std::error_code ignored;
    const std::string first = root + "/" + name;
    const std::string lifted = root + "/.lifted";
    while (Present(first)) {
        const bool deeper = rename((first + "/" + name).c_str(), lifted.c_str()) == 0;
        std::filesystem::remove_all(first, ignored);
        if (!deeper || rename(lifted.c_str(), first.c_str()) != 0) {
            break;
        }
    }
    std::filesystem::remove_all(root, ignored);
}

// The three ways to delete a tree; they share the walk, not its start.
enum class Deletion { Delete, TryDelete, TryDeleteOpened };
constexpr Deletion AllDeletions[] = {Deletion::Delete, Deletion::TryDelete, Deletion::TryDeleteOpened};

const char* NameOf(Deletion deletion) {
    switch (deletion) {
        case Deletion::Delete:
            return "Delete";
        case Deletion::TryDelete:
            return "TryDelete";
        case Deletion::TryDeleteOpened:
            return "TryDeleteOpened";
    }
    return "?";
}

// Deletes the directory at the absolute `path` as `deletion` does: whether it says the
// directory was removed.
bool DeleteAs(Deletion deletion, const std::string& path,
              const std::shared_ptr<Event>& stopEvent = NewEvent()) {
    switch (deletion) {
        case Deletion::Delete:
            try {
                Directory::Delete(nullptr, Widen(path));
                return true;
            } catch (const std::runtime_error&) {
                return false;
            }
        case Deletion::TryDelete:
            return Directory::TryDelete(nullptr, Widen(path), stopEvent, true, true);
        case Deletion::TryDeleteOpened: {
            const size_t slash = path.rfind('/');
            const FileDescriptor parent(
                open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            const FileDescriptor tree(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return parent && tree &&
                   Directory::TryDeleteOpened(nullptr, parent.Get(), path.substr(slash + 1), tree.Get(),
                                              Widen(path), stopEvent, true);
        }
    }
    return false;
}

// The names of the entries of `path` in the order a listing hands them over.
std::vector<std::string> ListingOrder(const std::string& path) {
    std::vector<std::string> names;
    DIR* stream = opendir(path.c_str());
    while (stream != nullptr) {
        const dirent* entry = readdir(stream);
        if (entry == nullptr) {
            closedir(stream);
            break;
        }
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    return names;
}

// Every entry below `root` with its content ("<dir>" for directories, "-> target" for
// links), so that a tree can be compared byte for byte before and after.
std::map<std::string, std::string> Snapshot(const std::string& root) { return QuorvTest::TreeSnapshot(root); }

// Data outside the trees that are deleted: files, a nested directory, a link of its own.
class OutsideData {
  public:
    // In a fresh folder of the directory `parent`.
    explicit OutsideData(const std::string& parent = "/tmp") : dir(parent) {
        for (int i = 0; i < 5; ++i) {
            dir.WriteFile("data" + std::to_string(i), "precious " + std::to_string(i));
        }
        MakeDir(dir.Path("nested"));
        dir.WriteFile("nested/deep", std::string(100, 'x') + "\n\x01 end");
        before = Snapshot(dir.Path());
    }

    void ExpectIntact() const { EXPECT_EQ(Snapshot(dir.Path()), before); }

    TempDir dir;
    std::map<std::string, std::string> before;
};

class UmaskZero : public ::testing::Test {
  protected:
    TempDir dir;
    QuorvTest::UmaskScope umaskZero{0};
};

TEST(DirectoryExists, TellsDirectoriesFollowingLinks) {
    TempDir dir;
    dir.WriteFile("file", "");
    MakeDir(dir.Path("sub"));
    ASSERT_EQ(symlink(dir.Path("sub").c_str(), dir.Path("link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("file").c_str(), dir.Path("link-to-file").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("missing").c_str(), dir.Path("dangling").c_str()), 0);
    const std::map<std::string, bool> cases = {
        {"", false},
        {dir.Path("file"), false},
        {dir.Path("sub"), true},
        {dir.Path("missing"), false},
        {dir.Path("link-to-dir"), true},
        {dir.Path("link-to-file"), false},
        {dir.Path("dangling"), false},
        {dir.Path("sub/"), true},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Directory::Exists(nullptr, Widen(path)), expected) << "'" << path << "'";
    }
}

TEST_F(UmaskZero, RecursiveCreateMakesMissingParentsPrivateAndTheLastWithItsMode) {
    const std::string last = dir.Path("p1/p2/p3/last");
    Directory::CreateEx(nullptr, Widen(last), true, true, 0751);
    EXPECT_EQ(ModeOf(last), 0751u);
    for (const char* parent : {"p1", "p1/p2", "p1/p2/p3"}) {
        EXPECT_EQ(ModeOf(dir.Path(parent)), 0700u) << parent;
    }

    Directory::Create(nullptr, Widen(dir.Path("plain")), true, false);
    EXPECT_EQ(ModeOf(dir.Path("plain")), 0700u);
}

TEST_F(UmaskZero, RecursiveCreateUnderATrailingSlashAndAnExistingPart) {
    MakeDir(dir.Path("have"));
    Directory::Create(nullptr, Widen(dir.Path("have/x/y/")), true, true);
    EXPECT_TRUE(Directory::Exists(nullptr, Widen(dir.Path("have/x/y"))));
}

TEST(DirectoryCreate, FailuresAndTheAcceptedExistingEntry) {
    TempDir dir;
    MakeDir(dir.Path("exists"));
    dir.WriteFile("file", "");
    struct Case {
        std::string path;
        bool failIfExists;
        bool recursive;
        std::string failure;  // empty: returns quietly
    };
    const Case cases[] = {
        {dir.Path("a/b/c"), false, false, "mkdir failed, errno=2"},
        {dir.Path("exists"), true, false, "mkdir failed, errno=17"},
        {dir.Path("exists"), true, true, "mkdir failed, errno=17"},
        {dir.Path("exists"), false, false, ""},
        {dir.Path("file"), false, true, ""},
        {dir.Path("file/below"), false, true, "mkdir failed, errno=20"},
        {"", false, true, "mkdir failed, errno=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.failure.empty()) {
            EXPECT_NO_THROW(Directory::Create(nullptr, Widen(c.path), c.failIfExists, c.recursive));
        } else {
            EXPECT_THAT(
                ThrownText([&] { Directory::Create(nullptr, Widen(c.path), c.failIfExists, c.recursive); }),
                FailureTextIs("CreateEx", c.failure));
        }
    }
    EXPECT_FALSE(Present(dir.Path("a"))) << "nothing is made without recursive";
}

TEST(DirectoryDelete, MissingDirectoryIsFalseAndAFailure) {
    TempDir dir;
    dir.WriteFile("file", "keep");
    for (const std::string& path : {dir.Path("missing"), dir.Path("file"), std::string()}) {
        EXPECT_FALSE(Directory::TryDelete(nullptr, Widen(path), NewEvent(), true, true)) << path;
        EXPECT_THAT(ThrownText([&] { Directory::Delete(nullptr, Widen(path)); }),
                    FailureTextIs("Delete", "Failed to delete directory!"));
    }
    EXPECT_EQ(ReadWholeFile(dir.Path("file")), "keep");
}

TEST(DirectoryDelete, RemovesAWholeTree) {
    TempDir dir;
    const std::string root = dir.Path("tree");
    MakeDir(root);
    std::string deep = root;
    for (const char* level : {"a", "b c", "\xc3\xa9t\xc3\xa9", ".hidden", "e"}) {
        deep += "/";
        deep += level;
        MakeDir(deep);
        dir.WriteFile(deep.substr(dir.Path().size() + 1) + "/file", "content");
        dir.WriteFile(deep.substr(dir.Path().size() + 1) + "/.dot", "");
    }
    MakeDir(root + "/empty");
    dir.WriteFile("tree/top", "x");

    EXPECT_TRUE(Directory::TryDelete(nullptr, Widen(root), NewEvent(), true, true));
    EXPECT_FALSE(Present(root));

    MakeDir(root);
    dir.WriteFile("tree/f", "");
    EXPECT_NO_THROW(Directory::Delete(nullptr, Widen(root + "/")));
    EXPECT_FALSE(Present(root)) << "a trailing '/' on a real directory is fine";
}

TEST(DirectoryDelete, RaisedStopEventKeepsAFilledDirectoryButRemovesAnEmptyOne) {
    TempDir dir;
    MakeDir(dir.Path("full"));
    dir.WriteFile("full/f", "");
    MakeDir(dir.Path("full/sub"));
    MakeDir(dir.Path("empty"));
    auto stop = NewEvent();
    stop->Set();
    EXPECT_FALSE(Directory::TryDelete(nullptr, dir.WPath("full"), stop, true, true));
    EXPECT_TRUE(Present(dir.Path("full/f")));
    EXPECT_TRUE(Present(dir.Path("full/sub")));
    EXPECT_TRUE(Directory::TryDelete(nullptr, dir.WPath("empty"), stop, true, true));
    EXPECT_FALSE(Present(dir.Path("empty")));
}

TEST(DirectoryDelete, StopEventEndsOnlyTheTopLevelListing) {
    // sub is raised to a chain of directories below it, too deep for a path to name.
    for (const int levels : {0, 3000}) {
        SCOPED_TRACE(std::to_string(levels) + " levels below sub");
        TempDir dir;
        const std::string root = dir.Path("tree");
        MakeDir(root);
        MakeDir(root + "/sub");
        BuildDeepTree(root + "/sub", levels);
        for (int i = 0; i < 20; ++i) {
            dir.WriteFile("tree/sub/inner" + std::to_string(i), "");
            dir.WriteFile("tree/top" + std::to_string(i), "");
        }
        const std::vector<std::string> order = ListingOrder(root);

        // Raised while the removal of sub runs: sub is still emptied and removed, and
        // the top level stops before its next entry.
        RecordingHost host;
        auto stop = NewEvent();
        host.SetYieldHook([&] {
            if (host.Count("Starting dirlist on path " + root + "/sub") > 0) {
                stop->Set();
            }
        });
        EXPECT_FALSE(Directory::TryDelete(&host, Widen(root), stop, true, true));
        EXPECT_FALSE(Present(root + "/sub"));
        const auto sub = std::find(order.begin(), order.end(), "sub");
        for (auto it = order.begin(); it != order.end(); ++it) {
            EXPECT_EQ(Present(root + "/" + *it), it > sub) << *it;
        }
        RemoveDeepTree(root + "/sub");
    }
}

TEST(DirectoryDelete, EntriesThatAreNotFilesOrDirectoriesStayWithTheDirectoriesAboveThem) {
    OutsideData outside;
    struct Case {
        const char* name;
        std::function<void(int directoryFd, const char* name)> make;
    };
    const Case cases[] = {
        {"link to an outside file",
         [&](int fd, const char* name) {
             ASSERT_EQ(symlinkat(outside.dir.Path("data0").c_str(), fd, name), 0);
         }},
        {"link to an outside directory",
         [&](int fd, const char* name) { ASSERT_EQ(symlinkat(outside.dir.Path().c_str(), fd, name), 0); }},
        {"link to a directory inside",
         [](int fd, const char* name) { ASSERT_EQ(symlinkat("../../sibling", fd, name), 0); }},
        {"dangling link",
         [](int fd, const char* name) { ASSERT_EQ(symlinkat("/nonexistent/x", fd, name), 0); }},
        {"fifo", [](int fd, const char* name) { ASSERT_EQ(mkfifoat(fd, name, 0600), 0); }},
        {"socket",
         [](int fd, const char* name) {
             // Bound through the directory's descriptor: its own path may be too long.
             const std::string path = "/proc/self/fd/" + std::to_string(fd) + "/" + name;
             const int server = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(path.size(), sizeof address.sun_path);
             strcpy(address.sun_path, path.c_str());
             ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(server);
         }},
    };
    // The special entry in b, or at the bottom of a chain below b too deep for a path to name.
    for (const int levels : {0, 3000}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(levels) + " levels below b");
            TempDir dir;
            // tree/{top, sibling/{s}, a/{fa, b/{fb, <chain>/{bottom, special}}}}
            const std::string root = dir.Path("tree");
            MakeDir(root);
            MakeDir(root + "/sibling");
            MakeDir(root + "/a");
            MakeDir(root + "/a/b");
            for (const char* file : {"tree/top", "tree/sibling/s", "tree/a/fa", "tree/a/b/fb"}) {
                dir.WriteFile(file, "removable");
            }
            c.make(BuildDeepTree(root + "/a/b", levels).Get(), "special");
            const std::string bottom = root + "/a/b" + Chain(levels);

            EXPECT_FALSE(Directory::TryDelete(nullptr, Widen(root), NewEvent(), true, true));
            EXPECT_TRUE(Present(bottom + "/special"));
            for (const std::string& kept : {root, root + "/a", root + "/a/b", bottom}) {
                EXPECT_TRUE(Present(kept)) << kept.substr(root.size());
            }
            for (const std::string& gone :
                 {root + "/top", root + "/sibling", root + "/a/fa", root + "/a/b/fb", bottom + "/bottom"}) {
                EXPECT_FALSE(Present(gone)) << gone.substr(root.size());
            }
            EXPECT_THROW(Directory::Delete(nullptr, Widen(root)), std::runtime_error);
            outside.ExpectIntact();
            RemoveDeepTree(root + "/a/b");
        }
    }
}

// Where the records of a listing carry no type (ext2 made without its filetype feature
// gives DT_UNKNOWN for every entry), each entry is looked at before anything is done with
// it: files and directories go, links and FIFOs stay with the directories above them, and
// nothing a link leads to is touched.
TEST(DirectoryDelete, WhereListingsCarryNoTypesEachEntryIsLookedAt) {
    QuorvTest::LoopMount untyped({"mkfs.ext2", "-q", "-O", "^filetype"}, "ext2");
    if (!untyped.Mount()) {
        GTEST_SKIP() << untyped.Failure();
    }
    OutsideData outside;
    for (const Deletion deletion : {Deletion::TryDelete, Deletion::TryDeleteOpened}) {
        SCOPED_TRACE(NameOf(deletion));
        const std::string root = untyped.Path("tree");
        for (const std::string& directory : {root, root + "/sub", root + "/sub/deeper", root + "/keep"}) {
            MakeDir(directory);
        }
        for (const std::string& file : {root + "/file", root + "/sub/file", root + "/sub/deeper/file"}) {
            close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
        ASSERT_EQ(symlink(outside.dir.Path().c_str(), (root + "/keep/to-directory").c_str()), 0);
        ASSERT_EQ(symlink(outside.dir.Path("data0").c_str(), (root + "/keep/to-file").c_str()), 0);
        ASSERT_EQ(mkfifo((root + "/keep/fifo").c_str(), 0600), 0);
        {
            DIR* stream = opendir(root.c_str());
            ASSERT_NE(stream, nullptr);
            for (const dirent* entry; (entry = readdir(stream)) != nullptr;) {
                EXPECT_EQ(entry->d_type, DT_UNKNOWN) << entry->d_name;
            }
            closedir(stream);
        }

        EXPECT_FALSE(DeleteAs(deletion, root));
        const std::map<std::string, std::string> left = {
            {"keep", "<dir>"},
            {"keep/fifo", "<special>"},
            {"keep/to-directory", "-> " + outside.dir.Path()},
            {"keep/to-file", "-> " + outside.dir.Path("data0")},
        };
        EXPECT_EQ(Snapshot(root), left);
        outside.ExpectIntact();
        std::filesystem::remove_all(root);
    }
}

TEST(DirectoryDelete, PathThatIsALinkIsNotFollowed) {
    OutsideData outside;
    TempDir dir;
    ASSERT_EQ(symlink(outside.dir.Path().c_str(), dir.Path("link").c_str()), 0);
    for (const std::string suffix : {"", "/", "//"}) {
        SCOPED_TRACE("suffix '" + suffix + "'");
        const std::wstring path = Widen(dir.Path("link") + suffix);
        RecordingHost host;
        EXPECT_FALSE(Directory::TryDelete(&host, path, NewEvent(), true, true));
        EXPECT_THAT(ThrownText([&] { Directory::Delete(&host, path); }),
                    FailureTextIs("Delete", "Failed to delete directory!"));
        EXPECT_EQ(host.YieldCount(), 0) << "nothing is listed";
        EXPECT_TRUE(Present(dir.Path("link")));
        outside.ExpectIntact();
    }
}

// A path is looked up once, up to the directory its last part lies in (links on the way
// followed); the tree is removed relative to that directory. A relative name lies in the
// working directory; trailing '/' name the directory itself.
TEST(DirectoryDelete, RelativePathsAndTrailingSlashesNameTheDirectoryTheyEndIn) {
    TempDir dir;
    const QuorvTest::WorkingDirectoryScope restore;
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    for (const std::string path : {"tree", "./tree/", "tree//", "sub/../tree"}) {
        SCOPED_TRACE(path);
        MakeDir(dir.Path("tree"));
        MakeDir(dir.Path("sub"));
        BuildDeepTree(dir.Path("tree"), 3);
        EXPECT_TRUE(Directory::TryDelete(nullptr, Widen(path), NewEvent(), true, true));
        EXPECT_FALSE(Present(dir.Path("tree")));
        EXPECT_TRUE(Present(dir.Path("sub")));
        rmdir(dir.Path("sub").c_str());
    }
}

// A path whose last part is "." or "..", or "/" itself, names a directory that has no
// name of its own there to remove it by: what it holds goes, the directory stays, and
// the result is false.
TEST(DirectoryDelete, APathEndingInDotOrDotDotOrTheRootIsEmptiedAndStays) {
    TempDir dir;
    const QuorvTest::WorkingDirectoryScope restore;
    const struct {
        const char* path;
        const char* workIn;  // "": the test's own working directory
    } cases[] = {
        {"tree/.", ""}, {"tree/./", ""}, {"tree/sub/..", ""}, {".", "tree"}, {"..", "tree/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.workIn);
        MakeDir(dir.Path("tree"));
        MakeDir(dir.Path("tree/sub"));
        dir.WriteFile("tree/file", "data");
        dir.WriteFile("tree/sub/file", "data");
        ASSERT_EQ(chdir(dir.Path(c.workIn).c_str()), 0);
        const std::string path = *c.workIn == '\0' ? dir.Path(c.path) : c.path;
        EXPECT_FALSE(Directory::TryDelete(nullptr, Widen(path), NewEvent(), true, true));
        ASSERT_EQ(chdir(dir.Path().c_str()), 0);
        EXPECT_EQ(Snapshot(dir.Path()), (std::map<std::string, std::string>{{"tree", "<dir>"}}));
        rmdir(dir.Path("tree").c_str());
    }
    // "/" of a process whose root is the test's folder.
    dir.WriteFile("file", "data");
    MakeDir(dir.Path("sub"));
    const std::optional<std::string> outcome = QuorvTest::RunInChild(
        [&] { return chroot(dir.Path().c_str()) == 0 && chdir("/") == 0; },
        [] {
            return std::string(Directory::TryDelete(nullptr, L"/", NewEvent(), true, true) ? "" : "not ") +
                   "removed";
        });
    ASSERT_TRUE(outcome.has_value()) << "cannot chroot";
    EXPECT_EQ(*outcome, "not removed");
    EXPECT_TRUE(Snapshot(dir.Path()).empty());
    EXPECT_TRUE(Present(dir.Path()));
}

// Removing a directory writes only to the directory above it: an empty top that cannot
// be read or searched is removed all the same, also with two descriptors to spare.
TEST(DirectoryDelete, AnEmptyTopThatCannotBeReadOrSearchedIsRemoved) {
    for (const mode_t mode : {0000, 0100, 0400}) {
        SCOPED_TRACE(fmt::format("mode {:04o}", mode));
        TempDir dir;
        for (const char* tree : {"usual", "spare"}) {
            MakeDir(dir.Path(tree));
            ASSERT_EQ(chmod(dir.Path(tree).c_str(), mode), 0);
        }
        // One child for both, the usual limit first: a sanitizer's runtime makes a pipe
        // for its first check of an object's type, which a process out of descriptors
        // cannot.
        const int status = QuorvTest::RunWithoutFileCapabilities([&] {
            int failed = Directory::TryDelete(nullptr, dir.WPath("usual"), nullptr, false, false) ? 0 : 1;
            const QuorvTest::ScopedDescriptorLimit limit(QuorvTest::NthFreeDescriptor(2),
                                                         QuorvTest::ScopedDescriptorLimit::Change::SetTo);
            failed |= Directory::TryDelete(nullptr, dir.WPath("spare"), nullptr, false, false) ? 0 : 2;
            return failed;
        });
        EXPECT_EQ(status, 0) << "1: not removed with the usual limit; 2: not removed with two spare descriptors";
        EXPECT_FALSE(Present(dir.Path("usual")));
        EXPECT_FALSE(Present(dir.Path("spare")));
    }
}

TEST(DirectoryDelete, NestedRemovalsLogTheirStartWhateverTheCallerAsked) {
    TempDir dir;
    const std::string root = dir.Path("tree");
    MakeDir(root);
    MakeDir(root + "/sub");
    dir.WriteFile("tree/sub/f", "");

    RecordingHost quiet;
    EXPECT_TRUE(Directory::TryDelete(&quiet, Widen(root), NewEvent(), true, false));
    ASSERT_EQ(quiet.Lines().size(), 1u);
    EXPECT_EQ(quiet.Lines()[0].level, Logger::Debug);
    EXPECT_EQ(quiet.Lines()[0].function, "Run");
    EXPECT_EQ(quiet.Lines()[0].text, "Starting dirlist on path " + root + "/sub");
    EXPECT_GT(quiet.YieldCount(), 0);

    MakeDir(root);
    MakeDir(root + "/sub");
    RecordingHost verbose;
    Directory::Delete(&verbose, Widen(root + "/"));
    EXPECT_THAT(verbose.Texts(), ::testing::ElementsAre("Starting dirlist on path " + root + "/",
                                                        "Starting dirlist on path " + root + "/sub"));
}

TEST(DirectoryDelete, EntryNameThatIsNotUtf8IsSkippedWithAWarning) {
    TempDir dir;
    const std::string root = dir.Path("tree");
    MakeDir(root);
    MakeDir(root + "/sub");
    const std::string bad = "bad\xff";
    dir.WriteFile("tree/sub/" + bad, "");
    dir.WriteFile("tree/sub/good", "");
    RecordingHost host;
    EXPECT_FALSE(Directory::TryDelete(&host, Widen(root), NewEvent(), false, false));
    EXPECT_TRUE(Present(root + "/sub/" + bad));
    EXPECT_FALSE(Present(root + "/sub/good"));
    EXPECT_EQ(host.Count("Failed iterating over entry " + bad + " in " + root + "/sub, skipping... (Error: "),
              1u);
}

TEST(DirectoryDelete, EntriesThatCannotBeRemovedWithoutPrivilege) {
    TempDir dir;
    const std::string root = dir.Path("tree");
    MakeDir(root);
    MakeDir(root + "/readonly");
    dir.WriteFile("tree/readonly/stuck", "");
    MakeDir(root + "/locked");
    dir.WriteFile("tree/locked/hidden", "");
    MakeDir(root + "/fine");
    dir.WriteFile("tree/fine/f", "");
    ASSERT_EQ(chmod((root + "/readonly").c_str(), 0500), 0);
    ASSERT_EQ(chmod((root + "/locked").c_str(), 0300), 0);  // writable, not readable

    const int status = QuorvTest::RunWithoutFileCapabilities([&] {
        RecordingHost host;
        if (Directory::TryDelete(&host, Widen(root), NewEvent(), true, true)) {
            return 1;
        }
        if (host.Count("Exception caught in DirList::IterateDirectory()") != 1) {
            return 2;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(Present(root + "/readonly/stuck"));
    EXPECT_TRUE(Present(root + "/locked/hidden"));
    EXPECT_FALSE(Present(root + "/fine"));
}

// ---- Trees of any depth ----------------------------------------------------------

// The number of one-letter levels below `root` whose deepest directory still has a path
// shorter than PATH_MAX: a tree as deep as a path can name.
int PathMaxLevels(const std::string& root) { return static_cast<int>((PATH_MAX - 1 - root.size()) / 2); }

TEST(DirectoryDelete, TreesOfAnyDepthAreRemovedWholeOnASmallStack) {
    TempDir dir;
    const std::string root = dir.Path("tree");
    struct Case {
        int levels;
        std::vector<Deletion> deletions;
    };
    // The deepest tree goes through one way only: on a disk, a removal of 100,000
    // directories takes seconds, whichever way it starts.
    const Case cases[] = {
        {PathMaxLevels(root), {std::begin(AllDeletions), std::end(AllDeletions)}},
        {10'000, {std::begin(AllDeletions), std::end(AllDeletions)}},
        {100'000, {Deletion::Delete}},
    };
    for (const Case& c : cases) {
        for (const Deletion deletion : c.deletions) {
            SCOPED_TRACE(std::string(NameOf(deletion)) + ", " + std::to_string(c.levels) + " levels");
            MakeDir(root);
            BuildDeepTree(root, c.levels);
            bool removed = false;
            QuorvTest::RunOnStackOf(256 * 1024, [&] { removed = DeleteAs(deletion, root); });
            EXPECT_TRUE(removed);
            EXPECT_FALSE(Present(root));
            RemoveDeepTree(root);
        }
    }
}

TEST(DirectoryDelete, DeepTreesAreRemovedWholeWithFewDescriptors) {
    TempDir dir;
    const std::string root = dir.Path("tree");
    struct Case {
        const char* what;
        int levels;
        const char* name;
        std::function<rlim_t()> limit;  // taken when the tree is built
    };
    const Case cases[] = {
        {"as deep as a path can name, under the usual limit", PathMaxLevels(root), "a", [] { return 1024; }},
        {"2,000 levels, 80 more descriptors allowed", 2000, "d",
         [] { return QuorvTest::NthFreeDescriptor(80); }},
        {"1,000 levels, 16 more descriptors allowed", 1000, "d",
         [] { return QuorvTest::NthFreeDescriptor(16); }},
    };
    for (const Case& c : cases) {
        for (const Deletion deletion : AllDeletions) {
            SCOPED_TRACE(std::string(NameOf(deletion)) + ", " + c.what);
            MakeDir(root);
            BuildDeepTree(root, c.levels, c.name);
            bool removed = false;
            {
                const QuorvTest::ScopedDescriptorLimit limit(c.limit(),
                                                             QuorvTest::ScopedDescriptorLimit::Change::SetTo);
                removed = DeleteAs(deletion, root);
            }
            EXPECT_TRUE(removed);
            EXPECT_FALSE(Present(root));
            RemoveDeepTree(root, c.name);
        }
    }
}

// Whatever the depth, a removal needs two descriptors at a time: with two it removes the
// tree whole, giving up and finding again through ".." every level above the deepest.
// With fewer nothing can be removed, and the removal says so, naming the directory and
// the error.
TEST(DirectoryDelete, TwoDescriptorsAreEnoughAndFewerEndTheRemovalWithAWarning) {
    constexpr int Levels = 100;
    RecordingHost host;
    {
        // First with descriptors to spare: a sanitizer's runtime makes a pipe for its
        // first check of an object's type, which a process out of descriptors cannot.
        TempDir dir;
        MakeDir(dir.Path("tree"));
        BuildDeepTree(dir.Path("tree"), Levels);
        ASSERT_TRUE(Directory::TryDelete(&host, dir.WPath("tree"), NewEvent(), true, true));
    }
    for (const int spare : {0, 1, 2}) {
        SCOPED_TRACE(std::to_string(spare) + " more descriptors allowed");
        TempDir dir;
        const std::string root = dir.Path("tree");
        MakeDir(root);
        BuildDeepTree(root, Levels);
        host.Clear();
        const std::shared_ptr<Event> stop = NewEvent();
        bool removed = false;
        {
            const QuorvTest::ScopedDescriptorLimit limit(QuorvTest::NthFreeDescriptor(spare),
                                                         QuorvTest::ScopedDescriptorLimit::Change::SetTo);
            removed = Directory::TryDelete(&host, Widen(root), stop, true, true);
        }
        const bool enough = spare >= 2;
        EXPECT_EQ(removed, enough);
        EXPECT_EQ(Present(root + Chain(Levels) + "/bottom"), !enough);
        EXPECT_EQ(host.Count("Deletion of " + root + " ended: cannot open " + root + ": " + strerror(EMFILE)),
                  enough ? 0u : 1u)
            << ::testing::PrintToString(host.Texts());
        RemoveDeepTree(root);
    }
}

// A directory of the tree replaced, after its parent was listed and before it is entered,
// by a link to outside data or by an outside directory moved in: neither is entered, at
// the top or below the levels whose descriptors a removal keeps open.
TEST(DirectoryDelete, DirectoryReplacedAfterItsParentWasListedIsNotEntered) {
    for (const int levels : {0, 100}) {
        for (const bool byLink : {true, false}) {
            SCOPED_TRACE(std::string(byLink ? "link" : "directory") + " at " + std::to_string(levels) +
                         " levels");
            OutsideData outside;
            TempDir dir;
            const std::string root = dir.Path("tree");
            MakeDir(root);
            BuildDeepTree(root, levels);
            const std::string parent = root + Chain(levels);
            for (const char* sub : {"/x", "/y"}) {
                MakeDir(parent + sub);
                for (int i = 0; i < 3; ++i) {
                    dir.WriteFile((parent + sub + "/f" + std::to_string(i)).substr(dir.Path().size() + 1),
                                  "");
                }
            }
            // The one listed first is entered first; the other is replaced meanwhile.
            const std::vector<std::string> order = ListingOrder(parent);
            const bool xFirst =
                std::find(order.begin(), order.end(), "x") < std::find(order.begin(), order.end(), "y");
            const std::string first = xFirst ? "x" : "y";
            const std::string victim = parent + (xFirst ? "/y" : "/x");
            const std::string outsider = outside.dir.Path("nested");

            RecordingHost host;
            bool replaced = false;
            host.SetYieldHook([&] {
                if (replaced || host.Count("Starting dirlist on path " + parent + "/" + first) == 0) {
                    return;
                }
                replaced = rename(victim.c_str(), (victim + ".moved").c_str()) == 0 &&
                           (byLink ? symlink(outsider.c_str(), victim.c_str())
                                   : rename(outsider.c_str(), victim.c_str())) == 0;
            });
            EXPECT_FALSE(Directory::TryDelete(&host, Widen(root), NewEvent(), true, true));
            ASSERT_TRUE(replaced);
            if (!byLink) {
                rename(victim.c_str(), outsider.c_str());
            }
            outside.ExpectIntact();
            EXPECT_FALSE(Present(parent + "/" + first));
        }
    }
}

// Each directory is listed whole before anything in it is removed: a directory moved
// into one not listed yet is part of the tree and goes with it, as with rm -rf, while one
// moved into a directory already listed stays, with the directories above it.
TEST(DirectoryDelete, WhatADirectoryHoldsWhenListedGoesAndWhatArrivesLaterStays) {
    TempDir outside;
    for (const char* name : {"early", "late"}) {
        MakeDir(outside.Path(name));
        outside.WriteFile(std::string(name) + "/file", name);
    }
    TempDir dir;
    const std::string root = dir.Path("tree");
    MakeDir(root);
    BuildDeepTree(root, 2);

    RecordingHost host;
    bool moved = false;
    host.SetYieldHook([&] {
        // The top is listed, its "d" is being listed, "d/d" is not yet.
        if (!moved && host.Count("Starting dirlist on path " + root + "/d") > 0) {
            moved = rename(outside.Path("early").c_str(), (root + "/d/d/early").c_str()) == 0 &&
                    rename(outside.Path("late").c_str(), (root + "/late").c_str()) == 0;
        }
    });
    EXPECT_FALSE(Directory::TryDelete(&host, Widen(root), NewEvent(), true, true));
    ASSERT_TRUE(moved);
    EXPECT_FALSE(Present(root + "/d")) << "what the tree held when listed stays";
    const std::map<std::string, std::string> expected = {{"late", "<dir>"}, {"late/file", "late"}};
    EXPECT_EQ(Snapshot(root), expected);
}

// Far below the top, the descriptors of the upper levels are given up and found again
// through ".." on the way back up. When a directory of the tree is moved out meanwhile,
// its ".." leads outside: the removal ends there as a failure, touching nothing it finds.
TEST(DirectoryDelete, DirectoryMovedOutOfADeepTreeEndsTheRemovalAsAFailure) {
    OutsideData outside;
    MakeDir(outside.dir.Path("d"));  // what a removal that went on would take for its level
    outside.before = Snapshot(outside.dir.Path());
    TempDir dir;
    const std::string root = dir.Path("tree");
    MakeDir(root);
    BuildDeepTree(root, 150);
    const std::string bottom = root + Chain(150);

    RecordingHost host;
    bool moved = false;
    host.SetYieldHook([&] {
        if (!moved && host.Count("Starting dirlist on path " + bottom) > 0) {
            moved = rename((root + Chain(50)).c_str(), outside.dir.Path("stolen").c_str()) == 0;
        }
    });
    EXPECT_FALSE(Directory::TryDelete(&host, Widen(root), NewEvent(), true, true));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(Present(root + Chain(49))) << "the levels above the one moved out stay";
    auto after = Snapshot(outside.dir.Path());
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("stolen"); });
    EXPECT_EQ(after, outside.before);
}

// Makes entries `prefix`0, `prefix`1, ... in `folder` until one is listed before `anchor`
// (or after it); returns that one's name. A listing's order is the file system's own.
std::string MakeEntryListed(const std::string& folder, const std::string& prefix, bool directory,
                            const std::string& anchor, bool before) {
    for (int i = 0; i < 1000; ++i) {
        const std::string name = prefix + std::to_string(i);
        const std::string path = folder + "/" + name;
        if (directory) {
            EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        } else {
            close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
        const std::vector<std::string> order = ListingOrder(folder);
        const auto made = std::find(order.begin(), order.end(), name);
        if ((made < std::find(order.begin(), order.end(), anchor)) == before) {
            return name;
        }
    }
    ADD_FAILURE() << "no entry is listed " << (before ? "before " : "after ") << anchor;
    return {};
}

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Makes directories in `folder` until one gets the inode number `inode`, as ext4 gives a
// freed number to the next new directory at once; removes the others. Returns its path,
// or "" when none got it.
std::string DirectoryOnInodeNumber(const std::string& folder, ino_t inode) {
    std::vector<std::string> others;
    std::string found;
    for (int attempt = 0; attempt < 50'000 && found.empty(); ++attempt) {
        const std::string path = folder + "/on-inode-" + std::to_string(attempt);
        if (mkdir(path.c_str(), 0700) != 0) {
            break;
        }
        if (InodeOf(path) == inode) {
            found = path;
        } else {
            others.push_back(path);
        }
    }
    for (const std::string& path : others) {
        rmdir(path.c_str());
    }
    return found;
}

// Whether the file system under `path` gives file handles, whose inode generation tells
// a directory from one made later on its inode number.
bool GivesFileHandles(const std::string& path) {
    const FileDescriptor directory(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::optional<DirectoryIdentity> identity = DirectoryIdentity::Of(directory.Get());
    return identity && identity->HasHandle();
}

// The file system a test makes its trees on: the temporary folder's own, or one of its
// own, loop-mounted for the test.
struct FileSystemCase {
    const char* name;
    std::vector<std::string> mkfs;  // none: the temporary folder's
    const char* type;
};

void PrintTo(const FileSystemCase& fileSystem, std::ostream* out) { *out << fileSystem.name; }

class DirectoryDeleteOn : public ::testing::TestWithParam<FileSystemCase> {
  protected:
    void SetUp() override {
        if (GetParam().mkfs.empty()) {
            return;
        }
        mounted.emplace(GetParam().mkfs, GetParam().type);
        if (!mounted->Mount()) {
            GTEST_SKIP() << mounted->Failure();
        }
    }

    // Where the test makes its folders.
    std::string Parent() const { return mounted ? mounted->Path() : "/tmp"; }

    std::optional<QuorvTest::LoopMount> mounted;
};

INSTANTIATE_TEST_SUITE_P(
    FileSystems, DirectoryDeleteOn,
    ::testing::Values(FileSystemCase{"TemporaryFolder", {}, ""},
                      // ext2 records no birth times (nor does ext4 in 128-byte inodes).
                      FileSystemCase{"Ext2With128ByteInodes", {"mkfs.ext2", "-q", "-I", "128"}, "ext2"}),
    [](const ::testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

// A directory of the tree is removed by somebody else, and an outside directory made on
// its freed inode number is moved in under its name with files of its own. By device and
// inode alone the newcomer is the tree's directory, whether the removal meets it before
// entering it or through ".." on the way back up; its files must stay all the same, also
// where the file system records no birth times.
TEST_P(DirectoryDeleteOn, ADirectoryOnAReusedInodeNumberIsNotTakenForTheTreesOwn) {
    if (!GivesFileHandles(Parent())) {
        GTEST_SKIP() << "the file system gives no file handles: device and inode alone cannot tell such "
                        "directories apart";
    }
    struct Case {
        const char* what;
        int levels;      // of the chain "d/d/..." below the top
        int replaced;    // the level of the chain that is replaced
        bool endsEarly;  // whether the removal ends there, with the Warning
    };
    const Case cases[] = {
        // Far above the deepest level, whose listing starts the replacement: the
        // replaced level's descriptor has been given up and is found again through "..",
        // with files of its listing still to be removed.
        {"found again on the way up", 150, 10, true},
        // The deepest level, replaced while a sibling listed before it is emptied.
        {"entered after a sibling", 2, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Another process may take the freed number first: a few tries.
        bool reused = false;
        for (int attempt = 0; attempt < 5 && !reused; ++attempt) {
            OutsideData outside(Parent());
            TempDir dir(Parent());
            const std::string root = dir.Path("tree");
            MakeDir(root);
            BuildDeepTree(root, c.levels);
            const std::string replaced = root + Chain(c.replaced);
            const bool hasChain = c.levels > c.replaced;
            for (int i = 0; i < 20; ++i) {
                dir.WriteFile(replaced.substr(dir.Path().size() + 1) + "/f" + std::to_string(i), "tree data");
            }
            std::string trigger = root + Chain(c.levels);
            if (hasChain) {
                MakeEntryListed(replaced, "g", false, "d", false);
            } else {
                trigger = root + Chain(c.replaced - 1) + "/" +
                          MakeEntryListed(root + Chain(c.replaced - 1), "s", true, "d", true);
            }
            std::vector<std::string> names = ListingOrder(replaced);
            std::erase(names, "d");
            const ino_t inode = InodeOf(replaced);

            RecordingHost host;
            bool triggered = false;
            std::string newcomer;
            std::vector<std::string> planted;
            host.SetYieldHook([&] {
                if (triggered || host.Count("Starting dirlist on path " + trigger) == 0) {
                    return;
                }
                triggered = true;
                const std::string aside = outside.dir.Path("aside");
                if (hasChain && rename((replaced + "/d").c_str(), aside.c_str()) != 0) {
                    return;
                }
                for (const std::string& name : ListingOrder(replaced)) {
                    unlink((replaced + "/" + name).c_str());
                }
                if (rmdir(replaced.c_str()) != 0) {
                    return;
                }
                newcomer = DirectoryOnInodeNumber(outside.dir.Path(), inode);
                if (newcomer.empty()) {
                    return;
                }
                // Every name the replaced level had, so whatever its listing still holds.
                planted = names;
                for (const std::string& name : planted) {
                    outside.dir.WriteFile(newcomer.substr(outside.dir.Path().size() + 1) + "/" + name,
                                          "outside data");
                }
                if ((hasChain && rename(aside.c_str(), (newcomer + "/d").c_str()) != 0) ||
                    rename(newcomer.c_str(), replaced.c_str()) != 0) {
                    newcomer.clear();
                }
            });
            const bool removed = Directory::TryDelete(&host, Widen(root), NewEvent(), true, true);
            ASSERT_TRUE(triggered);
            if (newcomer.empty()) {
                RemoveDeepTree(root);
                continue;
            }
            reused = true;
            EXPECT_FALSE(removed);
            EXPECT_EQ(host.Count("Deletion of " + root + " ended: part of it was moved away meanwhile"),
                      c.endsEarly ? 1u : 0u);
            for (const std::string& name : planted) {
                const std::string path = replaced + "/" + name;
                EXPECT_EQ(Present(path) ? ReadWholeFile(path) : "<removed>", "outside data") << name;
            }
            RemoveDeepTree(root);
        }
        if (!reused) {
            GTEST_SKIP() << "no new directory got the freed inode number, in 5 tries";
        }
    }
}

// A null stop event is one that is never raised.
TEST(DirectoryDelete, NullStopEventIsNeverRaised) {
    for (const Deletion deletion : {Deletion::TryDelete, Deletion::TryDeleteOpened}) {
        SCOPED_TRACE(NameOf(deletion));
        TempDir dir;
        const std::string root = dir.Path("tree");
        MakeDir(root);
        BuildDeepTree(root, 3);
        dir.WriteFile("tree/top", "");
        EXPECT_TRUE(DeleteAs(deletion, root, nullptr));
        EXPECT_FALSE(Present(root));
    }
}

TEST(DirectoryDelete, NullHostStandsForTheDefaultHost) {
    TempDir dir;
    const std::string root = dir.Path("tree");
    EXPECT_NO_THROW(Directory::Create(nullptr, Widen(root + "/sub"), false, true));
    EXPECT_NO_THROW(Directory::Chmod(nullptr, Widen(root), true));
    EXPECT_TRUE(Directory::TryDelete(nullptr, Widen(root), NewEvent(), true, true));
    EXPECT_NO_THROW(Directory::Create(nullptr, Widen(root), true, false));
    EXPECT_NO_THROW(Directory::Delete(nullptr, Widen(root)));
    EXPECT_FALSE(Present(root));
}

TEST(DirectoryChmod, SetsPrivateModesOrFails) {
    TempDir dir;
    MakeDir(dir.Path("d"));
    Directory::Chmod(nullptr, dir.WPath("d"), false);
    EXPECT_EQ(ModeOf(dir.Path("d")), 0600u);
    Directory::Chmod(nullptr, dir.WPath("d"), true);
    EXPECT_EQ(ModeOf(dir.Path("d")), 0700u);
    EXPECT_THAT(ThrownText([&] { Directory::Chmod(nullptr, dir.WPath("missing"), true); }),
                FailureTextIs("Chmod", "Unable to chmod " + dir.Path("missing") + ". Got error 2 (" +
                                           std::string(strerror(ENOENT)) + ")."));
}

// Another thread keeps swapping directories of the tree for links to outside data while
// the tree is deleted: nothing outside may change, whatever the timing.
TEST(DirectoryDelete, DirectorySwappedForALinkDuringTheRemovalNeverLeadsOutside) {
    OutsideData outside;
    TempDir work;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    int swaps = 0;
    do {
        const std::string root = work.Path("tree" + std::to_string(rounds));
        MakeDir(root);
        for (const char* sub : {"/victim", "/victim/deep", "/other"}) {
            MakeDir(root + sub);
            for (int i = 0; i < 30; ++i) {
                const std::string file = root + sub + "/f" + std::to_string(i);
                work.WriteFile(file.substr(work.Path().size() + 1), "tree data");
            }
        }

        std::atomic<bool> done{false};
        std::thread swapper([&] {
            const std::string target = outside.dir.Path();
            const std::string victims[] = {root + "/victim", root + "/victim/deep"};
            for (unsigned int n = 0; !done.load(); ++n) {
                const std::string& victim = victims[n % 2];
                const std::string moved = victim + ".moved";
                if (rename(victim.c_str(), moved.c_str()) != 0) {
                    continue;
                }
                if (symlink(target.c_str(), victim.c_str()) == 0) {
                    ++swaps;
                    std::this_thread::yield();
                    unlink(victim.c_str());
                }
                rename(moved.c_str(), victim.c_str());
            }
        });
        Directory::TryDelete(nullptr, Widen(root), NewEvent(), true, true);
        done.store(true);
        swapper.join();
        ++rounds;
    } while (std::chrono::steady_clock::now() < deadline);

    outside.ExpectIntact();
    EXPECT_GT(swaps, 0) << "the race was never run";
    RecordProperty("rounds", rounds);
}

// ---- Deleting the directory held open ------------------------------------------

// A tree `name` in a fresh folder, held open as a caller that examined it holds it.
class OpenedTree : public ::testing::Test {
  protected:
    void SetUp() override {
        MakeDir(dir.Path("tree"));
        MakeDir(dir.Path("tree/sub"));
        dir.WriteFile("tree/file", "data");
        dir.WriteFile("tree/sub/file", "data");
        parent = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        tree = open(dir.Path("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(parent, 0);
        ASSERT_GE(tree, 0);
    }
    void TearDown() override {
        close(tree);
        close(parent);
    }

    bool DeleteOpened() {
        return Directory::TryDeleteOpened(nullptr, parent, "tree", tree, Widen(dir.Path("tree")), NewEvent(),
                                          true);
    }

    TempDir dir;
    int parent = -1;
    int tree = -1;
};

TEST_F(OpenedTree, TheDirectoryThatWasOpenedIsRemovedWhole) {
    EXPECT_TRUE(Directory::NameLeadsTo(parent, "tree", tree));
    EXPECT_TRUE(DeleteOpened());
    EXPECT_FALSE(Present(dir.Path("tree")));
}

TEST_F(OpenedTree, ADirectoryThatHasTakenTheNameIsNotTouched) {
    ASSERT_EQ(rename(dir.Path("tree").c_str(), dir.Path("moved").c_str()), 0);
    MakeDir(dir.Path("tree"));
    dir.WriteFile("tree/user-file", "keep");
    const auto before = Snapshot(dir.Path());

    EXPECT_FALSE(Directory::NameLeadsTo(parent, "tree", tree));
    EXPECT_FALSE(DeleteOpened());
    EXPECT_EQ(Snapshot(dir.Path()), before) << "neither the newcomer nor the moved directory is touched";
}

TEST_F(OpenedTree, ALinkToTheDirectoryIsNotItsName) {
    ASSERT_EQ(rename(dir.Path("tree").c_str(), dir.Path("moved").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("moved").c_str(), dir.Path("tree").c_str()), 0);
    EXPECT_FALSE(Directory::NameLeadsTo(parent, "tree", tree));
    EXPECT_FALSE(DeleteOpened());
    EXPECT_TRUE(Present(dir.Path("moved/sub/file")));
}

// A name with a '/' is looked up through directories, and a trailing one follows a final
// symbolic link: whatever it reaches, it is not the directory's own entry.
TEST_F(OpenedTree, ANameHoldingASlashNeverLeadsToTheDirectory) {
    ASSERT_EQ(symlink("tree", dir.Path("link").c_str()), 0);
    const auto before = Snapshot(dir.Path());
    for (const char* name : {"link/", "link/.", "tree/", "tree/.", "./tree"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Directory::NameLeadsTo(parent, name, tree));
        EXPECT_FALSE(Directory::TryDeleteOpened(nullptr, parent, name, tree, Widen(dir.Path("tree")),
                                                NewEvent(), true));
        EXPECT_EQ(Snapshot(dir.Path()), before);
    }
}

TEST_F(OpenedTree, WhatADeletionLeavesKeepsTheDirectoryAndWhatLinksLeadTo) {
    OutsideData outside;
    ASSERT_EQ(symlink(outside.dir.Path("data0").c_str(), dir.Path("tree/link").c_str()), 0);
    EXPECT_FALSE(DeleteOpened());
    EXPECT_TRUE(Present(dir.Path("tree/link")));
    EXPECT_FALSE(Present(dir.Path("tree/file")));
    EXPECT_FALSE(Present(dir.Path("tree/sub")));
    outside.ExpectIntact();
}

// ---- Paths without a UTF-8 form --------------------------------------------------

// A wide path that has no UTF-8 form (a lone surrogate, a value beyond U+10FFFF) can name
// no directory: the removal gives false, with a Warning when verbose, touches nothing and
// throws nothing.
TEST(DirectoryDelete, APathWithoutAUtf8FormIsFalseAndAWarning) {
    TempDir dir;
    MakeDir(dir.Path("tree"));
    dir.WriteFile("tree/file", "data");
    const auto before = Snapshot(dir.Path());
    const struct {
        const char* what;
        std::wstring path;
    } cases[] = {
        {"a lone surrogate", dir.WPath("tree") + std::wstring(1, static_cast<wchar_t>(0xD800))},
        {"beyond U+10FFFF", dir.WPath("tree") + std::wstring(1, static_cast<wchar_t>(0x110000))},
    };
    for (const auto& [what, path] : cases) {
        for (const bool verbose : {true, false}) {
            for (const Deletion deletion : {Deletion::TryDelete, Deletion::TryDeleteOpened}) {
                SCOPED_TRACE(std::string(what) + ", " + NameOf(deletion) +
                             (verbose ? ", verbose" : ", quiet"));
                RecordingHost host;
                bool removed = true;
                if (deletion == Deletion::TryDelete) {
                    EXPECT_NO_THROW(removed = Directory::TryDelete(&host, path, NewEvent(), true, verbose));
                } else {
                    const FileDescriptor parent(open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    const FileDescriptor tree(
                        open(dir.Path("tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    EXPECT_NO_THROW(removed = Directory::TryDeleteOpened(
                                        &host, parent.Get(), "tree", tree.Get(), path, NewEvent(), verbose));
                }
                EXPECT_FALSE(removed);
                EXPECT_EQ(Snapshot(dir.Path()), before);
                const std::vector<RecordingHost::Line> lines = host.Lines();
                EXPECT_EQ(lines.size(), verbose ? 1u : 0u) << ::testing::PrintToString(host.Texts());
                if (verbose && !lines.empty()) {
                    EXPECT_EQ(lines[0].level, Logger::Warning);
                    EXPECT_THAT(lines[0].text, ::testing::HasSubstr("no UTF-8 form"));
                }
            }
        }
    }
}

// ---- In an overlay -----------------------------------------------------------------

// How the deleting process meets the calls a directory's identity could be taken with:
// as the kernel gives them; as a kernel before 6.5 does, which knows no handles for
// identification only (AT_HANDLE_FID), so that an overlay mounted without nfs_export
// gives none (EOPNOTSUPP); or refused by a seccomp filter as container profiles do
// (name_to_handle_at by older ones, statx by those made before it existed).
enum class Calls { AsTheKernelGivesThem, AsAnOlderKernelGivesThem, HandlesRefused, StatxRefused };

const char* NameOf(Calls calls) {
    switch (calls) {
        case Calls::AsTheKernelGivesThem:
            return "as the kernel gives them";
        case Calls::AsAnOlderKernelGivesThem:
            return "as an older kernel gives them";
        case Calls::HandlesRefused:
            return "file handles refused";
        case Calls::StatxRefused:
            return "statx refused";
    }
    return "?";
}

// Runs `body` as `calls` says: in this process, or in a child under a seccomp filter
// that refuses the calls with EPERM. Its text; nothing when the filter was refused.
std::optional<std::string> RunWith(Calls calls, const std::function<std::string()>& body) {
    switch (calls) {
        case Calls::AsTheKernelGivesThem:
            return body();
        case Calls::AsAnOlderKernelGivesThem:
            return QuorvTest::RunUnder(
                QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleForIdentityOnly, EINVAL), body);
        case Calls::HandlesRefused:
            return QuorvTest::RunUnder(QuorvTest::SyscallFilter::FailingFileHandles(EPERM), body);
        case Calls::StatxRefused:
            return QuorvTest::RunUnder(QuorvTest::SyscallFilter::FailingStatx(EPERM), body);
    }
    return std::nullopt;
}

// Deletes the directory at the absolute `path` as `deletion` does, with `spare` more
// descriptors than the caller holds (-1: the usual limit), logging to `host`.
bool DeleteWithSpareDescriptors(Deletion deletion, const std::string& path, int spare, RecordingHost& host) {
    const size_t slash = path.rfind('/');
    const FileDescriptor parent(open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const FileDescriptor tree(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<QuorvTest::ScopedDescriptorLimit> limit;
    if (spare >= 0) {
        limit.emplace(QuorvTest::NthFreeDescriptor(spare), QuorvTest::ScopedDescriptorLimit::Change::SetTo);
    }
    if (deletion == Deletion::TryDeleteOpened) {
        return Directory::TryDeleteOpened(&host, parent.Get(), path.substr(slash + 1), tree.Get(),
                                          Widen(path), NewEvent(), true);
    }
    return Directory::TryDelete(&host, Widen(path), NewEvent(), true, true);
}

// The first change below a directory of an overlay's lower layer copies it and its
// ancestors up, which gives them new birth times while device and inode stay. A removal
// through the merged mount must still know its directories again, on the way down and
// when it climbs back through "..", as it does for levels whose descriptors it gave up
// (all but the deepest with two descriptors to spare): the tree goes whole, at the
// first call, however the process meets the calls that identify a directory.
TEST(DirectoryDelete, ChainsInAnOverlaysLowerLayerAreRemovedWholeOnTheFirstCall) {
    const struct {
        const char* what;
        int levels;
        int spare;  // descriptors; -1: the usual limit
    } cases[] = {
        {"150 levels", 150, -1},
        {"10 levels, 2 descriptors spare", 10, 2},
    };
    for (const auto& c : cases) {
        for (const Calls calls : {Calls::AsTheKernelGivesThem, Calls::AsAnOlderKernelGivesThem,
                                  Calls::HandlesRefused, Calls::StatxRefused}) {
            for (const Deletion deletion : {Deletion::TryDelete, Deletion::TryDeleteOpened}) {
                SCOPED_TRACE(std::string(c.what) + ", " + NameOf(calls) + ", " + NameOf(deletion));
                QuorvTest::OverlayMount overlay;
                MakeDir(overlay.LowerPath("tree"));
                QuorvTest::MakeBranchingTree(overlay.LowerPath("tree"), c.levels, 0);
                if (!overlay.Mount()) {
                    GTEST_SKIP() << overlay.Failure();
                }
                const std::string root = overlay.MergedPath("tree");
                const std::optional<std::string> outcome = RunWith(calls, [&] {
                    RecordingHost host;
                    const bool removed = DeleteWithSpareDescriptors(deletion, root, c.spare, host);
                    std::string text = removed ? "removed" : "not removed";
                    if (Present(root)) {
                        text += ", " + std::to_string(Snapshot(root).size()) + " entries left";
                    }
                    for (const std::string& line : host.Texts()) {
                        if (line.starts_with("Deletion of")) {
                            text += "; " + line;
                        }
                    }
                    return text;
                });
                ASSERT_TRUE(outcome.has_value()) << "the kernel refused the seccomp filter";
                EXPECT_EQ(*outcome, "removed");
            }
        }
    }
}

// On an overlay whose layers lie on two file systems (a read-only root over flash or
// RAM), the kernel's evicting a directory gives it another inode number. A removal that
// lists a directory, lets go of it and comes back to enter it, or climbs back to it
// through "..", must still know it: the tree goes whole, at the first call, while
// memory pressure (cache drops every 20 ms) evicts what nobody holds; the file beside
// it stays.
TEST(DirectoryDelete, TreesOnAnOverlayOverTwoFileSystemsGoWholeWhileTheKernelEvictsThem) {
    std::string failure;
    if (!QuorvTest::DropCaches(&failure)) {
        GTEST_SKIP() << failure;
    }
    for (const Deletion deletion : {Deletion::TryDelete, Deletion::TryDeleteOpened}) {
        SCOPED_TRACE(NameOf(deletion));
        QuorvTest::OverlayMount overlay(QuorvTest::OverlayMount::Layers::TwoFileSystems);
        MakeDir(overlay.LowerPath("tree"));
        QuorvTest::MakeBranchingTree(overlay.LowerPath("tree"), 40, 39);
        MakeDir(overlay.LowerPath("beside"));
        close(open(overlay.LowerPath("beside/keep").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        if (!overlay.Mount()) {
            GTEST_SKIP() << overlay.Failure();
        }
        const std::string root = overlay.MergedPath("tree");
        RecordingHost host;
        QuorvTest::RepeatedCacheDrops drops(std::chrono::milliseconds(20));
        const bool removed = DeleteWithSpareDescriptors(deletion, root, -1, host);
        ASSERT_GT(drops.Stop(), 0) << "the caches were never dropped";
        EXPECT_TRUE(removed);
        EXPECT_FALSE(Present(root)) << Snapshot(root).size() << " entries left";
        EXPECT_TRUE(Present(overlay.MergedPath("beside/keep")));
        for (const std::string& line : host.Texts()) {
            EXPECT_FALSE(line.starts_with("Deletion of")) << line;
        }
    }
}

// Where a small system's root overlay has its single lower layer (an ext4 over flash)
// once the path it was mounted from no longer leads there. The mount table keeps the
// mounter's path all the same.
enum class LowerLayerPlace {
    // Mounted from a bind of the ext4 that was then moved elsewhere (mount --move, as an
    // initramfs hands its mounts over), the directory it was bound at removed.
    MovedAway,
    // Mounted with lowerdir=/ from inside the ext4 root and entered with pivot_root, with
    // a proc of its own: "/" is the overlay itself then.
    RootEnteredWithPivotRoot,
};

const char* NameOf(LowerLayerPlace place) {
    switch (place) {
        case LowerLayerPlace::MovedAway:
            return "lower layer moved away";
        case LowerLayerPlace::RootEnteredWithPivotRoot:
            return "lowerdir=/ entered with pivot_root";
    }
    return "?";
}

// Throws std::runtime_error saying `what` failed, with errno's text, unless `done`.
void Require(bool done, const std::string& what) {
    if (!done) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

void MountOverlay(const std::string& lowerdir, const std::string& upperHome, const std::string& at) {
    Require(mount("tmpfs", upperHome.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount a tmpfs on " + upperHome);
    for (const std::string& directory : {upperHome + "/upper", upperHome + "/work"}) {
        Require(mkdir(directory.c_str(), 0755) == 0, "mkdir " + directory);
    }
    const std::string options =
        "lowerdir=" + lowerdir + ",upperdir=" + upperHome + "/upper,workdir=" + upperHome + "/work";
    Require(mount("overlay", at.c_str(), "overlay", 0, options.c_str()) == 0,
            "mount an overlay (" + options + ")");
}

// Makes the root of the process's mount namespace the directory `newRoot`, a mount
// point; the old root goes to `newRoot`/oldroot.
void PivotRootInto(const std::string& newRoot) {
    Require(chdir(newRoot.c_str()) == 0 && syscall(SYS_pivot_root, ".", "oldroot") == 0 && chdir("/") == 0,
            "pivot_root into " + newRoot);
}

// In a child whose mount namespace is its own: puts an overlay over the ext4 at
// `ext4` (which holds "data/tree" and the directories "oldroot", "upper-fs", "merged"
// and "proc") with its upper layer on a tmpfs, its lower layer at `place`, using the
// empty directory `scratch` where it needs one. The path of the tree in the overlay.
std::string MakeOverlayWithItsLowerLayer(LowerLayerPlace place, const std::string& ext4,
                                         const std::string& scratch) {
    if (place == LowerLayerPlace::MovedAway) {
        const std::string mountedFrom = scratch + "/lower";
        const std::string movedTo = scratch + "/moved";
        for (const std::string& directory :
             {mountedFrom, movedTo, scratch + "/upper-fs", scratch + "/merged"}) {
            Require(mkdir(directory.c_str(), 0755) == 0, "mkdir " + directory);
        }
        Require(mount(ext4.c_str(), mountedFrom.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind " + ext4);
        MountOverlay(mountedFrom, scratch + "/upper-fs", scratch + "/merged");
        Require(mount(mountedFrom.c_str(), movedTo.c_str(), nullptr, MS_MOVE, nullptr) == 0,
                "move " + mountedFrom);
        Require(rmdir(mountedFrom.c_str()) == 0, "rmdir " + mountedFrom);
        return scratch + "/merged/data/tree";
    }
    PivotRootInto(ext4);
    // A small system has no other root to fall back on.
    Require(umount2("/oldroot", MNT_DETACH) == 0, "detach the old root");
    MountOverlay("/", "/upper-fs", "/merged");
    PivotRootInto("/merged");
    Require(mount("proc", "/proc", "proc", 0, nullptr) == 0, "mount proc");
    return "/data/tree";
}

// A small system's root overlay over two file systems, whose single lower layer is no
// longer where it was mounted from (moved away by an initramfs, or "/" itself after
// pivot_root): the kernel's evicting a directory renumbers it, and a removal must still
// know it when it comes back to enter it or climbs back to it. The tree goes whole, at
// the first call, while memory pressure (cache drops every 2 ms) evicts what nobody
// holds.
TEST(DirectoryDelete, TreesGoWholeWhileTheKernelEvictsThemWhereTheLowerLayerIsNoLongerWhereItWasMounted) {
    std::string failure;
    if (!QuorvTest::DropCaches(&failure)) {
        GTEST_SKIP() << failure;
    }
    // Loop devices, ext4, tmpfs and overlayfs, which the children mount as they go.
    {
        QuorvTest::OverlayMount probe(QuorvTest::OverlayMount::Layers::TwoFileSystems);
        if (!probe.Mount()) {
            GTEST_SKIP() << probe.Failure();
        }
    }
    QuorvTest::LoopMount ext4({"mkfs.ext4", "-q"}, "ext4", 64);
    if (!ext4.Mount()) {
        GTEST_SKIP() << ext4.Failure();
    }
    for (const char* directory : {"data", "data/tree", "oldroot", "upper-fs", "merged", "proc"}) {
        MakeDir(ext4.Path(directory));
    }
    // One tree for every case: an overlay writes only to its upper layer, so each child
    // finds the ext4 as it was made.
    QuorvTest::MakeBranchingTree(ext4.Path("data/tree"), 40, 39);
    for (const LowerLayerPlace place :
         {LowerLayerPlace::MovedAway, LowerLayerPlace::RootEnteredWithPivotRoot}) {
        for (const Deletion deletion : {Deletion::TryDelete, Deletion::TryDeleteOpened}) {
            SCOPED_TRACE(std::string(NameOf(place)) + ", " + NameOf(deletion));
            const TempDir scratch;
            const std::optional<std::string> outcome = QuorvTest::RunInChild(
                [] {
                    return unshare(CLONE_NEWNS) == 0 &&
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
                },
                [&] {
                    const std::string root = MakeOverlayWithItsLowerLayer(place, ext4.Path(), scratch.Path());
                    RecordingHost host;
                    QuorvTest::RepeatedCacheDrops drops(std::chrono::milliseconds(2));
                    const bool removed = DeleteWithSpareDescriptors(deletion, root, -1, host);
                    std::string text = drops.Stop() > 0 ? "" : "the caches were never dropped; ";
                    text += removed ? "removed" : "not removed";
                    if (Present(root)) {
                        text += ", " + std::to_string(Snapshot(root).size()) + " entries left";
                    }
                    std::vector<std::string> warnings;
                    for (const std::string& line : host.Texts()) {
                        if (line.starts_with("Deletion of")) {
                            warnings.push_back(line);
                        }
                    }
                    if (!warnings.empty()) {
                        text +=
                            "; " + std::to_string(warnings.size()) + " warnings, the first: " + warnings[0];
                    }
                    return text;
                });
            ASSERT_TRUE(outcome.has_value()) << "the child got no mount namespace of its own";
            EXPECT_EQ(*outcome, "removed");
        }
    }
}

// Where no file handle can be had (here: a seccomp filter refuses name_to_handle_at), a
// directory is known by device and inode alone, and on such an overlay an evicted one
// looks like another: the removal leaves it in place and fails, saying so.
TEST(DirectoryDelete, WithoutHandlesAnEvictedDirectoryOfSuchAnOverlayIsLeftInPlaceWithAWarning) {
    std::string failure;
    if (!QuorvTest::DropCaches(&failure)) {
        GTEST_SKIP() << failure;
    }
    QuorvTest::OverlayMount overlay(QuorvTest::OverlayMount::Layers::TwoFileSystems);
    MakeDir(overlay.LowerPath("tree"));
    QuorvTest::MakeBranchingTree(overlay.LowerPath("tree"), 2, 3);
    if (!overlay.Mount()) {
        GTEST_SKIP() << overlay.Failure();
    }
    const std::string root = overlay.MergedPath("tree");
    const std::optional<std::string> outcome =
        QuorvTest::RunUnder(QuorvTest::SyscallFilter::FailingFileHandles(EPERM), [&] {
            RecordingHost host;
            // Once the top is listed and its first directory entered, the others it
            // lists are evicted before they are entered.
            bool dropped = false;
            host.SetYieldHook([&] {
                if (!dropped && host.Count("Starting dirlist on path " + root + "/") > 0) {
                    dropped = QuorvTest::DropCaches();
                }
            });
            std::string text =
                Directory::TryDelete(&host, Widen(root), NewEvent(), true, true) ? "removed" : "not removed";
            for (const std::string& line : host.Texts()) {
                if (line.starts_with("Deletion of")) {
                    text += "; " + line;
                }
            }
            return text;
        });
    ASSERT_TRUE(outcome.has_value()) << "the kernel refused the seccomp filter";
    EXPECT_THAT(*outcome, ::testing::StartsWith("not removed; Deletion of " + root + " left " + root + "/"));
    EXPECT_THAT(*outcome, ::testing::HasSubstr(" in place: it is no longer the directory that was listed"));
}

}  // namespace
