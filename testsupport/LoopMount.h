#pragma once
// A file system of its own for one test, for behaviour that depends on the kind of
// file system (ext2 without birth times, say): an image file in a fresh temporary
// folder, made by a mkfs program, attached to a free loop device and mounted at "mnt"
// in the test process's mount namespace; unmounted and detached when the object goes.

#include <cstddef>
#include <string>
#include <vector>

#include "testsupport/TempDir.h"

namespace QuorvTest {

class LoopMount {
public:
    // `mkfs`: the program (looked up in the sbin and bin directories) and its options,
    // to which the image's path is appended, e.g. {"mkfs.ext2", "-q", "-I", "128"};
    // `type`: the file system type to mount. Nothing is made before Mount.
    LoopMount(std::vector<std::string> mkfs, std::string type, size_t sizeMiB = 32);
    // A copy of the image of `original` as it is now, made at once, of file system type
    // `type`: as two disks cloned from one image, with one uuid. A mounted original is
    // frozen while it is copied, so that the image holds all that was written to it,
    // whatever mount namespaces (a test's forked child, a daemon) also hold the file
    // system; an unmounted one's image is taken as it is.
    LoopMount(std::string type, const LoopMount& original);
    ~LoopMount();
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    // Makes the file system (at the first call) and mounts it. False when the machine
    // cannot (not root, no loop device, no such mkfs program or file system type):
    // Failure() says why, for a GTEST_SKIP.
    bool Mount();
    // Unmounts it (the destructor does too); Mount mounts it again, as it was left.
    void Unmount();
    bool Mounted() const { return mounted; }
    const std::string& Failure() const { return failure; }

    // `name` on the mounted file system ("" gives its root).
    std::string Path(const std::string& name = "") const;
    // The image file.
    std::string ImagePath() const { return temp.Path("image"); }

private:
    bool Fail(const std::string& what, int error);
    // Makes the image by the mkfs program, unless it is a copy (made already).
    bool MakeImage();
    // Makes the image as a copy of `original`'s.
    bool CopyImage(const LoopMount& original);

    TempDir temp;
    std::vector<std::string> mkfs;  // none for a copy
    std::string type;
    size_t sizeMiB = 0;
    bool copy = false;
    bool made = false;
    bool mounted = false;
    std::string failure;
};

}  // namespace QuorvTest
