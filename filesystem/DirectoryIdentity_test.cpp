#include "filesystem/DirectoryIdentity.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/FileDescriptor.h"
#include "core/FileHandleBuffer.h"
#include "testsupport/CacheDrops.h"
#include "testsupport/ChildRun.h"
#include "testsupport/Descriptors.h"
#include "testsupport/LoopMount.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"

namespace {

using QuorvTest::TempDir;

void MakeDir(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }

FileDescriptor OpenPath(const std::string& path) {
    return FileDescriptor(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<DirectoryIdentity> IdentityOf(const std::string& path) {
    const FileDescriptor directory = OpenPath(path);
    return DirectoryIdentity::Of(directory.Get());
}

// The identity of `name` in the directory `parent`, reached by name.
std::optional<DirectoryIdentity> IdentityOf(const std::string& parent, const char* name) {
    const FileDescriptor directory = OpenPath(parent);
    return DirectoryIdentity::Of(directory.Get(), name);
}

ino_t InodeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Describes how `a` and `b` compare, for one expectation that says it all.
std::string Compared(const std::optional<DirectoryIdentity>& a, const std::optional<DirectoryIdentity>& b) {
    if (!a || !b) {
        return std::string(a ? "" : "first none") + (!a && !b ? ", " : "") + (b ? "" : "second none");
    }
    return *a == *b ? "equal" : "different";
}

// A directory is the same by its descriptor and by its name; another is another; what is
// no directory, a link, and a name that would be looked up through directories have none.
TEST(DirectoryIdentity, TellsADirectoryByItsDescriptorAndByItsNameAndNothingElse) {
    TempDir dir;
    MakeDir(dir.Path("a"));
    MakeDir(dir.Path("b"));
    dir.WriteFile("file", "");
    ASSERT_EQ(symlink("a", dir.Path("link").c_str()), 0);

    EXPECT_EQ(Compared(IdentityOf(dir.Path("a")), IdentityOf(dir.Path(), "a")), "equal");
    EXPECT_EQ(Compared(IdentityOf(dir.Path("a")), IdentityOf(dir.Path("b"))), "different");
    for (const char* name : {"file", "link", "missing", "link/", "a/", "a/.", "./a"}) {
        EXPECT_FALSE(IdentityOf(dir.Path(), name).has_value()) << name;
    }
    EXPECT_FALSE(DirectoryIdentity::Of(-1).has_value());
    const FileDescriptor file(open(dir.Path("file").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(DirectoryIdentity::Of(file.Get()).has_value());
}

// Inode numbers are handed out again at once: on ext2 with 128-byte inodes (no birth
// times) a directory made after another was removed gets its number, and must still be
// another directory.
TEST(DirectoryIdentity, ADirectoryMadeOnTheFreedInodeNumberOfAnotherIsAnother) {
    QuorvTest::LoopMount ext2({"mkfs.ext2", "-q", "-I", "128"}, "ext2");
    if (!ext2.Mount()) {
        GTEST_SKIP() << ext2.Failure();
    }
    MakeDir(ext2.Path("first"));
    const ino_t inode = InodeOf(ext2.Path("first"));
    const std::optional<DirectoryIdentity> first = IdentityOf(ext2.Path("first"));
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(rmdir(ext2.Path("first").c_str()), 0);
    std::string second;
    for (int attempt = 0; attempt < 100 && second.empty(); ++attempt) {
        const std::string path = ext2.Path("second" + std::to_string(attempt));
        MakeDir(path);
        if (InodeOf(path) == inode) {
            second = path;
        }
    }
    ASSERT_FALSE(second.empty()) << "no new directory got the freed inode number";
    EXPECT_EQ(Compared(first, IdentityOf(second)), "different");
}

// The first change below a directory of an overlay's lower layer copies it up, with a
// new birth time; it is still the same directory, by its old descriptor and by its name.
TEST(DirectoryIdentity, ADirectoryOfAnOverlaysLowerLayerKeepsItsIdentityWhenCopiedUp) {
    QuorvTest::OverlayMount overlay;
    MakeDir(overlay.LowerPath("a"));
    MakeDir(overlay.LowerPath("a/b"));
    if (!overlay.Mount()) {
        GTEST_SKIP() << overlay.Failure();
    }
    const FileDescriptor held = OpenPath(overlay.MergedPath("a/b"));
    const std::optional<DirectoryIdentity> before = DirectoryIdentity::Of(held.Get());
    ASSERT_TRUE(before.has_value());
    const FileDescriptor file(
        open(overlay.MergedPath("a/b/new").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    ASSERT_EQ(access(overlay.UpperPath("a/b").c_str(), F_OK), 0) << "the directory was not copied up";

    EXPECT_EQ(Compared(before, DirectoryIdentity::Of(held.Get())), "equal");
    EXPECT_EQ(Compared(before, IdentityOf(overlay.MergedPath("a/b"))), "equal");
    EXPECT_EQ(Compared(before, IdentityOf(overlay.MergedPath("a"), "b")), "equal");
}

// On an overlay whose layers lie on two file systems, a directory that the kernel
// evicts comes back with another inode number, while its file handle stays: it is
// still the same directory, by descriptor and by name.
TEST(DirectoryIdentity, ADirectoryOfAnOverlayOverTwoFileSystemsKeepsItsIdentityWhenEvicted) {
    QuorvTest::OverlayMount overlay(QuorvTest::OverlayMount::Layers::TwoFileSystems);
    MakeDir(overlay.LowerPath("a"));
    MakeDir(overlay.LowerPath("a/b"));
    if (!overlay.Mount()) {
        GTEST_SKIP() << overlay.Failure();
    }
    const std::string path = overlay.MergedPath("a/b");
    // Taken with no descriptor held, so that nothing keeps the directory in the caches.
    const std::optional<DirectoryIdentity> byDescriptor = IdentityOf(path);
    const std::optional<DirectoryIdentity> byName = IdentityOf(overlay.MergedPath("a"), "b");
    const ino_t inode = InodeOf(path);
    std::string failure;
    if (!QuorvTest::DropCaches(&failure)) {
        GTEST_SKIP() << failure;
    }
    if (InodeOf(path) == inode) {
        GTEST_SKIP() << "the overlay kept the directory's inode number (xino?): nothing to show";
    }

    EXPECT_EQ(Compared(byDescriptor, IdentityOf(path)), "equal");
    EXPECT_EQ(Compared(byName, IdentityOf(overlay.MergedPath("a"), "b")), "equal");
    EXPECT_EQ(Compared(byDescriptor, IdentityOf(overlay.MergedPath("a"))), "different");
}

// An overlay's handle of a directory, as the kernel makes it: three bytes of padding,
// version 0, magic 0xfb, the length from the version on, `flags` (0x4: of the upper
// layer), the type of the layer's own handle, its file system's uuid and that handle.
std::vector<unsigned char> OverlayHandleBytes(unsigned char flags, unsigned char layerType) {
    std::vector<unsigned char> bytes = {0, 0, 0, 0, 0xfb, 0, flags, layerType};
    bytes.resize(bytes.size() + 16, 0x5a);                               // the uuid
    bytes.insert(bytes.end(), {0x0c, 0, 0, 0, 0x7e, 0xe0, 0xe8, 0x3f});  // ext4's handle
    bytes[5] = static_cast<unsigned char>(bytes.size() - 3);
    return bytes;
}

// Two identities with handles are one directory when device and handle are, whatever the
// inode numbers say, except where the handle shows that another directory may have it
// too: the generic 32-bit form (types 1 and 2), which may hold a 64-bit inode number cut
// to 32 bits; an overlay's handle of an overlay below it, or of a form not known; an
// overlay's handle of a lower layer where the overlay may have several (here: a device
// that no mount has, so nothing can be learned). Without a handle, device and inode
// decide; with one never equals without.
TEST(DirectoryIdentity, HandlesDecideAndInodeNumbersCountOnlyWhereTheHandleMayNotTellApart) {
    const uint64_t noMountsDevice = makedev(4095, 1048575);
    const std::vector<unsigned char> plain = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<unsigned char> otherPlain = {1, 2, 3, 4, 5, 6, 7, 9};
    const std::vector<unsigned char> upper = OverlayHandleBytes(0x4, 1);
    const std::vector<unsigned char> lower = OverlayHandleBytes(0, 1);
    const std::vector<unsigned char> overOverlay = OverlayHandleBytes(0, 0xf8);
    const std::vector<unsigned char> overOldOverlay = OverlayHandleBytes(0x4, 0xfb);
    std::vector<unsigned char> badMagic = upper;
    badMagic[4] = 0xfa;
    std::vector<unsigned char> badLength = upper;
    badLength[5] += 1;
    const std::vector<unsigned char> oldForm(upper.begin() + 3, upper.end());  // no padding
    const std::vector<unsigned char> cutShort(upper.begin(), upper.begin() + 20);
    const auto identity = [](uint64_t device, uint64_t inode, int type,
                             const std::vector<unsigned char>& bytes) {
        return DirectoryIdentity{device, inode,
                                 type != 0 ? DirectoryIdentity::Handle(type, bytes.data(), bytes.size(), 0)
                                           : DirectoryIdentity::Handle()};
    };
    const struct {
        const char* what;
        DirectoryIdentity a;
        DirectoryIdentity b;
        bool equal;
    } cases[] = {
        {"xfs 64-bit handle, inode differs", identity(7, 10, 0x81, plain), identity(7, 12, 0x81, plain),
         true},
        {"overlay handle of the upper layer, inode renumbered", identity(7, 10, 0xf8, upper),
         identity(7, 12, 0xf8, upper), true},
        {"the same in the older form", identity(7, 10, 0xfb, oldForm), identity(7, 12, 0xfb, oldForm), true},
        {"overlay handle of a lower layer, nothing learned", identity(noMountsDevice, 10, 0xf8, lower),
         identity(noMountsDevice, 12, 0xf8, lower), false},
        {"overlay handle of a lower overlay", identity(7, 10, 0xf8, overOverlay),
         identity(7, 12, 0xf8, overOverlay), false},
        {"overlay handle of an overlay in the older form", identity(7, 10, 0xf8, overOldOverlay),
         identity(7, 12, 0xf8, overOldOverlay), false},
        {"overlay handle of another magic", identity(7, 10, 0xf8, badMagic), identity(7, 12, 0xf8, badMagic),
         false},
        {"overlay handle of another length", identity(7, 10, 0xf8, badLength),
         identity(7, 12, 0xf8, badLength), false},
        {"overlay handle cut short", identity(7, 10, 0xf8, cutShort), identity(7, 12, 0xf8, cutShort), false},
        {"overlay handle, same inode", identity(7, 10, 0xf8, overOverlay), identity(7, 10, 0xf8, overOverlay),
         true},
        {"32-bit handle, inode differs", identity(7, 10, 1, plain), identity(7, 12, 1, plain), false},
        {"32-bit handle with parent, inode differs", identity(7, 10, 2, plain), identity(7, 12, 2, plain),
         false},
        {"32-bit handle, same inode", identity(7, 10, 1, plain), identity(7, 10, 1, plain), true},
        {"another device", identity(7, 10, 0xf8, upper), identity(8, 10, 0xf8, upper), false},
        {"other handle bytes", identity(7, 10, 0x81, plain), identity(7, 10, 0x81, otherPlain), false},
        {"other handle type", identity(7, 10, 0xf8, upper), identity(7, 10, 0xfb, upper), false},
        {"no handles, same inode", identity(7, 10, 0, {}), identity(7, 10, 0, {}), true},
        {"no handles, inode differs", identity(7, 10, 0, {}), identity(7, 12, 0, {}), false},
        {"handle and none", identity(7, 10, 0xf8, upper), identity(7, 10, 0, {}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what << ", the other way round";
        EXPECT_EQ(c.a != c.b, !c.equal) << c.what;
    }
}

// A directory of an overlay's lower layer, renumbered (as the kernel's evicting it does
// on layers over two file systems), is itself where the overlay has one lower layer; where
// it has two, or its one lower layer is an overlay (exported, so that the handle carries
// the layer's own), the inode number decides. The same where the kernel refuses unique
// mount ids or statmount, and the mount table is read instead.
TEST(DirectoryIdentity, ARenumberedDirectoryIsItselfOnlyWhereNoOtherLowerLayerMayShareItsHandle) {
    QuorvTest::OverlayMount single(QuorvTest::OverlayMount::Layers::TwoFileSystems);
    MakeDir(single.LowerPath("a"));
    if (!single.Mount("index=on,nfs_export=on")) {
        GTEST_SKIP() << single.Failure();
    }
    TempDir layers;
    for (const char* directory : {"one", "one/a", "two"}) {
        MakeDir(layers.Path(directory));
    }
    QuorvTest::OverlayMount several({layers.Path("one"), layers.Path("two")});
    QuorvTest::OverlayMount stacked({single.MergedPath()});
    for (QuorvTest::OverlayMount* overlay : {&several, &stacked}) {
        if (!overlay->Mount()) {
            GTEST_SKIP() << overlay->Failure();
        }
    }
    const auto answers = [&] {
        std::string text;
        for (const std::string& path :
             {single.MergedPath("a"), several.MergedPath("a"), stacked.MergedPath("a")}) {
            const std::optional<DirectoryIdentity> listed = IdentityOf(path);
            if (!listed || !listed->HasHandle()) {
                return "no handle for " + path;
            }
            DirectoryIdentity renumbered = *listed;
            renumbered.inode += 1000;
            text += std::string(renumbered == *listed ? "itself" : "another") + " ";
        }
        return text;
    };
    const struct {
        const char* what;
        std::optional<QuorvTest::SyscallFilter> filter;
    } routes[] = {
        {"as the kernel gives them", std::nullopt},
        {"unique mount ids unknown",
         QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleWithUniqueMountId, EINVAL)},
        {"unique mount ids refused",
         QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleWithUniqueMountId, EPERM)},
        {"statmount refused", QuorvTest::SyscallFilter::FailingStatmount(EPERM)},
    };
    for (const auto& route : routes) {
        SCOPED_TRACE(route.what);
        // In a child each, so that no route finds what another learned.
        const std::optional<std::string> outcome = route.filter
                                                       ? QuorvTest::RunUnder(*route.filter, answers)
                                                       : QuorvTest::RunInChild([] { return true; }, answers);
        ASSERT_TRUE(outcome.has_value()) << "the kernel refused the seccomp filter";
        EXPECT_EQ(*outcome, "itself another another ");
    }
}

// A seccomp filter older than statx refuses it with EPERM, older container profiles
// refuse name_to_handle_at, and older kernels know no handles made for identification
// only: a directory is still known, and told from another. Without
// a handle the identity is device and inode alone, and one with a handle is never taken
// for one without: a directory whose handle was had once and then refused is not known
// again, which errs on the safe side.
TEST(DirectoryIdentity, UnderFiltersADirectoryIsStillKnownAndAHandleRefusedLaterMatchesNothing) {
    TempDir dir;
    MakeDir(dir.Path("a"));
    MakeDir(dir.Path("b"));
    const std::optional<DirectoryIdentity> outside = IdentityOf(dir.Path("a"));
    ASSERT_TRUE(outside.has_value());
    const struct {
        const char* what;
        QuorvTest::SyscallFilter filter;
        bool handles;
    } cases[] = {
        {"statx refused", QuorvTest::SyscallFilter::FailingStatx(EPERM), outside->HasHandle()},
        {"file handles refused", QuorvTest::SyscallFilter::FailingFileHandles(EPERM), false},
        // A kernel before 6.5 does not know AT_HANDLE_FID: the handle for export is had.
        {"handles for identification unknown",
         QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleForIdentityOnly, EINVAL),
         outside->HasHandle()},
        // A kernel before 6.12 does not know AT_HANDLE_MNT_ID_UNIQUE; a filter may refuse it.
        {"unique mount ids unknown",
         QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleWithUniqueMountId, EINVAL),
         outside->HasHandle()},
        {"unique mount ids refused",
         QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleWithUniqueMountId, EPERM),
         outside->HasHandle()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<std::string> outcome = QuorvTest::RunUnder(c.filter, [&] {
            const std::optional<DirectoryIdentity> a = IdentityOf(dir.Path("a"));
            return "by name: " + Compared(a, IdentityOf(dir.Path(), "a")) +
                   ", another: " + Compared(a, IdentityOf(dir.Path("b"))) +
                   ", as had outside: " + Compared(a, outside) +
                   ", handle: " + (a && a->HasHandle() ? "yes" : "no");
        });
        ASSERT_TRUE(outcome.has_value()) << "the kernel refused the seccomp filter";
        const bool sameAsOutside = c.handles == outside->HasHandle();
        EXPECT_EQ(*outcome, std::string("by name: equal, another: different, as had outside: ") +
                                (sameAsOutside ? "equal" : "different") +
                                ", handle: " + (c.handles ? "yes" : "no"));
    }
}

// The descriptors of this process beyond the standard streams, "number -> target", in
// order, on one line.
std::string OpenDescriptors() {
    std::string listed;
    for (const std::string& descriptor : QuorvTest::DescriptorsBeyondStandardStreams(getpid())) {
        listed += (listed.empty() ? "" : ", ") + descriptor;
    }
    return listed;
}

int HighestOpenDescriptor() {
    int highest = STDERR_FILENO;
    for (const std::string& descriptor : QuorvTest::DescriptorsBeyondStandardStreams(getpid())) {
        highest = std::max(highest, std::stoi(descriptor));
    }
    return highest;
}

// How long a child that should end at once may take before it counts as hung: many
// times what any machine needs, so that only one blocked for good reaches it.
constexpr std::chrono::seconds ChildLiveness{20};

// Runs `body` in a forked child that first does what a daemon does, closing every
// descriptor it inherited from 3 up; only the pipe its report goes back through is kept,
// moved above them. `body` gets the highest number its parent had open. Returns the
// report, with the wait status appended when the child ended otherwise than with status
// 0, or "hung" when it did not end in time. Call it while the test has no other threads.
std::string RunInDaemonChild(const std::function<std::string(int inheritedUpTo)>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return std::string("pipe failed: ") + std::strerror(errno);
    }
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    const int inheritedUpTo = HighestOpenDescriptor();
    const pid_t child = fork();
    if (child < 0) {
        return std::string("fork failed: ") + std::strerror(errno);
    }
    if (child == 0) {
        const int channel = fcntl(writer.Get(), F_DUPFD_CLOEXEC, inheritedUpTo + 1);
        if (channel < 0 || close_range(3, channel - 1, 0) != 0 || close_range(channel + 1, ~0U, 0) != 0) {
            _exit(126);
        }
        std::string text;
        try {
            text = body(inheritedUpTo);
        } catch (const std::exception& error) {
            text = std::string("threw: ") + error.what();
        }
        for (size_t at = 0; at < text.size();) {
            const ssize_t count = write(channel, text.data() + at, text.size() - at);
            if (count <= 0 && errno != EINTR) {
                break;
            }
            at += count > 0 ? static_cast<size_t>(count) : 0;
        }
        _exit(0);
    }
    writer.Reset();
    const auto deadline = std::chrono::steady_clock::now() + ChildLiveness;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{reader.Get(), POLLIN, 0};
        const int ready = poll(&readable, 1, 100);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t count = read(reader.Get(), buffer, sizeof buffer);
        if (count == 0 || (count < 0 && errno != EINTR)) {
            break;
        }
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
        }
    }
    const std::optional<int> status = QuorvTest::AwaitChildUntil(child, deadline);
    if (!status) {
        return text + " (hung)";
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        text += " (the child ended with wait status " + std::to_string(*status) + ")";
    }
    return text;
}

// A directory of a single-lower overlay whose layers lie on two file systems, and the
// same directory as it comes back renumbered once the kernel evicted it. Taking the two
// for one needs to know how many lower layers the mount has: these tests make the
// library learn that where it must leave the caller's descriptors alone and never block.
class RenumberedDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeDir(overlay.LowerPath("a")));
        if (!overlay.Mount()) {
            GTEST_SKIP() << overlay.Failure();
        }
        identity = IdentityOf(overlay.MergedPath("a"));
        ASSERT_TRUE(identity.has_value());
        if (!identity->HasHandle()) {
            GTEST_SKIP() << "the overlay gives no file handles: a renumbered directory cannot be known";
        }
        renumbered = identity;
        renumbered->inode += 1;
    }

    // Whether the renumbered directory passes for itself, as it must.
    bool TakenForItself() const { return *identity == *renumbered; }

    QuorvTest::OverlayMount overlay{QuorvTest::OverlayMount::Layers::TwoFileSystems};
    std::optional<DirectoryIdentity> identity;
    std::optional<DirectoryIdentity> renumbered;
};

