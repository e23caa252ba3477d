#include "filesystem/MountTable.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/FileHandleBuffer.h"
#include "testsupport/Descriptors.h"
#include "testsupport/LoopMount.h"
#include "testsupport/MountIds.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"
#include "testsupport/WithoutProc.h"

namespace {

using QuorvTest::OverlayMount;
using Layers = std::vector<std::string>;

TEST(MountTable, ParsesTheIdTypeAndSuperOptionsOfALine) {
    const struct {
        const char* line;
        std::optional<MountTable::Line> parsed;
    } cases[] = {
        {"52 28 0:42 / /tmp/m rw,relatime - overlay overlay rw,lowerdir=/a:/b,upperdir=/u,workdir=/w",
         MountTable::Line{52, makedev(0, 42), "overlay", "rw,lowerdir=/a:/b,upperdir=/u,workdir=/w"}},
        {"28 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw,discard",
         MountTable::Line{28, makedev(254, 0), "ext4", "rw,discard"}},
        {"40 32 0:38 / /x\\040y rw - fuse.my\\040fs src rw",
         MountTable::Line{40, makedev(0, 38), "fuse.my fs", "rw"}},
        {"41 32 259:1048575 / /big rw - xfs /dev/x rw",
         MountTable::Line{41, makedev(259, 1048575), "xfs", "rw"}},
        {"52 28 0:42 / /tmp/m rw overlay overlay rw", std::nullopt},      // no "-"
        {"x2 28 0:42 / /tmp/m rw - overlay overlay rw", std::nullopt},    // no number
        {"52 28 0-42 / /tmp/m rw - overlay overlay rw", std::nullopt},    // no device
        {"52 28 0: / /tmp/m rw - overlay overlay rw", std::nullopt},      // half a device
        {"52 28 0:4x / /tmp/m rw - overlay overlay rw", std::nullopt},    // not a number
        {"52 28 0:42 / - overlay overlay rw", std::nullopt},              // too few fields
        {"52 28 0:42 / /m rw - overlay overlay rw extra", std::nullopt},  // too many
        {"52 28 0:42 / /m rw - bad\\9type src rw", std::nullopt},         // a broken escape
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<MountTable::Line> parsed = MountTable::Parse(c.line);
        ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.line;
        if (parsed) {
            EXPECT_EQ(parsed->mountId, c.parsed->mountId) << c.line;
            EXPECT_EQ(parsed->device, c.parsed->device) << c.line;
            EXPECT_EQ(parsed->type, c.parsed->type) << c.line;
            EXPECT_EQ(parsed->superOptions, c.parsed->superOptions) << c.line;
        }
    }
}

TEST(MountTable, FindsTheLowerLayersThatHoldDirectories) {
    const struct {
        const char* options;
        std::optional<Layers> layers;
    } cases[] = {
        {"rw,lowerdir=/l,upperdir=/u,workdir=/w", Layers{"/l"}},
        {"ro,lowerdir=/a:/b:/c", Layers{"/a", "/b", "/c"}},
        // Data-only layers hold no directories.
        {"ro,lowerdir=/a::/data1::/data2", Layers{"/a"}},
        {"ro,lowerdir=/a:/b::/data", Layers{"/a", "/b"}},
        // The mounter escapes ':' with '\'; the table escapes '\', ' ' and ','.
        {"rw,lowerdir=/l\\134:1\\040x\\134\\054y=z\\134\\134w,upperdir=/u", Layers{"/l:1 x,y=z\\w"}},
        {"rw,lowerdir=/a\\134:b:/c", Layers{"/a:b", "/c"}},
        // The new mount interface names each layer on its own, verbatim but for the
        // table's escapes.
        {"ro,lowerdir+=/a,lowerdir+=/l:1\\040x\\054y=z\\134w,datadir+=/d", Layers{"/a", "/l:1 x,y=z\\w"}},
        {"ro,lowerdir+=/a,datadir+=/d1,datadir+=/d2", Layers{"/a"}},
        // Not understood.
        {"rw,upperdir=/u,workdir=/w", std::nullopt},
        {"rw,lowerdir=,upperdir=/u", std::nullopt},
        {"rw,lowerdir=/a:,upperdir=/u", std::nullopt},
        {"rw,lowerdir=/a::", Layers{"/a"}},
        {"rw,lowerdir=:/a", std::nullopt},
        {"rw,lowerdir=/a\\134", std::nullopt},
        {"rw,lowerdir=/a\\9", std::nullopt},
        {"ro,datadir+=/d", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MountTable::OverlayLowerLayers(c.options), c.layers) << c.options;
    }
}

// What a question about the file system of a directory names: its device, and the unique
// id of the mount it was reached through (0 where the kernel gives none).
struct MountOf {
    uint64_t device = 0;
    uint64_t uniqueMountId = 0;
};

MountOf MountOfPath(const std::string& path) {
    MountOf mount;
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    mount.device = status.st_dev;
    FileHandleBuffer handle;
    if (name_to_handle_at(AT_FDCWD, path.c_str(), handle.Get(), reinterpret_cast<int*>(&mount.uniqueMountId),
                          HandleForIdentityOnly | HandleWithUniqueMountId) != 0) {
        mount.uniqueMountId = 0;
    }
    return mount;
}

// The answers for the file system of `path`: by the kernel about its mount ("kernel") and
// by the mount table alone ("table"), as "kernel: may, table: may".
std::string AnswersFor(const std::string& path) {
    const MountOf mount = MountOfPath(path);
    const auto said = [](bool mayShare) { return mayShare ? "may" : "not"; };
    return std::string("kernel: ") +
           (mount.uniqueMountId == 0 ? "no unique id"
                                     : said(MountTable::MayShareHandles(mount.device, mount.uniqueMountId))) +
           ", table: " + said(MountTable::MayShareHandles(mount.device, 0));
}

// Mounts `overlay` with the options given; skips the test when the machine cannot.
#define MOUNT_OR_SKIP(overlay, ...)          \
    if (!(overlay).Mount(__VA_ARGS__)) {     \
        GTEST_SKIP() << (overlay).Failure(); \
    }

// Handles are shared only where an overlay has several lower layers holding directories.
// An overlay whose one lower layer is an overlay shows that in its handles, not here. The
// kernel says so about the mount itself, and the mount table about the device; where the
// kernel refuses statmount, the table is read, and closed again.
TEST(MountTable, HandlesMayBeSharedOnOverlaysOfSeveralLowerLayers) {
    OverlayMount single(OverlayMount::Layers::TwoFileSystems);
    MOUNT_OR_SKIP(single);
    QuorvTest::TempDir layers;
    for (const char* layer : {"a", "b"}) {
        ASSERT_EQ(mkdir(layers.Path(layer).c_str(), 0755), 0);
    }
    OverlayMount several({layers.Path("a"), layers.Path("b")});
    MOUNT_OR_SKIP(several);
    OverlayMount stacked({single.MergedPath()});
    MOUNT_OR_SKIP(stacked);
    if (MountOfPath(single.MergedPath()).uniqueMountId == 0) {
        GTEST_SKIP() << "the kernel gives no unique mount ids (Linux 6.12)";
    }
    const struct {
        const char* what;
        std::string path;
        const char* answers;
    } cases[] = {
        {"one lower layer", single.MergedPath(), "kernel: not, table: not"},
        {"its lower layer's own ext4", single.LowerPath(), "kernel: not, table: not"},
        {"two lower layers", several.MergedPath(), "kernel: may, table: may"},
        {"one lower layer that is an overlay", stacked.MergedPath(), "kernel: not, table: not"},
    };
    // First in a child that has learned nothing yet, so that every answer is learned there.
    const std::optional<std::string> refused =
        QuorvTest::RunUnder(QuorvTest::SyscallFilter::FailingStatmount(ENOSYS), [&] {
            const std::vector<std::string> before = QuorvTest::DescriptorsBeyondStandardStreams(getpid());
            std::string text;
            for (const auto& c : cases) {
                text += AnswersFor(c.path) + "\n";
            }
            return text + (QuorvTest::DescriptorsBeyondStandardStreams(getpid()) == before
                               ? "no descriptor left open"
                               : "a descriptor left open");
        });
    ASSERT_TRUE(refused.has_value()) << "the kernel refused the seccomp filter";
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AnswersFor(c.path), c.answers);
        expected += std::string(c.answers) + "\n";
    }
    EXPECT_EQ(*refused, expected + "no descriptor left open") << "statmount refused";

    // A mount the kernel does not know (gone, or of another namespace) leaves the table.
    const uint64_t noSuchDevice = makedev(4095, 1048575);
    const uint64_t noSuchMount = UINT64_MAX >> 2;
    EXPECT_FALSE(MountTable::MayShareHandles(MountOfPath(single.MergedPath()).device, noSuchMount));
    EXPECT_TRUE(MountTable::MayShareHandles(MountOfPath(several.MergedPath()).device, noSuchMount));
    EXPECT_TRUE(MountTable::MayShareHandles(noSuchDevice, noSuchMount)) << "a device the table does not show";
    EXPECT_TRUE(MountTable::MayShareHandles(noSuchDevice, 0));
}

