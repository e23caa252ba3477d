#include "core/FileDescriptor.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

namespace {

constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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
    // Opened through the path descriptor, the file opened is the one that was checked,
    // whatever has taken its name meanwhile. Without a proc file system that way is
    // closed and the name is opened again, the same file required.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", path.Get());
    FileDescriptor file(::open(link, ReadFlags));
    if (!file && errno == ENOENT) {
        file = FileDescriptor(::openat(directoryFd, name, ReadFlags));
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