// The library may read the mount table, but holds nothing open once it answered: not in
// the process, and not in a child, which has copies of its parent's descriptors.
TEST_F(RenumberedDirectory, DecidingLeavesNoDescriptorOpenInTheProcessNorInAChild) {
    const std::string before = OpenDescriptors();
    ASSERT_TRUE(TakenForItself());
    EXPECT_EQ(OpenDescriptors(), before) << "after the first answer";
    ASSERT_TRUE(TakenForItself());
    EXPECT_EQ(OpenDescriptors(), before) << "after the second answer";

    const std::optional<std::string> inChild = QuorvTest::RunInChild(
        [] { return true; },
        [&] {
            const std::string inherited = OpenDescriptors();
            const bool same = TakenForItself();
            const std::string after = OpenDescriptors();
            return std::string(same ? "the same directory" : "another directory") +
                   (after == inherited ? "" : "; inherited: " + inherited + "; after the answer: " + after);
        });
    EXPECT_EQ(inChild, "the same directory");
}

// A daemon closes what it inherited and opens files of its own, on numbers its parent's
// library may have used. The child's file is put on every number its parent had open, so
// that whichever the library held is among them: each must still take the records
// written through it, into that one file.
TEST_F(RenumberedDirectory, ADaemonChildsOwnFileStaysOpenAndWholeWhenItDecides) {
    // As the daemon's parent would have, before it forked.
    ASSERT_TRUE(TakenForItself());
    const TempDir dir;
    const std::string path = dir.Path("records");
    const std::string report = RunInDaemonChild([&](int inheritedUpTo) {
        const int own = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        struct stat file {};
        if (own < 0 || fstat(own, &file) != 0) {
            return std::string("cannot open its own file: ") + std::strerror(errno);
        }
        for (int number = 3; number <= inheritedUpTo; ++number) {
            if (number != own && dup2(own, number) != number) {
                return "cannot put its file on " + std::to_string(number) + ": " + std::strerror(errno);
            }
        }
        std::string report = TakenForItself() ? "the same directory" : "another directory";
        std::vector<std::string> records;
        for (int number = 3; number <= inheritedUpTo; ++number) {
            const std::string record = "record written through " + std::to_string(number) + "\n";
            records.push_back(record);
            const ssize_t written = write(number, record.data(), record.size());
            if (written != static_cast<ssize_t>(record.size())) {
                report += "; writing through " + std::to_string(number) + ": " +
                          (written < 0 ? std::strerror(errno) : "cut short");
            }
            struct stat named {};
            if (fstat(number, &named) != 0 || named.st_dev != file.st_dev || named.st_ino != file.st_ino) {
                report += "; " + std::to_string(number) + " no longer names its file";
            }
        }
        const std::string content = QuorvTest::ReadWholeFile(path);
        std::string whole;
        for (const std::string& record : records) {
            whole += record;
            if (content.find(record) == std::string::npos) {
                report += "; the file lacks the " + record.substr(0, record.size() - 1);
            }
        }
        if (content != whole) {
            report += "; the file holds " + std::to_string(content.size()) + " bytes, not " +
                      std::to_string(whole.size());
        }
        return report;
    });
    EXPECT_EQ(report, "the same directory");
}

