#pragma once
// An overlay file system for one test, as a container image gives one: lower, upper
// and work directories in a fresh temporary folder, mounted at "merged" in the test
// process's mount namespace, unmounted (and the folder removed) when the object goes.

#include <optional>
#include <string>
#include <vector>

#include "testsupport/LoopMount.h"
#include "testsupport/TempDir.h"

namespace QuorvTest {

class OverlayMount {
public:
    // Where the layers lie.
    enum class Layers {
        // All in the temporary folder: one file system, whose inode numbers the overlay
        // keeps.
        OneFileSystem,
        // The lower layer on an ext4 of its own (loop-mounted), the upper one on a tmpfs
        // of its own, as a small system's read-only root over flash or RAM. Without xino
        // the overlay numbers its directories afresh each time the kernel reads them
        // again, so an evicted directory (see CacheDrops.h) comes back with another
        // inode number.
        TwoFileSystems,
        // The lower layer on a tmpfs of its own, as a root file system unpacked into RAM;
        // the upper and work directories in the temporary folder.
        LowerOnTmpfs,
    };

    // Makes the empty layers; fill the lower one (LowerPath) before Mount. Where the
    // file systems of TwoFileSystems or LowerOnTmpfs cannot be mounted, the layers are
    // plain directories and Mount fails, saying why.
    explicit OverlayMount(Layers layers = Layers::OneFileSystem);
    // Over the lower layers `lowerLayers`, which the test made (uppermost first), with
    // the upper and work directories on a tmpfs of their own. LowerPath names the
    // uppermost.
    explicit OverlayMount(const std::vector<std::string>& lowerLayers);
    ~OverlayMount();
    OverlayMount(const OverlayMount&) = delete;
    OverlayMount& operator=(const OverlayMount&) = delete;

    // Mounts the overlay at Merged(); `extraOptions` (e.g. "nfs_export=on,index=on") are
    // added to the layers', none gives the default options. False when it cannot be
    // mounted (not root, no overlayfs in the kernel, ...): Failure() says why, for a
    // GTEST_SKIP. A child forked afterwards shares the mount; one that unshares its mount
    // namespace keeps a copy.
    bool Mount(const std::string& extraOptions = "");
    // Unmounts it (the destructor does too); what the overlay wrote stays in the upper layer.
    void Unmount();
    bool Mounted() const { return mounted; }
    const std::string& Failure() const { return failure; }

    // `name` in the lower layer, the upper layer and the merged view ("" the directory).
    std::string LowerPath(const std::string& name = "") const;
    std::string UpperPath(const std::string& name = "") const;
    std::string MergedPath(const std::string& name = "") const;

private:
    // Puts the lower layer on an ext4 and the upper and work directories on a tmpfs of
    // their own; false, with `layersFailure` set, when either cannot be mounted.
    bool MountLayerFileSystems();
    // Mounts the tmpfs for the upper and work directories; false, with `layersFailure`
    // set, when it cannot be mounted.
    bool MountUpperFileSystem();
    // Mounts the tmpfs for the lower layer; false, with `layersFailure` set, when it
    // cannot be mounted.
    bool MountLowerTmpfs();
    // Mounts a tmpfs at `home` in the temporary folder, for the `layer` layer ("upper",
    // "lower"); false, with `layersFailure` set, when it cannot be mounted.
    bool MountTmpfs(const std::string& home, const char* layer);

    TempDir temp;
    std::optional<LoopMount> lowerFileSystem;
    bool upperFileSystemMounted = false;
    bool lowerTmpfsMounted = false;
    std::string layersFailure;
    std::string lower;      // the uppermost lower layer
    std::string lowerdirs;  // all of them, as the mount options name them
    std::string upper;
    std::string work;
    bool mounted = false;
    std::string failure;
};

}  // namespace QuorvTest