// What was learned about a mount is never taken for another's: the kernel's answers are
// kept under ids that no other mount gets, and the table is read afresh, though a new
// mount gets the old, reusable mount id and the device number that a mount just gone had.
TEST(MountTable, WhatWasLearnedOfAMountIsNeverTakenForAnothers) {
    QuorvTest::LoopMount ext4({"mkfs.ext4", "-q"}, "ext4");
    if (!ext4.Mount()) {
        GTEST_SKIP() << ext4.Failure();
    }
    for (const char* directory : {"a", "b", "upper", "work", "merged"}) {
        ASSERT_EQ(mkdir(ext4.Path(directory).c_str(), 0755), 0);
    }
    const std::string merged = ext4.Path("merged");
    const std::string single =
        "lowerdir=" + ext4.Path("a") + ",upperdir=" + ext4.Path("upper") + ",workdir=" + ext4.Path("work");
    const std::string several = "lowerdir=" + ext4.Path("a") + ":" + ext4.Path("b");
    // An overlay takes an id for each of its layers, then one for itself: mounted with two
    // layers each, the second one can get the first one's ids. Another process may take
    // the freed ones first: a few tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (mount("overlay", merged.c_str(), "overlay", 0, single.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount an overlay: " << strerror(errno);
        }
        const int firstId = QuorvTest::ReusableMountIdOf(merged);
        const uint64_t firstDevice = MountOfPath(merged).device;
        ASSERT_EQ(AnswersFor(merged), "kernel: not, table: not");
        ASSERT_EQ(umount(merged.c_str()), 0);
        ASSERT_EQ(mount("overlay", merged.c_str(), "overlay", 0, several.c_str()), 0) << strerror(errno);
        const bool reused =
            QuorvTest::ReusableMountIdOf(merged) == firstId && MountOfPath(merged).device == firstDevice;
        const std::string answers = AnswersFor(merged);
        ASSERT_EQ(umount(merged.c_str()), 0);
        if (reused) {
            EXPECT_EQ(answers, "kernel: may, table: may");
            return;
        }
    }
    GTEST_SKIP() << "no new mount got the freed mount id and device, in 20 tries";
}

