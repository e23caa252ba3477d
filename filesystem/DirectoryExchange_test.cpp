// Directories exchanged (renameat2 with RENAME_EXCHANGE) at the worst moments: between
// the system calls that take an identity, between a removal's listing and its entering a
// directory, and while a removal empties a directory it is about to remove. This test
// program defines openat, fstatat, fstat, name_to_handle_at and unlinkat itself, so that
// it can act between the calls the code under test makes; each hands the call on to the
// definition it hides (the C library's, or a sanitizer's that hands it on in turn).

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/Event.h"
#include "core/FileDescriptor.h"
#include "core/FileHandleBuffer.h"
#include "filesystem/Directory.h"
#include "filesystem/DirectoryIdentity.h"
#include "testsupport/ChildRun.h"
#include "testsupport/LoopMount.h"
#include "testsupport/MountIds.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/PidNamespace.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"

namespace {

enum class Call { OpenAt, FStatAt, FStat, NameToHandleAt, UnlinkAt };

// What a test does around the calls of its own thread; none outside the tests that set it.
struct Interposer {
    // Before a call: its kind, directory (or descriptor) and name ("" for fstat).
    std::function<void(Call, int, const char*)> before;
    // After a call: the same and its result.
    std::function<void(Call, int, const char*, int)> after;
};

thread_local Interposer* interposer = nullptr;

// The definition that `name` hides.
template <typename Function>
Function Hidden(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Runs `call` between the interposer's hooks; the hooks' own calls are not seen.
int Around(Call kind, int fd, const char* name, const std::function<int()>& call) {
    Interposer* const active = interposer;
    interposer = nullptr;
    if (active != nullptr && active->before) {
        active->before(kind, fd, name);
    }
    const int error = errno;
    const int result = call();
    const int callError = errno;
    if (active != nullptr && active->after) {
        active->after(kind, fd, name, result);
    }
    interposer = active;
    errno = result < 0 ? callError : error;
    return result;
}

}  // namespace

extern "C" int openat(int fd, const char* name, int flags, ...) {
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list arguments;
        va_start(arguments, flags);
        mode = va_arg(arguments, mode_t);
        va_end(arguments);
    }
    static const auto next = Hidden<int (*)(int, const char*, int, ...)>("openat");
    return Around(Call::OpenAt, fd, name, [&] { return next(fd, name, flags, mode); });
}

extern "C" int fstatat(int fd, const char* name, struct stat* status, int flags) noexcept {
    static const auto next = Hidden<int (*)(int, const char*, struct stat*, int)>("fstatat");
    return Around(Call::FStatAt, fd, name, [&] { return next(fd, name, status, flags); });
}

extern "C" int fstat(int fd, struct stat* status) noexcept {
    static const auto next = Hidden<int (*)(int, struct stat*)>("fstat");
    return Around(Call::FStat, fd, "", [&] { return next(fd, status); });
}

extern "C" int name_to_handle_at(int fd, const char* name, struct file_handle* handle, int* mountId,
                                 int flags) noexcept {
    static const auto next =
        Hidden<int (*)(int, const char*, struct file_handle*, int*, int)>("name_to_handle_at");
    return Around(Call::NameToHandleAt, fd, name,
                       [&] { return next(fd, name, handle, mountId, flags); });
}

extern "C" int unlinkat(int fd, const char* name, int flags) noexcept {
    static const auto next = Hidden<int (*)(int, const char*, int)>("unlinkat");
    return Around(Call::UnlinkAt, fd, name, [&] { return next(fd, name, flags); });
}

namespace {

using QuorvTest::LoopMount;
using QuorvTest::OverlayMount;
using QuorvTest::RecordingHost;

// Sets the interposer for the calls of the test's thread while it lives.
class Interposed {
public:
    explicit Interposed(Interposer& hooks) { interposer = &hooks; }
    ~Interposed() { interposer = nullptr; }
    Interposed(const Interposed&) = delete;
    Interposed& operator=(const Interposed&) = delete;
};

void Exchange(const std::string& a, const std::string& b) {
    ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
        << a << " <-> " << b << ": " << strerror(errno);
}

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path; }

void WriteFile(const std::string& path, const std::string& content) {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr) << path;
    fputs(content.c_str(), file);
    fclose(file);
}

std::string ReadOrRemoved(const std::string& path) {
    return access(path.c_str(), F_OK) == 0 ? QuorvTest::ReadWholeFile(path) : "<removed>";
}

