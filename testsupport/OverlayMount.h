#pragma once
// An overlay file system for one test, as a container image gives one: lower, upper
// and work directories in a fresh temporary folder, mounted at "merged" in the test
// process's mount namespace, unmounted (and the folder removed) when the object goes.

#include <string>

#include "testsupport/TempDir.h"

namespace QuorvTest {

class OverlayMount {
public:
    // Makes the empty layers; fill the lower one (LowerPath) before Mount.
    OverlayMount();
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
    TempDir temp;
    bool mounted = false;
    std::string failure;
};

}  // namespace QuorvTest
