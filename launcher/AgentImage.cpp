#include "launcher/AgentImage.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// MFD_EXEC (Linux 6.3): newer kernels want a memory file that is to be executed to
// say so, and refuse to execute one that does not where vm.memfd_noexec asks them
// to; older kernels do not know the flag and refuse it.
constexpr unsigned int MemfdExec = 0x0010U;

[[noreturn]] void CannotRead() { throw std::runtime_error("Cannot read file"); }

// Nobody but this process's user may open the file for writing: it owns the file (only
// root could give it away), and neither its group nor others may write it; an access
// control list that grants more shows in the group bits.
bool OnlyThisUserMayWrite(const struct stat& status) {
    return status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Nobody has the file open for writing, or mapped writable and shared, right now: a
// descriptor opened before the file became this user's would keep its write access.
// The kernel refuses a read lease while any such descriptor or mapping exists; the
// lease is given back at once. Any failure (a file system without leases) counts as
// a writer.
bool NobodyHasItOpenForWriting(int fd) {
    // Should a writer of this user's come while the lease is held, the kernel signals
    // the break; SIGIO would end the process, SIGURG is ignored unless handled.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
        return false;
    }
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

// The bytes read now stay the file's bytes for as long as the image lives: nobody
// else may open it for writing, and nobody holds it open for writing from before.
// After this check no writer can appear but this process's own user.
bool KeepsItsBytes(int fd, const struct stat& status) {
    return OnlyThisUserMayWrite(status) && NobodyHasItOpenForWriting(fd);
}

// A shared mapping of the first `size` (> 0) bytes of `fd`.
class Mapping {
public:
    Mapping(int fd, size_t size, int protection)
        : size(size), address(::mmap(nullptr, size, protection, MAP_SHARED, fd, 0)) {
        if (address == MAP_FAILED) {
            CannotRead();
        }
    }
    ~Mapping() { ::munmap(address, size); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;

    std::span<uint8_t> Bytes() const { return {static_cast<uint8_t*>(address), size}; }

private:
    size_t size;
    void* address;
};

FileDescriptor CreateSealableMemoryFile() {
    // Named after the agent binary: /proc shows it as "/memfd:velmor (deleted)".
    int fd = ::memfd_create("velmor", MFD_CLOEXEC | MFD_ALLOW_SEALING | MemfdExec);
    if (fd < 0 && errno == EINVAL) {
        fd = ::memfd_create("velmor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    }
    if (fd < 0) {
        CannotRead();
    }
    return FileDescriptor(fd);
}

// What the kernel takes for a script, and starts through its interpreter.
bool StartsAsScript(std::span<const uint8_t> bytes) {
    return bytes.size() >= 2 && bytes[0] == '#' && bytes[1] == '!';
}

}  // namespace

bool AgentImage::CanStart() const {
    if (!script) {
        return true;
    }
    // Looked at path-only, as it is only the way there that matters: nothing is opened.
    char path[32];
    std::snprintf(path, sizeof path, "/dev/fd/%d", executable.Get());
    const FileDescriptor reached(::open(path, O_PATH | O_CLOEXEC));
    struct stat viaPath {};
    struct stat held {};
    return reached && ::fstat(reached.Get(), &viaPath) == 0 && ::fstat(executable.Get(), &held) == 0 &&
           viaPath.st_dev == held.st_dev && viaPath.st_ino == held.st_ino;
}

std::unique_ptr<const AgentImage> AgentImage::Read(FileDescriptor binary, const Verifier& verify) {
    struct stat status {};
    if (::fstat(binary.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        CannotRead();
    }
    const auto size = static_cast<size_t>(status.st_size);

    if (KeepsItsBytes(binary.Get(), status)) {
        // The file keeps the bytes read now: the agent is started from the open file.
        std::vector<uint8_t> bytes(size);
        if (!binary.ReadExactly(bytes)) {
            CannotRead();
        }
        if (!verify(bytes)) {
            return nullptr;
        }
        return std::unique_ptr<const AgentImage>(new AgentImage(std::move(binary), StartsAsScript(bytes)));
    }

    // Somebody else could write into the file at any moment: the bytes are read once
    // into a memory file, which is sealed before they are verified, so what is
    // verified and later started can no longer change, not even through this process.
    FileDescriptor copy = CreateSealableMemoryFile();
    if (size > 0) {
        if (::ftruncate(copy.Get(), static_cast<off_t>(size)) != 0) {
            CannotRead();
        }
        const Mapping writable(copy.Get(), size, PROT_READ | PROT_WRITE);
        if (!binary.ReadExactly(writable.Bytes())) {
            CannotRead();
        }
    }
    // The write seal needs the writable mapping gone.
    if (::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        CannotRead();
    }
    bool accepted = false;
    bool script = false;
    if (size > 0) {
        const Mapping sealed(copy.Get(), size, PROT_READ);
        accepted = verify(sealed.Bytes());
        script = StartsAsScript(sealed.Bytes());
    } else {
        accepted = verify({});
    }
    if (!accepted) {
        return nullptr;
    }
    return std::unique_ptr<const AgentImage>(new AgentImage(std::move(copy), script));
}