FileDescriptor OpenPath(const std::string& path) {
    return FileDescriptor(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether `x` is wholly `y`: device, inode number and handle, not a mix of two directories'.
bool Wholly(const DirectoryIdentity& x, const DirectoryIdentity& y) {
    return x.device == y.device && x.inode == y.inode && x.handle == y.handle;
}

// Where a test makes its directories: a file system of its own, or an overlay whose
// lower layer lies on one and whose upper layer lies on a tmpfs, as a small system's
// root. The overlay renames directories of its lower layer only with redirect_dir.
class Place {
public:
    enum Kind { Ext4, Overlay };

    explicit Place(Kind kind) : kind(kind) {
        if (kind == Ext4) {
            ext4.emplace(std::vector<std::string>{"mkfs.ext4", "-q"}, "ext4", 64);
        } else {
            overlay.emplace(OverlayMount::Layers::TwoFileSystems);
        }
    }

    // Where to make what the test starts with.
    std::string Build(const std::string& name) {
        if (kind == Ext4) {
            return ext4->Mount() ? ext4->Path(name) : failureFolder.Path(name);
        }
        return overlay->LowerPath(name);
    }

    // Makes it ready for the test; false when the machine cannot, Failure() saying why.
    bool Ready() { return kind == Ext4 ? ext4->Mount() : overlay->Mount("redirect_dir=on"); }
    std::string Failure() const { return kind == Ext4 ? ext4->Failure() : overlay->Failure(); }

    // Where the test works.
    std::string Path(const std::string& name) const {
        return kind == Ext4 ? ext4->Path(name) : overlay->MergedPath(name);
    }

private:
    Kind kind;
    std::optional<LoopMount> ext4;
    std::optional<OverlayMount> overlay;
    QuorvTest::TempDir failureFolder;
};

const char* NameOf(Place::Kind kind) { return kind == Place::Ext4 ? "ext4" : "overlay"; }

// The identity of "a" taken by name while "a" and "b" are exchanged after the first
// `calls` calls it makes, whatever the two are: wholly one's or the other's, or none.
TEST(DirectoryIdentityExchanged, AnIdentityByNameIsWhollyOneDirectorysWhereverTheExchangeFalls) {
    for (const Place::Kind kind : {Place::Ext4, Place::Overlay}) {
        SCOPED_TRACE(NameOf(kind));
        Place place(kind);
        MakeDir(place.Build("a"));
        MakeDir(place.Build("b"));
        if (!place.Ready()) {
            GTEST_SKIP() << place.Failure();
        }
        const std::string a = place.Path("a");
        const std::string b = place.Path("b");
        const FileDescriptor parent = OpenPath(place.Path(""));
        // Held, so that the kernel keeps both and their inode numbers stay.
        const FileDescriptor heldA = OpenPath(a);
        const FileDescriptor heldB = OpenPath(b);
        int exchangesInside = 0;
        for (int calls = 0;; ++calls) {
            SCOPED_TRACE("exchanged after " + std::to_string(calls) + " calls");
            int made = 0;
            bool exchanged = false;
            Interposer hooks;
            hooks.before = [&](Call, int, const char*) {
                if (made++ == calls) {
                    Exchange(a, b);
                    exchanged = true;
                }
            };
            std::optional<DirectoryIdentity> identity;
            {
                const Interposed scope(hooks);
                identity = DirectoryIdentity::Of(parent.Get(), "a");
            }
            if (!exchanged) {
                break;
            }
            ++exchangesInside;
            const std::optional<DirectoryIdentity> first = DirectoryIdentity::Of(heldA.Get());
            const std::optional<DirectoryIdentity> second = DirectoryIdentity::Of(heldB.Get());
            ASSERT_TRUE(first && second);
            EXPECT_TRUE(!identity || Wholly(*identity, *first) || Wholly(*identity, *second))
                << "an identity mixed from two directories";
            Exchange(a, b);
        }
        EXPECT_GE(exchangesInside, 2) << "the identity was taken without system calls to come between";
    }
}

// What the removals below start with: a tree whose "sub" holds files of the tree, and
// beside it "outside/Y" with files of its own.
struct TreeAndOutsider {
    std::string tree;
    std::string sub;
    std::string outsider;
};

void BuildTreeAndOutsider(Place& place) {
    for (const char* directory : {"tree", "tree/sub", "outside", "outside/Y"}) {
        MakeDir(place.Build(directory));
    }
    WriteFile(place.Build("tree/file"), "tree data");
    for (int i = 0; i < 3; ++i) {
        WriteFile(place.Build("tree/sub/s" + std::to_string(i)), "tree data");
        WriteFile(place.Build("outside/Y/y" + std::to_string(i)), "outside data");
    }
}

// Exchanges `outsider` into the name "sub" as the removal enters it, after "sub" was
// listed: at the first open of the name once a handle was taken for it (by the name, or
// through a descriptor the name opened). With `alsoWhileTheHandleIsTaken`, the outsider
// stands at the name, too, while a handle is taken by the name, and only then.
Interposer ExchangingAtEntry(const std::string& sub, const std::string& outsider,
                             bool alsoWhileTheHandleIsTaken, bool& exchangedAtEntry) {
    auto handleTaken = std::make_shared<bool>(false);
    auto openedByName = std::make_shared<std::set<int>>();
    Interposer hooks;
    hooks.before = [=, &exchangedAtEntry](Call call, int fd, const char* name) {
        const bool byName = std::string(name) == "sub";
        if (call == Call::NameToHandleAt && byName && alsoWhileTheHandleIsTaken) {
            Exchange(sub, outsider);
        }
        if (call == Call::NameToHandleAt && (byName || (*name == '\0' && openedByName->count(fd) > 0))) {
            *handleTaken = true;
        }
        if (call == Call::OpenAt && byName && *handleTaken && !exchangedAtEntry) {
            Exchange(sub, outsider);
            exchangedAtEntry = true;
        }
    };
    hooks.after = [=](Call call, int, const char* name, int result) {
        const bool byName = std::string(name) == "sub";
        if (call == Call::NameToHandleAt && byName && alsoWhileTheHandleIsTaken) {
            Exchange(sub, outsider);
        }
        if (call == Call::OpenAt && byName && result >= 0) {
            openedByName->insert(result);
        }
    };
    return hooks;
}

enum class Removal { TryDelete, TryDeleteOpened };

const char* NameOf(Removal removal) {
    return removal == Removal::TryDelete ? "TryDelete" : "TryDeleteOpened";
}

void PrintTo(Removal removal, std::ostream* out) { *out << NameOf(removal); }

bool Remove(Removal removal, const std::string& tree, RecordingHost& host) {
    const std::shared_ptr<Event> neverRaised = std::make_shared<Event>(false);
    if (removal == Removal::TryDelete) {
        return Directory::TryDelete(&host, QuorvTest::Widen(tree), neverRaised, false, true);
    }
    const size_t slash = tree.rfind('/');
    const FileDescriptor parent(open(tree.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const FileDescriptor directory(open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return Directory::TryDeleteOpened(&host, parent.Get(), tree.substr(slash + 1), directory.Get(),
                                      QuorvTest::Widen(tree), neverRaised, true);
}

// What a removal with an exchange at entry did.
struct ExchangedRemoval {
    bool removed = false;
    bool exchangedAtEntry = false;  // whether the exchange came at all
};

// Removes `where.tree` as `removal` does, with the outsider exchanged in at "sub" as the
// removal enters it (see ExchangingAtEntry).
ExchangedRemoval RemoveExchangingAtEntry(Removal removal, const TreeAndOutsider& where,
                                         bool alsoWhileTheHandleIsTaken, RecordingHost& host) {
    ExchangedRemoval result;
    Interposer hooks =
        ExchangingAtEntry(where.sub, where.outsider, alsoWhileTheHandleIsTaken, result.exchangedAtEntry);
    const Interposed scope(hooks);
    result.removed = Remove(removal, where.tree, host);
    return result;
}

// What a removal did, as text, which a child can report as well: whether it says it
// succeeded, what became of the files of the outsider exchanged in at "sub" and of the
// tree's own file, and how often it said why it left "sub".
std::string Outcome(const TreeAndOutsider& where, bool removed, const RecordingHost& host) {
    std::string outcome = std::string("removal: ") + (removed ? "succeeded" : "failed") + "\n";
    for (int i = 0; i < 3; ++i) {
        const std::string name = "y" + std::to_string(i);
        outcome += "Y's " + name + ": " + ReadOrRemoved(where.sub + "/" + name) + "\n";
    }
    outcome += "the tree's file: " + ReadOrRemoved(where.tree + "/file") + "\n";
    const size_t said = host.Count("Deletion of " + where.tree + " left " + where.sub +
                                   " in place: it is no longer the directory that was listed");
    return outcome + "said that sub is no longer the directory listed: " + std::to_string(said) + " times\n";
}

// The outcome where the outsider, exchanged in at "sub", was not entered and keeps its
// files, and the removal says it failed, and why.
constexpr char OutsiderLeftAlone[] =
    "removal: failed\n"
    "Y's y0: outside data\n"
    "Y's y1: outside data\n"
    "Y's y2: outside data\n"
    "the tree's file: <removed>\n"
    "said that sub is no longer the directory listed: 1 times\n";

// After the removal: the outsider was left alone.
void ExpectOutsiderLeftAlone(const TreeAndOutsider& where, bool removed, const RecordingHost& host) {
    EXPECT_EQ(Outcome(where, removed, host), OutsiderLeftAlone);
}

// A directory of the tree is listed; outside it, Y stands at its name while its handle
// is taken, and again when the removal enters the name. An identity mixing the
// listed directory's inode number with Y's handle would let the removal into Y.
TEST(DirectoryExchanged, AnOutsiderAtTheNameWhileItsHandleIsTakenAndAtEntryIsNotEntered) {
    for (const Place::Kind kind : {Place::Ext4, Place::Overlay}) {
        for (const Removal removal : {Removal::TryDelete, Removal::TryDeleteOpened}) {
            SCOPED_TRACE(std::string(NameOf(kind)) + ", " + NameOf(removal));
            Place place(kind);
            BuildTreeAndOutsider(place);
            if (!place.Ready()) {
                GTEST_SKIP() << place.Failure();
            }
            const TreeAndOutsider where{place.Path("tree"), place.Path("tree/sub"), place.Path("outside/Y")};
            RecordingHost host;
            const ExchangedRemoval done = RemoveExchangingAtEntry(removal, where, true, host);
            ASSERT_TRUE(done.exchangedAtEntry);
            ExpectOutsiderLeftAlone(where, done.removed, host);
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(ReadOrRemoved(where.outsider + "/s" + std::to_string(i)), "tree data") << i;
            }
        }
    }
}

// An overlay tells its lower layers apart in a handle only by their file systems' uuid.
// Two lower layers on copies of one ext4 image share it: "tree/sub" of the first and
// "outside/Y" of the second, the same directory of the image moved there, have one
// handle byte for byte, though they are two directories of the overlay.
// Makes two such copies, both mounted: `first`, an ext4 not made yet, with "tree",
// "tree/file" and "tree/sub"; `second`, where the image's "tree/sub" was moved to
// "outside/Y". Why they cannot be made, for a GTEST_SKIP; none when they are.
std::optional<std::string> MakeTwoCopiesOfOneImage(LoopMount& first, std::optional<LoopMount>& second) {
    if (!first.Mount()) {
        return first.Failure();
    }
    for (const char* directory : {"tree", "tree/sub", "outside"}) {
        MakeDir(first.Path(directory));
    }
    WriteFile(first.Path("tree/file"), "tree data");
    for (int i = 0; i < 3; ++i) {
        WriteFile(first.Path("tree/sub/s" + std::to_string(i)), "tree data");
    }
    second.emplace("ext4", first);
    if (!second->Mount()) {
        ADD_FAILURE() << "the copy cannot be mounted";
        return second->Failure();
    }
    if (rename(second->Path("tree/sub").c_str(), second->Path("outside/Y").c_str()) != 0) {
        ADD_FAILURE() << "rename: " << strerror(errno);
        return "the second copy's tree/sub cannot be moved";
    }
    for (int i = 0; i < 3; ++i) {
        WriteFile(second->Path("outside/Y/y" + std::to_string(i)), "outside data");
    }
    return std::nullopt;
}

class TwoCopiesOfOneImage : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::optional<std::string> failure = MakeTwoCopiesOfOneImage(first, second)) {
            GTEST_SKIP() << *failure;
        }
        overlay.emplace(std::vector<std::string>{first.Path(), second->Path()});
        if (!overlay->Mount("redirect_dir=on")) {
            GTEST_SKIP() << overlay->Failure();
        }
    }

    std::optional<DirectoryIdentity> IdentityOf(const std::string& name) const {
        const FileDescriptor directory = OpenPath(overlay->MergedPath(name));
        return DirectoryIdentity::Of(directory.Get());
    }

    LoopMount first{{"mkfs.ext4", "-q"}, "ext4", 64};
    std::optional<LoopMount> second;
    std::optional<OverlayMount> overlay;
};

TEST_F(TwoCopiesOfOneImage, TheirDirectoriesWithOneHandleAreTwo) {
    // Held, so that the kernel does not evict it (memory pressure, another test's cache
    // drops): it would come back renumbered, and here the inode number decides.
    const FileDescriptor heldSub = OpenPath(overlay->MergedPath("tree/sub"));
    const std::optional<DirectoryIdentity> sub = IdentityOf("tree/sub");
    const std::optional<DirectoryIdentity> outsider = IdentityOf("outside/Y");
    ASSERT_TRUE(sub && outsider);
    if (!sub->HasHandle()) {
        GTEST_SKIP() << "the overlay gives no file handles: nothing to show";
    }
    ASSERT_TRUE(sub->handle == outsider->handle) << "the layers' handles differ: nothing to show";
    EXPECT_FALSE(*sub == *outsider);
    EXPECT_FALSE(*outsider == *sub);
    EXPECT_TRUE(*sub == *IdentityOf("tree/sub"));
}

class TwoCopiesOfOneImageRemoval : public TwoCopiesOfOneImage,
                                   public ::testing::WithParamInterface<Removal> {};

INSTANTIATE_TEST_SUITE_P(Removals, TwoCopiesOfOneImageRemoval,
                         ::testing::Values(Removal::TryDelete, Removal::TryDeleteOpened),
                         [](const ::testing::TestParamInfo<Removal>& info) { return NameOf(info.param); });

TEST_P(TwoCopiesOfOneImageRemoval, TheOtherLayersDirectoryExchangedInAtEntryIsNotEntered) {
    const std::string tree = overlay->MergedPath("tree");
    const TreeAndOutsider where{tree, tree + "/sub", overlay->MergedPath("outside/Y")};
    RecordingHost host;
    const ExchangedRemoval done = RemoveExchangingAtEntry(GetParam(), where, false, host);
    ASSERT_TRUE(done.exchangedAtEntry);
    ExpectOutsiderLeftAlone(where, done.removed, host);
}

// Has the library decide whether `directory`, renumbered as the kernel renumbers an
// evicted directory of an overlay over two file systems, is still itself: a question
// about the directory's mount. None when it was taken for itself, else what happened.
std::optional<std::string> TakeForItselfRenumbered(const std::string& directory) {
    const FileDescriptor held = OpenPath(directory);
    const std::optional<DirectoryIdentity> identity = DirectoryIdentity::Of(held.Get());
    if (!identity || !identity->HasHandle()) {
        return directory + (identity ? " has no handle" : " has no identity");
    }
    DirectoryIdentity renumbered = *identity;
    renumbered.inode ^= 1;
    if (!(*identity == renumbered)) {
        return directory + ", renumbered, was taken for another directory";
    }
    return std::nullopt;
}

// A tmpfs mounted at `path` while it lives.
class MountedTmpfs {
public:
    explicit MountedTmpfs(const std::string& path)
        : path(path), mounted(mount("tmpfs", path.c_str(), "tmpfs", 0, nullptr) == 0) {}
    ~MountedTmpfs() {
        if (mounted) {
            umount2(path.c_str(), MNT_DETACH);
        }
    }
    MountedTmpfs(const MountedTmpfs&) = delete;
    MountedTmpfs& operator=(const MountedTmpfs&) = delete;

    bool Mounted() const { return mounted; }

private:
    std::string path;
    bool mounted;
};

// How the report of a case that this machine cannot set up begins.
constexpr std::string_view CannotBeSetUp = "cannot be set up: ";

// Mounts `several` with the mount id of `single`, an overlay of one lower layer, once the
// library took a directory of `single`, renumbered, for itself (so it learned what
// `single` is) and `single` was unmounted again. None when done, else why not. The
// lowest free mount id is handed out first, and an overlay takes one for a private clone
// of each of its layers before its own: `several`, of one lower layer more, takes one
// more before its own, which a tmpfs at `spacer`, mounted just before `single` and
// unmounted with it, frees. Another process may take a freed id first: a few tries.
std::optional<std::string> MountOnTheIdOfAnUnmountedOverlay(OverlayMount& several, OverlayMount& single,
                                                            const std::string& spacer) {
    constexpr int Tries = 20;
    for (int attempt = 0; attempt < Tries; ++attempt) {
        int freed = 0;
        {
            const MountedTmpfs spacerMount(spacer);
            if (!spacerMount.Mounted()) {
                return std::string(CannotBeSetUp) + "no tmpfs: " + strerror(errno);
            }
            if (!single.Mount()) {
                return std::string(CannotBeSetUp) + single.Failure();
            }
            freed = QuorvTest::ReusableMountIdOf(single.MergedPath());
            const std::optional<std::string> answer = TakeForItselfRenumbered(single.MergedPath());
            single.Unmount();
            if (answer) {
                return "on an overlay of one lower layer, " + *answer;
            }
        }
        if (freed == 0) {
            return std::string(CannotBeSetUp) + "the overlay gives no mount id";
        }
        if (!several.Mount("redirect_dir=on")) {
            return std::string(CannotBeSetUp) + several.Failure();
        }
        if (QuorvTest::ReusableMountIdOf(several.MergedPath()) == freed) {
            return std::nullopt;
        }
        several.Unmount();
    }
    return std::string(CannotBeSetUp) + "no new overlay got the freed mount id, in " + std::to_string(Tries) +
           " tries";
}

// Who asks the library about a mount between the remount and the removal.
enum class Asker {
    Nobody,
    // A child made in a new pid namespace by the first process of another: both are
    // PID 1, and the child has its parent's open files.
    ChildInANewPidNamespace,
    // A child made with clone(CLONE_FILES): one descriptor table for both.
    ChildSharingTheDescriptorTable,
};

const char* NameOf(Asker asker) {
    switch (asker) {
        case Asker::Nobody:
            return "Nobody";
        case Asker::ChildInANewPidNamespace:
            return "ChildInANewPidNamespace";
        case Asker::ChildSharingTheDescriptorTable:
            return "ChildSharingTheDescriptorTable";
    }
    return "?";
}

void PrintTo(Asker asker, std::ostream* out) { *out << NameOf(asker); }

// Has a child made as `asker` says ask the library about the mount of `directory`, then
// end. None when it did so, else what went wrong.
std::optional<std::string> LetAChildAsk(Asker asker, const std::string& directory) {
    if (asker == Asker::Nobody) {
        return std::nullopt;
    }
    constexpr int NotPid1 = 2;
    const bool newPidNamespace = asker == Asker::ChildInANewPidNamespace;
    const unsigned long flags = (newPidNamespace ? CLONE_NEWPID : CLONE_FILES) | SIGCHLD;
    // The system call itself, so that the child goes on from here with a copy of the
    // memory, as after fork.
    const long child = syscall(SYS_clone, flags, 0L, 0L, 0L, 0L);
    if (child < 0) {
        return std::string("cannot clone: ") + strerror(errno);
    }
    if (child == 0) {
        if (newPidNamespace && getpid() != 1) {
            _exit(NotPid1);
        }
        // Whatever it opens is closed before it ends: with CLONE_FILES its parent has it too.
        static_cast<void>(TakeForItselfRenumbered(directory));
        _exit(0);
    }
    const std::optional<int> status = QuorvTest::AwaitChildUntil(
        static_cast<pid_t>(child), std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!status) {
        return "the child did not end within 30 s";
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == NotPid1) {
        return "the child is not PID 1";
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        return "the child ended with wait status " + std::to_string(*status);
    }
    return std::nullopt;
}

// In a process of its own: the removal of "tree", with "outside/Y" exchanged in at
// "tree/sub" as it enters it, on an overlay of two copies of one image that has the
// mount id of an overlay of one lower layer the process asked the library about before;
// in between, a child made as `asker` says asks the library about a mount. Its Outcome;
// else why this machine cannot set it up (beginning with CannotBeSetUp), or what went
// wrong.
std::string RemovalOnTheIdOfAnUnmountedOverlay(Asker asker, Removal removal) {
    // A mount namespace of its own, private: no mount is copied elsewhere (a copy would
    // take a mount id too), and all go with the process, whatever happens to it.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string(CannotBeSetUp) + "no mount namespace of its own: " + strerror(errno);
    }
    if (asker == Asker::ChildInANewPidNamespace && getpid() != 1) {
        return "the parent is not PID 1";
    }
    LoopMount first({"mkfs.ext4", "-q"}, "ext4", 64);
    std::optional<LoopMount> second;
    if (const std::optional<std::string> failure = MakeTwoCopiesOfOneImage(first, second)) {
        return std::string(CannotBeSetUp) + *failure;
    }
    OverlayMount several({first.Path(), second->Path()});
    OverlayMount single(OverlayMount::Layers::TwoFileSystems);
    const QuorvTest::TempDir spacer;
    if (const std::optional<std::string> failure =
            MountOnTheIdOfAnUnmountedOverlay(several, single, spacer.Path())) {
        return *failure;
    }
    const std::string tree = several.MergedPath("tree");
    const TreeAndOutsider where{tree, tree + "/sub", several.MergedPath("outside/Y")};
    if (const std::optional<std::string> failure = LetAChildAsk(asker, tree)) {
        return *failure;
    }
    RecordingHost host;
    const ExchangedRemoval done = RemoveExchangingAtEntry(removal, where, false, host);
    if (!done.exchangedAtEntry) {
        return "Y was not exchanged in as the removal entered tree/sub";
    }
    return Outcome(where, done.removed, host);
}