// Without /proc the kernel is still asked about the mount itself; where it refuses
// statmount too, nothing can be learned: the safe side.
TEST(MountTable, WithoutProcTheKernelIsAskedAndWithoutEitherHandlesMayBeShared) {
    OverlayMount single(OverlayMount::Layers::TwoFileSystems);
    MOUNT_OR_SKIP(single);
    if (MountOfPath(single.MergedPath()).uniqueMountId == 0) {
        GTEST_SKIP() << "the kernel gives no unique mount ids (Linux 6.12)";
    }
    for (const bool statmountRefused : {false, true}) {
        SCOPED_TRACE(statmountRefused ? "statmount refused" : "statmount given");
        const std::optional<std::string> outcome = QuorvTest::RunWithoutProc([&] {
            if (statmountRefused && !QuorvTest::SyscallFilter::FailingStatmount(ENOSYS).Install()) {
                return std::string("the kernel refused the seccomp filter");
            }
            // The namespace's mounts are copies, with ids of their own.
            return AnswersFor(single.MergedPath());
        });
        if (!outcome) {
            GTEST_SKIP() << "cannot leave /proc behind";
        }
        EXPECT_EQ(*outcome, statmountRefused ? "kernel: may, table: may" : "kernel: not, table: may");
    }
}

}  // namespace