// Mounts a small tmpfs in a temporary directory and unmounts it again, over and over on
// a thread of its own, so that the mount table changes all the time; stops, with nothing
// left mounted, when the object goes.
class ChangingMountTable {
public:
    ChangingMountTable() {
        if (!MountAndUnmount()) {
            failure = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        thread = std::jthread([this](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                MountAndUnmount();
            }
        });
    }
    ChangingMountTable(const ChangingMountTable&) = delete;
    ChangingMountTable& operator=(const ChangingMountTable&) = delete;

    void Stop() {
        thread.request_stop();
        if (thread.joinable()) {
            thread.join();
        }
    }
    const std::string& Failure() const { return failure; }
    long Changes() const { return changes.load(); }

private:
    bool MountAndUnmount() {
        const std::string target = dir.Path();
        if (mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return false;
        }
        if (umount2(target.c_str(), 0) != 0) {
            umount2(target.c_str(), MNT_DETACH);
        }
        changes += 2;
        return true;
    }

    TempDir dir;
    std::atomic<long> changes{0};
    std::string failure;
    std::jthread thread;  // last: it goes first, before what it uses
};

// Threads that ask `question` over and over until stopped (at the latest when the object
// goes), counting the answers.
class AskingThreads {
public:
    AskingThreads(int count, std::function<bool()> question) : question(std::move(question)) {
        for (int made = 0; made < count; ++made) {
            threads.emplace_back([this](const std::stop_token& stop) {
                while (!stop.stop_requested()) {
                    ++(this->question() ? yes : no);
                }
            });
        }
    }