// Whether the kernel gives the unique mount ids of Linux 6.12, or refuses them as older
// kernels do: then what is learned about a mount is learned afresh for each question.
enum class MountIds { Unique, Refused };

void PrintTo(MountIds mountIds, std::ostream* out) {
    *out << (mountIds == MountIds::Unique ? "Unique" : "Refused");
}

class OverlayOnTheIdOfAnUnmountedOne : public ::testing::TestWithParam<std::tuple<Asker, Removal, MountIds>> {
};

INSTANTIATE_TEST_SUITE_P(AskersAndRemovals, OverlayOnTheIdOfAnUnmountedOne,
                         ::testing::Combine(::testing::Values(Asker::Nobody, Asker::ChildInANewPidNamespace,
                                                              Asker::ChildSharingTheDescriptorTable),
                                            ::testing::Values(Removal::TryDelete, Removal::TryDeleteOpened),
                                            ::testing::Values(MountIds::Unique, MountIds::Refused)),
                         [](const ::testing::TestParamInfo<std::tuple<Asker, Removal, MountIds>>& info) {
                             return std::string(NameOf(std::get<0>(info.param))) + "Asked_" +
                                    NameOf(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) == MountIds::Refused ? "_UniqueMountIdsRefused"
                                                                                  : "");
                         });

