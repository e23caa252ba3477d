// Directories exchanged (renameat2 with RENAME_EXCHANGE) at the worst moments: between
// the system calls that take an identity, and between a removal's listing and its
// entering a directory. This test program defines openat, fstatat, fstat and
// name_to_handle_at itself, so that it can act between the calls the code under test
// makes; each hands the call on to the definition it hides (the C library's, or a
// sanitizer's that hands it on in turn).

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "core/Event.h"
#include "core/FileDescriptor.h"
#include "filesystem/Directory.h"
#include "filesystem/DirectoryIdentity.h"
#include "testsupport/LoopMount.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/TempDir.h"

namespace {

enum class Call { OpenAt, FStatAt, FStat, NameToHandleAt };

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

// After the removal: the outsider, exchanged in at "sub", was not entered and keeps its
// files; the tree's own "sub", now at the outsider's place, was not touched either; the
// removal says it failed, and why.
void ExpectOutsiderLeftAlone(const TreeAndOutsider& where, bool removed, const RecordingHost& host) {
    EXPECT_FALSE(removed);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ReadOrRemoved(where.sub + "/y" + std::to_string(i)), "outside data") << i;
    }
    EXPECT_EQ(ReadOrRemoved(where.tree + "/file"), "<removed>");
    EXPECT_EQ(host.Count("Deletion of " + where.tree + " left " + where.sub +
                         " in place: it is no longer the directory that was listed"),
              1u);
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
            bool exchangedAtEntry = false;
            Interposer hooks = ExchangingAtEntry(where.sub, where.outsider, true, exchangedAtEntry);
            RecordingHost host;
            bool removed = false;
            {
                const Interposed scope(hooks);
                removed = Remove(removal, where.tree, host);
            }
            ASSERT_TRUE(exchangedAtEntry);
            ExpectOutsiderLeftAlone(where, removed, host);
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
class TwoCopiesOfOneImage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!first.Mount()) {
            GTEST_SKIP() << first.Failure();
        }
        for (const char* directory : {"tree", "tree/sub", "outside"}) {
            MakeDir(first.Path(directory));
        }
        WriteFile(first.Path("tree/file"), "tree data");
        for (int i = 0; i < 3; ++i) {
            WriteFile(first.Path("tree/sub/s" + std::to_string(i)), "tree data");
        }
        first.Unmount();
        second.emplace("ext4", first);
        ASSERT_TRUE(second->Mount()) << second->Failure();
        ASSERT_EQ(rename(second->Path("tree/sub").c_str(), second->Path("outside/Y").c_str()), 0);
        for (int i = 0; i < 3; ++i) {
            WriteFile(second->Path("outside/Y/y" + std::to_string(i)), "outside data");
        }
        ASSERT_TRUE(first.Mount()) << first.Failure();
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
    bool exchangedAtEntry = false;
    Interposer hooks = ExchangingAtEntry(where.sub, where.outsider, false, exchangedAtEntry);
    RecordingHost host;
    bool removed = false;
    {
        const Interposed scope(hooks);
        removed = Remove(GetParam(), where.tree, host);
    }
    ASSERT_TRUE(exchangedAtEntry);
    ExpectOutsiderLeftAlone(where, removed, host);
}

}  // namespace