    void Stop() {
        for (std::jthread& thread : threads) {
            thread.request_stop();
        }
        threads.clear();
    }
    long Yes() const { return yes.load(); }
    long No() const { return no.load(); }

private:
    const std::function<bool()> question;
    std::atomic<long> yes{0};
    std::atomic<long> no{0};
    std::vector<std::jthread> threads;  // last: they go first, before what they use
};

// How children of a test ended: with exit status 0, with 1, otherwise, or not at all.
struct ChildEnds {
    int zero = 0;
    int one = 0;
    int otherwise = 0;
    int hung = 0;
};

// Children of a test, killed and reaped should the test end before it awaited them.
class ForkedChildren {
public:
    ForkedChildren() = default;
    ForkedChildren(const ForkedChildren&) = delete;
    ForkedChildren& operator=(const ForkedChildren&) = delete;
    ~ForkedChildren() {
        for (const pid_t child : pending) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    void Add(pid_t child) { pending.push_back(child); }

    // Awaits them all, killing those not ended by `deadline`.
    ChildEnds AwaitAll(std::chrono::steady_clock::time_point deadline) {
        ChildEnds ends;
        for (const pid_t child : pending) {
            const std::optional<int> status = QuorvTest::AwaitChildUntil(child, deadline);
            if (!status) {
                ++ends.hung;
            } else if (WIFEXITED(*status) && WEXITSTATUS(*status) <= 1) {
                ++(WEXITSTATUS(*status) == 0 ? ends.zero : ends.one);
            } else {
                ++ends.otherwise;
            }
        }
        pending.clear();
        return ends;
    }

private:
    std::vector<pid_t> pending;
};

// A fork copies no other thread, and nothing any of them held may keep the child
// waiting: children forked while other threads ask about the mount, and while the mount
// table changes (so that what was learned about it is learned again), each answer and end.
TEST_F(RenumberedDirectory, EveryChildForkedWhileThreadsAskAndTheMountTableChangesAnswersAndEnds) {
    ASSERT_TRUE(TakenForItself());
    ChangingMountTable mountTable;
    if (!mountTable.Failure().empty()) {
        GTEST_SKIP() << mountTable.Failure();
    }
    AskingThreads asking(4, [this] { return TakenForItself(); });
    const auto started = std::chrono::steady_clock::now();
    while (asking.Yes() + asking.No() < 1000 || mountTable.Changes() < 100) {
        ASSERT_LT(std::chrono::steady_clock::now() - started, ChildLiveness)
            << "the threads got no way: " << asking.Yes() + asking.No() << " answers, "
            << mountTable.Changes() << " changes of the mount table";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    constexpr int ChildCount = 30;
    ForkedChildren children;
    for (int forked = 0; forked < ChildCount; ++forked) {
        const pid_t child = fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            _exit(TakenForItself() ? 0 : 1);
        }
        children.Add(child);
        // So that the forks fall at many different points of the other threads' work.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    asking.Stop();
    mountTable.Stop();

    const auto told = [](const ChildEnds& ends) {
        return std::to_string(ends.zero) + " said the same directory, " + std::to_string(ends.one) +
               " said another, " + std::to_string(ends.otherwise) + " ended otherwise, " +
               std::to_string(ends.hung) + " hung";
    };
    EXPECT_EQ(told(children.AwaitAll(std::chrono::steady_clock::now() + ChildLiveness)),
              told(ChildEnds{.zero = ChildCount}));
    EXPECT_EQ(asking.No(), 0) << "the asking threads took the renumbered directory for another";
}

}  // namespace