// The library learns that a mount id is an overlay of one lower layer; the overlay goes,
// and one of two lower layers on copies of one image gets its id; a child may ask the
// library something then. Nothing learned of the overlay that went may let the removal
// into the other layer's directory exchanged in at entry, whatever the child shares with
// its parent: one made in a new pid namespace by the first process of another is PID 1
// as well, and has its parent's open files; one made with CLONE_FILES has its parent's
// descriptor table.
TEST_P(OverlayOnTheIdOfAnUnmountedOne, TheOtherLayersDirectoryExchangedInAtEntryIsNotEntered) {
    const Asker asker = std::get<0>(GetParam());
    const Removal removal = std::get<1>(GetParam());
    const MountIds mountIds = std::get<2>(GetParam());
    const std::function<std::string()> removalReported = [asker, removal, mountIds] {
        // Refused with what a kernel that does not know the flag answers.
        if (mountIds == MountIds::Refused &&
            !QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleWithUniqueMountId, EINVAL)
                 .Install()) {
            return std::string(CannotBeSetUp) + "the kernel refused the seccomp filter";
        }
        std::string report = RemovalOnTheIdOfAnUnmountedOverlay(asker, removal);
        if (::testing::Test::HasFailure()) {
            report = "an assertion failed in the process of the removal (see its output)\n" + report;
        }
        return report;
    };
    std::optional<std::string> report;
    if (asker == Asker::ChildInANewPidNamespace) {
        const std::optional<QuorvTest::PidNamespaceRun> run =
            QuorvTest::RunAsFirstProcessOfNewPidNamespace(removalReported);
        if (!run) {
            GTEST_SKIP() << "cannot make a pid namespace";
        }
        report = run->text;
    } else {
        report = QuorvTest::RunInChild([] { return true; }, removalReported);
    }
    ASSERT_TRUE(report);
    if (report->starts_with(CannotBeSetUp)) {
        GTEST_SKIP() << *report;
    }
    EXPECT_EQ(*report, OutsiderLeftAlone);
}

