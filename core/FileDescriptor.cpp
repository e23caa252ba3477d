#include "core/FileDescriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/FileHandleBuffer.h"

namespace {

constexpr int ReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The id of the mount that `fd` (AT_FDCWD: the working directory) lies on. statx tells
// it, but a seccomp filter older than statx refuses that call with EPERM, and kernels
// before 5.8 do not know the field; name_to_handle_at tells the same id, where the file
// system gives handles at all. False when neither can (errno tells why).
bool MountIdOf(int fd, uint64_t& mountId) {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0 && (status.stx_mask & STATX_MNT_ID) != 0) {
        mountId = status.stx_mnt_id;
        return true;
    }
    FileHandleBuffer handle;
    int id = 0;
    if (::name_to_handle_at(fd, "", handle.Get(), &id, AT_EMPTY_PATH) != 0) {
        return false;
    }
    mountId = static_cast<uint64_t>(id);
    return true;
}

// Opens the file that `pathFd` reaches through its file handle, decoded on the mount
// of `directoryFd`: open_by_handle_at takes no path-only descriptor for the mount, and
// the caller's directory is a real one wherever it can serve. None where that cannot
// be done (errno tells why).
FileDescriptor OpenByHandle(int pathFd, int directoryFd) {
    FileHandleBuffer handle;
    int mountId = 0;
    if (::name_to_handle_at(pathFd, "", handle.Get(), &mountId, AT_EMPTY_PATH) != 0) {
        return {};
    }
    // A handle means something only to the file system that made it: decoded by
    // another, it could name an unrelated inode, even a device.
    uint64_t directoryMount = 0;
    if (!MountIdOf(directoryFd, directoryMount)) {
        return {};
    }
    if (directoryMount != static_cast<uint64_t>(mountId)) {
        errno = EXDEV;
        return {};
    }
    return FileDescriptor(::open_by_handle_at(directoryFd, handle.Get(), ReadFlags));
}

// Whether nobody but this process's own user (and root) can change what `name` in
// `directoryFd` leads to: a plain name, not a symbolic link, in a directory that this
// user owns and that neither its group nor others may write. The sticky bit does not
// help: it keeps others from removing the name, not from taking it once it is free.
// An access control list that lets anybody else write shows in the group bits. Only
// stat calls, which open nothing.
bool OnlyOwnUserCanChange(int directoryFd, const char* name) {
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr) {
        return false;
    }
    struct stat directory {};
    struct stat entry {};
    return ::fstatat(directoryFd, "", &directory, AT_EMPTY_PATH) == 0 && S_ISDIR(directory.st_mode) &&
           directory.st_uid == ::geteuid() && (directory.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           ::fstatat(directoryFd, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(entry.st_mode);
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
    // meanwhile.
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", path.Get());
    FileDescriptor file(::open(link, ReadFlags));
    if (!file && errno == ENOENT) {
        file = OpenByHandle(path.Get(), directoryFd);
        if (!file) {
            // The name may be opened again only where nobody else could have given it
            // to a device or a FIFO since the check; not through a link, which could
            // lead anywhere.
            const int handleError = errno;
            if (OnlyOwnUserCanChange(directoryFd, name)) {
                file = FileDescriptor(::openat(directoryFd, name, ReadFlags | O_NOFOLLOW));
            } else {
                errno = handleError;
            }
        }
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

FileDescriptor FileDescriptor::OpenRegularFile(const char* path, struct stat& status) {
    const char* const slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return OpenRegularFileAt(AT_FDCWD, path, status);
    }
    const std::string directoryPath = slash == path ? std::string("/") : std::string(path, slash);
    // A directory that may be searched but not read is still held, path-only; the
    // handle cannot serve through it, the name can.
    FileDescriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory && errno == EACCES) {
        directory = FileDescriptor(::open(directoryPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!directory) {
        status = {};
        return {};
    }
    return OpenRegularFileAt(directory.Get(), slash + 1, status);
}
