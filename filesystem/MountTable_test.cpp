#include "filesystem/MountTable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/FileHandleBuffer.h"
#include "testsupport/LoopMount.h"
#include "testsupport/OverlayMount.h"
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
         MountTable::Line{52, "overlay", "rw,lowerdir=/a:/b,upperdir=/u,workdir=/w"}},
        {"28 1 254:0 / / rw,relatime shared:1 master:2 - ext4 /dev/vda rw,discard",
         MountTable::Line{28, "ext4", "rw,discard"}},
        {"40 32 0:38 / /x\\040y rw - fuse.my\\040fs src rw", MountTable::Line{40, "fuse.my fs", "rw"}},
        {"52 28 0:42 / /tmp/m rw overlay overlay rw", std::nullopt},      // no "-"
        {"x2 28 0:42 / /tmp/m rw - overlay overlay rw", std::nullopt},    // no number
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

// The mount id that name_to_handle_at gives for `path`, with a handle for identification
// only (AT_HANDLE_FID), which an overlay gives without nfs_export; 0 when it gives none.
int MountIdOf(const std::string& path) {
    constexpr int HandleForIdentification = 0x200;
    FileHandleBuffer handle;
    int mountId = 0;
    return name_to_handle_at(AT_FDCWD, path.c_str(), handle.Get(), &mountId, HandleForIdentification) == 0
               ? mountId
               : 0;
}

// Mounts `overlay` with the options given; skips the test when the machine cannot.
#define MOUNT_OR_SKIP(overlay, ...)          \
    if (!(overlay).Mount(__VA_ARGS__)) {     \
        GTEST_SKIP() << (overlay).Failure(); \
    }

// Handles are shared only where an overlay has several lower layers holding
// directories, or one that is an overlay itself.
TEST(MountTable, HandlesMayBeSharedOnOverlaysOfSeveralLowerLayersOrOfAnOverlay) {
    OverlayMount single(OverlayMount::Layers::TwoFileSystems);
    MOUNT_OR_SKIP(single);
    QuorvTest::TempDir layers;
    for (const char* layer : {"a", "b", "data"}) {
        ASSERT_EQ(mkdir(layers.Path(layer).c_str(), 0755), 0);
    }
    OverlayMount several({layers.Path("a"), layers.Path("b")});
    MOUNT_OR_SKIP(several);
    OverlayMount stacked({single.MergedPath()});
    MOUNT_OR_SKIP(stacked);

    EXPECT_FALSE(MountTable::MayShareHandles(MountIdOf(single.MergedPath())));
    EXPECT_FALSE(MountTable::MayShareHandles(MountIdOf(single.LowerPath()))) << "the lower layer's own ext4";
    EXPECT_TRUE(MountTable::MayShareHandles(MountIdOf(several.MergedPath())));
    EXPECT_TRUE(MountTable::MayShareHandles(MountIdOf(stacked.MergedPath())));
    EXPECT_TRUE(MountTable::MayShareHandles(0)) << "a mount the table does not hold";
}

// A mount id is given to a new mount once its old one is gone (the lowest free one):
// what was learned about the old one is not kept for the new one. Overlays whose layers
// all lie on one file system, mounted one right after the other.
TEST(MountTable, WhatWasLearnedOfAMountGoesWithIt) {
    QuorvTest::LoopMount ext4({"mkfs.ext4", "-q"}, "ext4");
    if (!ext4.Mount()) {
        GTEST_SKIP() << ext4.Failure();
    }
    for (const char* directory : {"a", "b", "upper", "work", "merged"}) {
        ASSERT_EQ(mkdir(ext4.Path(directory).c_str(), 0755), 0);
    }
    const std::string merged = ext4.Path("merged");
    // Mounted with two layers each (an overlay takes a mount id for each of its layers,
    // then one for itself), so that the second one can get the first one's ids.
    const auto mountOverlay = [&](const std::string& layers) {
        return mount("overlay", merged.c_str(), "overlay", 0, layers.c_str()) == 0 ? MountIdOf(merged) : 0;
    };
    const std::string single =
        "lowerdir=" + ext4.Path("a") + ",upperdir=" + ext4.Path("upper") + ",workdir=" + ext4.Path("work");
    const std::string several = "lowerdir=" + ext4.Path("a") + ":" + ext4.Path("b");
    // Another process may take the freed id first: a few tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int first = mountOverlay(single);
        if (first == 0) {
            GTEST_SKIP() << "cannot mount an overlay: " << strerror(errno);
        }
        ASSERT_FALSE(MountTable::MayShareHandles(first));
        ASSERT_EQ(umount(merged.c_str()), 0);
        const int second = mountOverlay(several);
        ASSERT_NE(second, 0) << strerror(errno);
        const bool mayShare = MountTable::MayShareHandles(second);
        ASSERT_EQ(umount(merged.c_str()), 0);
        if (second == first) {
            EXPECT_TRUE(mayShare);
            return;
        }
    }
    GTEST_SKIP() << "no new mount got the freed mount id, in 20 tries";
}

// Without /proc nothing can be learned: the safe side.
TEST(MountTable, WithoutProcHandlesMayBeShared) {
    OverlayMount single(OverlayMount::Layers::TwoFileSystems);
    MOUNT_OR_SKIP(single);
    ASSERT_FALSE(MountTable::MayShareHandles(MountIdOf(single.MergedPath())));
    const std::optional<std::string> outcome = QuorvTest::RunWithoutProc([&] {
        // The namespace's mounts are copies, with ids of their own.
        const int mountId = MountIdOf(single.MergedPath());
        return std::string(mountId == 0                           ? "no mount id"
                           : MountTable::MayShareHandles(mountId) ? "may"
                                                                  : "not");
    });
    if (!outcome) {
        GTEST_SKIP() << "cannot leave /proc behind";
    }
    EXPECT_EQ(*outcome, "may");
}

}  // namespace