// ---- The last rmdir of each directory ----------------------------------------------

// The directories below `root`, each held open under its path relative to `root`, so
// that a layout taken later can tell which one lies where (and its inode number stays).
using HeldDirectories = std::vector<std::pair<std::string, FileDescriptor>>;

HeldDirectories HoldDirectories(const std::string& root) {
    HeldDirectories held;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.symlink_status().type() == std::filesystem::file_type::directory) {
            held.emplace_back(entry.path().string().substr(root.size() + 1), OpenPath(entry.path().string()));
        }
    }
    return held;
}

// Which of the `held` directories `path` is: its path when it was held, or "a newcomer".
std::string WhichDirectory(const std::string& path, const HeldDirectories& held) {
    struct stat there {};
    EXPECT_EQ(lstat(path.c_str(), &there), 0) << path;
    for (const auto& [origin, fd] : held) {
        struct stat status {};
        if (fstat(fd.Get(), &status) == 0 && status.st_dev == there.st_dev && status.st_ino == there.st_ino) {
            return origin;
        }
    }
    return "a newcomer";
}

// What lies below `root`, one entry a line in path order: a file with its content, a link
// with its target, a directory with the path it had when `held` was taken.
std::string Layout(const std::string& root, const HeldDirectories& held) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string path = entry.path().string();
        std::string& what = entries[path.substr(root.size() + 1)];
        switch (entry.symlink_status().type()) {
            case std::filesystem::file_type::directory:
                what = "directory " + WhichDirectory(path, held);
                break;
            case std::filesystem::file_type::symlink:
                what = "link -> " + std::filesystem::read_symlink(path).string();
                break;
            case std::filesystem::file_type::regular:
                what = "file " + QuorvTest::ReadWholeFile(path);
                break;
            default:
                what = "something else";
        }
    }
    std::string layout;
    for (const auto& [name, what] : entries) {
        layout += name + ": " + what + "\n";
    }
    return layout;
}

