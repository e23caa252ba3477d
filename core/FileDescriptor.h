#pragma once
// Owner of one open file descriptor, closed when the owner goes. Used wherever a
// descriptor must outlive a scope that can throw: the verifier's reads, the
// launcher's version directories and agent binaries.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

class FileDescriptor {
public:
    FileDescriptor() = default;
    // Takes ownership of `fd`; -1 stands for none.
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor() { Reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    // Opens `name` in the directory `directoryFd` (AT_FDCWD: a path) for reading, links
    // followed, only if it is a regular file: opening a device or a FIFO can act (a
    // watchdog arms, a tape rewinds) or block, so nothing else is ever opened. The file
    // opened is always the very file whose type was checked: it is reached again
    // through /proc/self/fd; where no proc file system is mounted, through its file
    // handle, which needs `directoryFd` to be a real descriptor (not O_PATH; AT_FDCWD:
    // the working directory) on the file's own mount, a file system that gives handles
    // (overlayfs by default and many FUSE file systems give none) and the privilege to
    // open by handle (CAP_DAC_READ_SEARCH, which also a seccomp filter may withhold).
    // Where neither serves, the name is opened a second time (not through a link, and
    // only the file that was checked is kept) only when nobody but the caller's own
    // user can change what it leads to: `name` holds no '/', is not a symbolic link,
    // and the directory (the working directory for AT_FDCWD) is owned by the caller's
    // effective user and has neither the group nor the other write bit (a sticky
    // directory such as /tmp does not count). Otherwise nothing is opened. `status`
    // describes the entry whenever it could be reached, also when it is not regular or
    // is not opened; it is zeroed when the entry cannot be reached (errno tells why).
    // Returns the open file, or none when it is not regular or cannot be opened (errno
    // tells why; where the name was not opened again, why the handle could not serve).
    static FileDescriptor OpenRegularFileAt(int directoryFd, const char* name, struct stat& status);

    // The same for a path: a path with '/' is opened as its last name in its directory,
    // opened first (links followed), so that without /proc the rules above apply to
    // that directory and that name. A directory that may be searched but not read is
    // held path-only (the handle cannot serve then, the name can).
    static FileDescriptor OpenRegularFile(const char* path, struct stat& status);

    int Get() const { return fd; }
    explicit operator bool() const { return fd >= 0; }

    // Reads exactly destination.size() bytes from the current position, going on
    // after interruptions and short reads; false on an error or when the file ends
    // first (it has become shorter meanwhile).
    bool ReadExactly(std::span<uint8_t> destination) const {
        size_t done = 0;
        while (done < destination.size()) {
            const ssize_t count = ::read(fd, destination.data() + done, destination.size() - done);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                return false;
            }
            done += static_cast<size_t>(count);
        }
        return true;
    }

    // Gives the descriptor up unclosed: the caller owns it from now on.
    int Release() { return std::exchange(fd, -1); }

    // Closes the descriptor now; a close that fails still gives it up (Linux frees the
    // number in any case, so a retry could close somebody else's).
    void Reset() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }

private:
    int fd = -1;
};
