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
    // opened is always the very file whose type was checked, whatever takes its name
    // meanwhile: it is reached again through /proc/self/fd, or, where no proc file
    // system is mounted, through its file handle. That needs `directoryFd` to be a
    // real descriptor (not O_PATH; AT_FDCWD: the working directory) on the file's own
    // mount and the privilege to open by handle (CAP_DAC_READ_SEARCH); where either is
    // missing, nothing is opened. `status` describes the entry whenever it could be
    // reached, also when it is not regular or is not opened; it is zeroed when the
    // entry cannot be reached (errno tells why). Returns the open file, or none when it
    // is not regular or cannot be opened (errno tells why).
    static FileDescriptor OpenRegularFileAt(int directoryFd, const char* name, struct stat& status);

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
