/*
 * Makes a loop-mounted file system for tests. The first constructor creates a sparse image of
 * sizeMiB, formats it with the given mkfs program, attaches it to a free loop device with
 * autoclear, and mounts it at "mnt" in the temporary folder. The copy constructor copies another
 * mount's image, freezing that file system while it is copied. Mount creates the image and the
 * mount point only once (the `made` flag) and can be called again after Unmount. Every failure
 * stores a readable message in `failure` and returns false rather than throwing.
 */
#include "testsupport/LoopMount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/FileDescriptor.h"
#include "testsupport/ChildRun.h"

namespace QuorvTest {

namespace {

// `program` in the usual sbin and bin directories; empty when none holds it.
std::string FindProgram(const std::string& program) {
    // The sbin directories are searched before the bin directories, and the first executable match
    // wins.
    for (const char* directory : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        const std::string candidate = directory + program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// The loop device `number` opened for reading and writing; where /dev lacks its node (a
// container's /dev), through a node of its own made in `folder`.
FileDescriptor OpenLoopDevice(int number, const TempDir& folder) {
    const std::string path = "/dev/loop" + std::to_string(number);
    FileDescriptor device(open(path.c_str(), O_RDWR | O_CLOEXEC));
    // Only a missing node leads to making one; other open errors are returned as they are.
    if (!device && errno == ENOENT) {
        const std::string node = folder.Path("loop" + std::to_string(number));
        // Removes any node left from an earlier use of the same number, so mknod does not fail
        // because the name exists.
        unlink(node.c_str());
        if (mknod(node.c_str(), S_IFBLK | 0600, makedev(7, number)) == 0) {
            device = FileDescriptor(open(node.c_str(), O_RDWR | O_CLOEXEC));
        }
    }
    return device;
}

}  // namespace

LoopMount::LoopMount(std::vector<std::string> mkfs, std::string type, size_t sizeMiB)
    : mkfs(std::move(mkfs)), type(std::move(type)), sizeMiB(sizeMiB) {}

LoopMount::LoopMount(std::string type, const LoopMount& original) : type(std::move(type)), copy(true) {
    CopyImage(original);
}

LoopMount::~LoopMount() { Unmount(); }

void LoopMount::Unmount() {
    if (!mounted) {
        return;
    }
    // The loop device clears itself once the last user is gone (autoclear).
    if (umount2(Path().c_str(), 0) != 0) {
        umount2(Path().c_str(), MNT_DETACH);
    }
    mounted = false;
}

bool LoopMount::Fail(const std::string& what, int error) {
    // Example: Fail("mkdir /m", EEXIST) stores "mkdir /m: File exists"; an error of 0 adds no
    // suffix.
    failure = what + (error != 0 ? std::string(": ") + std::strerror(error) : std::string());
    return false;
}

bool LoopMount::MakeImage() {
    const std::string image = ImagePath();
    if (copy) {
        // A copy's image was written by CopyImage in the constructor, so the copy succeeded only
        // if no failure was recorded.
        return failure.empty();
    }
    {
        const FileDescriptor file(open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The shift turns MiB into bytes (64 gives 67108864). ftruncate creates a sparse file of
        // that size.
        if (!file || ftruncate(file.Get(), static_cast<off_t>(sizeMiB) << 20) != 0) {
            return Fail("cannot make the image " + image, errno);
        }
    }
    std::vector<std::string> command = mkfs;
    // The program name is replaced by its full path, and the image path is appended as the last
    // argument.
    command[0] = FindProgram(mkfs[0]);
    if (command[0].empty()) {
        return Fail(mkfs[0] + " is not installed", 0);
    }
    command.push_back(image);
    const int status = RunProgram(command, true);
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return Fail(mkfs[0] + " failed, wait status " + std::to_string(status), 0);
    }
    return true;
}

bool LoopMount::CopyImage(const LoopMount& original) {
    // Frozen, a file system has written all it holds and keeps its image as it is until
    // thawed; unmounting it would not do, where another namespace holds it too.
    const FileDescriptor root(
        original.Mounted() ? open(original.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    // A mount is frozen only when it was open; an unmounted original is copied without freezing.
    const bool frozen = root && ioctl(root.Get(), FIFREEZE, 0) == 0;
    if (original.Mounted() && !frozen) {
        return Fail("cannot freeze " + original.Path(), errno);
    }
    std::error_code error;
    const bool copied = std::filesystem::copy_file(original.ImagePath(), ImagePath(), error);
    if (frozen) {
        // Thawed whether or not the copy succeeded, so the original never stays frozen.
        ioctl(root.Get(), FITHAW, 0);
    }
    if (!copied) {
        return Fail("cannot copy " + original.ImagePath() + " to " + ImagePath() + ": " + error.message(), 0);
    }
    return true;
}

bool LoopMount::Mount() {
    if (mounted) {
        return true;
    }
    const std::string image = ImagePath();
    const std::string mountPoint = Path();
    if (!made) {
        if (!MakeImage()) {
            return false;
        }
        if (mkdir(mountPoint.c_str(), 0755) != 0) {
            return Fail("mkdir " + mountPoint, errno);
        }
        made = true;
    }
    // The backing descriptor closes when Mount returns; from then on the attached loop device
    // keeps the image open.
    const FileDescriptor backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    const FileDescriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!backing || !control) {
        return Fail(backing ? "cannot open /dev/loop-control" : "cannot open " + image, errno);
    }
    // Another process may take the free device first: tests that run side by side attach
    // dozens at once, so as many tries as that.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int number = ioctl(control.Get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            return Fail("no free loop device", errno);
        }
        const FileDescriptor device = OpenLoopDevice(number, temp);
        if (!device) {
            return Fail("cannot open loop device " + std::to_string(number), errno);
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing.Get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(device.Get(), LOOP_CONFIGURE, &config) != 0) {
            // EBUSY means another process took this device between GET_FREE and CONFIGURE, so a
            // new free number is requested.
            if (errno == EBUSY) {
                continue;
            }
            return Fail("cannot attach " + image + " to loop device " + std::to_string(number), errno);
        }
        const std::string devicePath = "/dev/loop" + std::to_string(number);
        // Mounts through /dev when that node exists, otherwise through the node OpenLoopDevice
        // made in the temporary folder.
        const std::string source =
            access(devicePath.c_str(), F_OK) == 0 ? devicePath : temp.Path("loop" + std::to_string(number));
        if (mount(source.c_str(), mountPoint.c_str(), type.c_str(), 0, nullptr) != 0) {
            return Fail("cannot mount " + source + " as " + type, errno);
        }
        mounted = true;
        return true;
    }
    return Fail("every free loop device was taken meanwhile", 0);
}

std::string LoopMount::Path(const std::string& name) const {
    return name.empty() ? temp.Path("mnt") : temp.Path("mnt/" + name);
}

}  // namespace QuorvTest
