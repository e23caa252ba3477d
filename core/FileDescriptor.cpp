#include "core/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

namespace {

constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the file that `pathFd` reaches through its file handle, decoded on the mount
// of `directoryFd`: open_by_handle_at takes no path-only descriptor for the mount, and
// the caller's directory is a real one wherever it can serve. None where that cannot
// be done (errno tells why).
FileDescriptor OpenByHandle(int pathFd, int directoryFd) {
    // struct file_handle ends in an array of handle_bytes bytes.
    alignas(struct file_handle) unsigned char storage[sizeof(struct file_handle) + MAX_HANDLE_SZ];
    auto* const handle = ::new (storage) file_handle;
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (::name_to_handle_at(pathFd, "", handle, &mountId, AT_EMPTY_PATH) != 0) {
        return {};
    }
    // A handle means something only to the file system that made it: decoded by
    // another, it could name an unrelated inode, even a device.
    struct statx directory {};
    if (::statx(directoryFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &directory) != 0) {
        return {};
    }
    if ((directory.stx_mask & STATX_MNT_ID) == 0 || directory.stx_mnt_id != static_cast<uint64_t>(mountId)) {
        errno = EXDEV;
        return {};
    }
    return FileDescriptor(::open_by_handle_at(directoryFd, handle, ReadFlags));
}

}  // namespace

FileDescriptor FileDescriptor::OpenRegularFileAt(int directoryFd, const char* name, struct stat& status) {
    status = {};
    // A path-only descriptor reaches the entry without opening it: no driver, FIFO or
    // terminal notices. Its type is checked on that descriptor.
    const FileDescriptor path(::openat(directoryFd, name, O_PATH | O_CLOEXEC));
    struct stat found {};
    if (!path || ::fstat(path.Get(), &found) != 0) {
        return {};
    }
    status = found;
    if (!S_ISREG(found.st_mode)) {
        errno = EINVAL;
        return {};
    }
    // Opened through the path descriptor, or through the handle of the file it reaches,
    // the file opened is the one that was checked, whatever has taken its name
    // meanwhile. The name is never opened again: it may lead to a device by now.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", path.Get());
    FileDescriptor file(::open(link, ReadFlags));
    if (!file && errno == ENOENT) {
        file = OpenByHandle(path.Get(), directoryFd);
    }
    if (!file) {
        return {};
    }
    struct stat opened {};
    if (::fstat(file.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameFile(opened, found)) {
        errno = ESTALE;
        return {};
    }
    status = opened;
    return file;
}
