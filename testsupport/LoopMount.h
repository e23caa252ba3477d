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
    // A copy of the image of `original` (unmounted first, so that the image holds all), of
    // file system type `type`: as two disks cloned from one image, with one uuid.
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
    // Makes the image: by the mkfs program, or as a copy of `original`.
    bool MakeImage();

    TempDir temp;
    std::vector<std::string> mkfs;  // none for a copy
    std::string type;
    size_t sizeMiB = 0;
    std::string original;  // the image copied, for a copy
    bool made = false;
    bool mounted = false;
    std::string failure;
};

}  // namespace QuorvTest