// What is changed once the removal empties the deepest directory of the tree.
enum class Change {
    // That directory is exchanged with "outside/e", an empty directory beside the tree.
    ExchangeWithAnEmptyOutsider,
    // The tree is "A/tree", removed as "link/tree" while "link" leads to "A"; "link" is
    // pointed to "B", which holds an empty "tree".
    RepointALinkOnTheWay,
    // The top, "tree", is renamed "moved", and the empty directory "newcomer" "tree".
    RenameTheTopAndMakeItAgain,
};

struct LastRmdirCase {
    Change change;
    Removal removal;
    // The directories from the tree's top down to its deepest: "" (the top itself), "x",
    // "x/y/z". Each holds a file; the deepest also "deep0" to "deep2", whose first unlink
    // is where the change is made.
    std::string chain;
};

std::vector<std::string> PartsOf(const std::string& chain) {
    std::vector<std::string> parts;
    for (size_t start = 0; start < chain.size();) {
        const size_t slash = std::min(chain.find('/', start), chain.size());
        parts.push_back(chain.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// The path the removal is given, below the case's folder.
std::string RemovedPath(Change change) {
    return change == Change::RepointALinkOnTheWay ? "link/tree" : "tree";
}

// Makes the case's folder `base` with the tree and what the change needs beside it.
void BuildLastRmdirCase(Place& place, const std::string& base, const LastRmdirCase& c) {
    MakeDir(place.Build(base));
    switch (c.change) {
        case Change::ExchangeWithAnEmptyOutsider:
            MakeDir(place.Build(base + "/outside"));
            MakeDir(place.Build(base + "/outside/e"));
            break;
        case Change::RepointALinkOnTheWay:
            for (const char* directory : {"/A", "/B", "/B/tree"}) {
                MakeDir(place.Build(base + directory));
            }
            ASSERT_EQ(symlink("A", place.Build(base + "/link").c_str()), 0);
            break;
        case Change::RenameTheTopAndMakeItAgain:
            MakeDir(place.Build(base + "/newcomer"));
            break;
    }
    std::string level = base + (c.change == Change::RepointALinkOnTheWay ? "/A/tree" : "/tree");
    MakeDir(place.Build(level));
    WriteFile(place.Build(level + "/file"), "tree data");
    for (const std::string& part : PartsOf(c.chain)) {
        level += "/" + part;
        MakeDir(place.Build(level));
        WriteFile(place.Build(level + "/file"), "tree data");
    }
    for (int i = 0; i < 3; ++i) {
        WriteFile(place.Build(level + "/deep" + std::to_string(i)), "tree data");
    }
}

void MakeTheChange(const Place& place, const std::string& base, const LastRmdirCase& c) {
    const auto path = [&](const std::string& name) { return place.Path(base + "/" + name); };
    switch (c.change) {
        case Change::ExchangeWithAnEmptyOutsider:
            Exchange(path("tree/" + c.chain), path("outside/e"));
            break;
        case Change::RepointALinkOnTheWay:
            ASSERT_EQ(symlink("B", path("link.new").c_str()), 0);
            ASSERT_EQ(rename(path("link.new").c_str(), path("link").c_str()), 0);
            break;
        case Change::RenameTheTopAndMakeItAgain:
            ASSERT_EQ(rename(path("tree").c_str(), path("moved").c_str()), 0);
            ASSERT_EQ(rename(path("newcomer").c_str(), path("tree").c_str()), 0);
            break;
    }
}

// What the case's folder holds after the removal, whether it says it succeeded, and its
// Warnings (paths below the folder).
std::string ExpectedAfterLastRmdir(const LastRmdirCase& c, bool changed) {
    const std::string leftInPlace = " in place: it is no longer the directory that was emptied\n";
    switch (c.change) {
        case Change::ExchangeWithAnEmptyOutsider: {
            if (!changed) {
                return "removal: succeeded\noutside: directory outside\noutside/e: directory outside/e\n";
            }
            // The emptied directory stays where the exchange put it, the outsider at its
            // name, and so do the directories above.
            std::string text = "removal: failed\noutside: directory outside\noutside/e: directory tree/" +
                               c.chain + "\ntree: directory tree\n";
            std::string above = "tree";
            for (const std::string& part : PartsOf(c.chain)) {
                above += "/" + part;
                text += above + ": directory " + (above == "tree/" + c.chain ? "outside/e" : above) + "\n";
            }
            return text + "Deletion of tree left tree/" + c.chain + leftInPlace;
        }
        case Change::RepointALinkOnTheWay:
            // The tree the removal emptied goes; "B/tree" was never listed.
            return std::string("removal: succeeded\n") +
                   "A: directory A\nB: directory B\nB/tree: directory B/tree\nlink: link -> " +
                   (changed ? "B" : "A") + "\n";
        case Change::RenameTheTopAndMakeItAgain:
            if (!changed) {
                return "removal: succeeded\nnewcomer: directory newcomer\n";
            }
            return "removal: failed\nmoved: directory tree\ntree: directory newcomer\n"
                   "Deletion of tree left tree" +
                   leftInPlace;
    }
    return "?";
}

// Removes each case's tree as its removal does, on ext4 and on an overlay, once without
// a change and once with the change made right before the first unlink of a file of the
// deepest directory (when every directory of the tree is being emptied), and compares
// what is left with ExpectedAfterLastRmdir.
void RunLastRmdirCases(Change change, const std::vector<Removal>& removals) {
    std::vector<LastRmdirCase> cases;
    for (const Removal removal : removals) {
        for (const char* chain : {"", "x", "x/y/z"}) {
            if (*chain != '\0' || change != Change::ExchangeWithAnEmptyOutsider) {
                cases.push_back(LastRmdirCase{change, removal, chain});
            }
        }
    }
    const auto baseOf = [](size_t index, bool changed) {
        return "case" + std::to_string(index) + (changed ? "-changed" : "-unchanged");
    };
    for (const Place::Kind kind : {Place::Ext4, Place::Overlay}) {
        Place place(kind);
        for (size_t i = 0; i < cases.size(); ++i) {
            for (const bool changed : {false, true}) {
                BuildLastRmdirCase(place, baseOf(i, changed), cases[i]);
            }
        }
        if (!place.Ready()) {
            GTEST_SKIP() << place.Failure();
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            const LastRmdirCase& c = cases[i];
            for (const bool changed : {false, true}) {
                SCOPED_TRACE(std::string(NameOf(kind)) + ", " + NameOf(c.removal) + ", tree/" + c.chain +
                             (changed ? ", changed" : ", unchanged"));
                const std::string base = place.Path(baseOf(i, changed));
                const HeldDirectories held = HoldDirectories(base);
                bool madeIt = false;
                Interposer hooks;
                hooks.before = [&](Call call, int, const char* name) {
                    const bool deepFile =
                        call == Call::UnlinkAt && std::string_view(name).starts_with("deep");
                    if (changed && !madeIt && deepFile) {
                        madeIt = true;
                        MakeTheChange(place, baseOf(i, changed), c);
                    }
                };
                RecordingHost host;
                bool removed = false;
                {
                    const Interposed scope(hooks);
                    removed = Remove(c.removal, base + "/" + RemovedPath(c.change), host);
                }
                ASSERT_EQ(madeIt, changed);
                std::string outcome =
                    std::string("removal: ") + (removed ? "succeeded" : "failed") + "\n" + Layout(base, held);
                for (std::string line : host.Texts()) {
                    if (line.starts_with("Deletion of")) {
                        for (size_t at; (at = line.find(base + "/")) != std::string::npos;) {
                            line.erase(at, base.size() + 1);
                        }
                        outcome += line + "\n";
                    }
                }
                EXPECT_EQ(outcome, ExpectedAfterLastRmdir(c, changed));
            }
        }
    }
}

// A directory of the tree exchanged, while it is emptied, with an empty directory from
// outside: the outsider stays at its name, the emptied directory where the exchange put
// it, and so do the directories above; the removal says it failed, and why.
TEST(DirectoryLastRmdir, ADirectoryExchangedWhileItIsEmptiedLeavesTheOutsiderAndTheDirectoriesAbove) {
    RunLastRmdirCases(Change::ExchangeWithAnEmptyOutsider, {Removal::TryDelete, Removal::TryDeleteOpened});
}

// A link on the way to the top, pointed elsewhere while the top is emptied, changes
// nothing: the top that was emptied goes, and the directory the link leads to now stays.
TEST(DirectoryLastRmdir, ALinkOnTheWayRepointedWhileTheTopIsEmptiedChangesNothing) {
    RunLastRmdirCases(Change::RepointALinkOnTheWay, {Removal::TryDelete});
}

// The top renamed while it is emptied, and an empty directory put in its place: the
// newcomer stays, and so does the emptied top under its new name; the removal says it
// failed, and why.
TEST(DirectoryLastRmdir, ATopRenamedAndMadeAgainWhileItIsEmptiedLeavesTheNewcomer) {
    RunLastRmdirCases(Change::RenameTheTopAndMakeItAgain, {Removal::TryDelete, Removal::TryDeleteOpened});
}

}  // namespace
