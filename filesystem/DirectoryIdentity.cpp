#include "filesystem/DirectoryIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/FileDescriptor.h"
#include "core/FileHandleBuffer.h"
#include "filesystem/MountTable.h"

namespace {

// AT_HANDLE_FID (Linux 6.5): a handle that identifies the file without being able to open
// it. File systems that cannot be exported give one too: an overlay mounted without
// nfs_export its layers' handles (Linux 6.6), those without export operations the inode
// number and generation.
constexpr int HandleForIdentityOnly = 0x200;

// The handle types of the generic encoding (FILEID_INO32_GEN and
// FILEID_INO32_GEN_PARENT): a 32-bit inode number and its generation, the parent's too.
constexpr int32_t GenericHandle = 1;
constexpr int32_t GenericHandleWithParent = 2;

// Cleared for good once the kernel says it does not know AT_HANDLE_FID (EINVAL).
std::atomic<bool> identityOnlyHandles{true};

// Whether a failed name_to_handle_at means that no handle can be had here, so that the
// identity is device and inode alone: the file system encodes none (EOPNOTSUPP, or
// EOVERFLOW, which the kernel gives for a handle it cannot encode, as the buffer is of
// the greatest size), or the call is refused (a seccomp filter: EPERM, or ENOSYS as for
// an unknown call). Any other failure (the entry is gone, out of memory) leaves the
// directory unidentified.
bool NoHandleHere(int error) {
    return error == EOPNOTSUPP || error == EOVERFLOW || error == EPERM || error == ENOSYS || error == EINVAL;
}

// The identity of the file open as `fd`: device and inode from fstat, the handle from
// name_to_handle_at, both of the one file the descriptor holds.
std::optional<DirectoryIdentity> IdentityOf(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    FileHandleBuffer handle;
    int mountId = 0;
    for (;;) {
        const bool identityOnly = identityOnlyHandles.load(std::memory_order_relaxed);
        handle.Reset();
        if (::name_to_handle_at(fd, "", handle.Get(), &mountId,
                                AT_EMPTY_PATH | (identityOnly ? HandleForIdentityOnly : 0)) == 0) {
            return DirectoryIdentity{status.st_dev, status.st_ino,
                                     DirectoryIdentity::Handle(handle->handle_type, handle->f_handle,
                                                               handle->handle_bytes, mountId)};
        }
        const int error = errno;
        if (error == EINVAL && identityOnly) {
            identityOnlyHandles.store(false, std::memory_order_relaxed);
            continue;
        }
        if (!NoHandleHere(error)) {
            return std::nullopt;
        }
        return DirectoryIdentity{status.st_dev, status.st_ino, DirectoryIdentity::Handle()};
    }
}

}  // namespace

std::optional<DirectoryIdentity> DirectoryIdentity::Of(int directoryFd) {
    if (directoryFd < 0) {
        return std::nullopt;
    }
    return IdentityOf(directoryFd);
}

std::optional<DirectoryIdentity> DirectoryIdentity::Of(int parentFd, const char* name) {
    if (std::strchr(name, '/') != nullptr) {
        return std::nullopt;
    }
    // One look-up: whatever the name leads to afterwards, device, inode and handle are
    // all of the directory that was opened.
    const FileDescriptor directory(::openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return directory ? IdentityOf(directory.Get()) : std::nullopt;
}

DirectoryIdentity::Handle::Handle(int type, const unsigned char* bytes, size_t size, int mountId)
    : type(type), size(static_cast<uint8_t>(size)), present(true), mountId(mountId) {
    if (size > InlineBytes) {
        storage.heapBytes = new unsigned char[size];
    }
    std::memcpy(size > InlineBytes ? storage.heapBytes : storage.inlineBytes, bytes, size);
}

DirectoryIdentity::Handle::Handle(const Handle& other) : Handle() {
    if (other.present) {
        *this = Handle(other.type, other.Bytes(), other.size, other.mountId);
    }
}

DirectoryIdentity::Handle::Handle(Handle&& other) noexcept
    : type(other.type),
      size(other.size),
      present(other.present),
      mountId(other.mountId),
      storage(other.storage) {
    other.size = 0;
    other.present = false;
}

DirectoryIdentity::Handle& DirectoryIdentity::Handle::operator=(const Handle& other) {
    if (this != &other) {
        *this = Handle(other);
    }
    return *this;
}

DirectoryIdentity::Handle& DirectoryIdentity::Handle::operator=(Handle&& other) noexcept {
    if (this != &other) {
        Release();
        type = other.type;
        size = other.size;
        present = other.present;
        mountId = other.mountId;
        storage = other.storage;  // the owned bytes, if they are elsewhere, move with it
        other.size = 0;
        other.present = false;
    }
    return *this;
}

DirectoryIdentity::Handle::~Handle() { Release(); }

void DirectoryIdentity::Handle::Release() {
    if (size > InlineBytes) {
        delete[] storage.heapBytes;
    }
    size = 0;
    present = false;
}

bool DirectoryIdentity::Handle::operator==(const Handle& other) const {
    if (present != other.present) {
        return false;
    }
    return !present ||
           (type == other.type && size == other.size && std::memcmp(Bytes(), other.Bytes(), size) == 0);
}

bool DirectoryIdentity::Handle::MayCutInodeNumbers() const {
    return present && (type == GenericHandle || type == GenericHandleWithParent);
}

bool DirectoryIdentity::operator==(const DirectoryIdentity& other) const {
    if (device != other.device || handle != other.handle) {
        return false;
    }
    if (inode == other.inode) {
        return true;
    }
    // One handle, two inode numbers: one directory renumbered (an overlay over several
    // file systems numbers an evicted directory afresh), unless the handle cannot tell
    // two directories apart. Rare enough that the mount table may be asked.
    // Asked of both mounts (bind mounts of one file system have ids of their own), so
    // that the answer does not depend on the side it is asked from.
    const int mountId = handle.MountId();
    const int otherMountId = other.handle.MountId();
    return handle.Present() && !handle.MayCutInodeNumbers() && !MountTable::MayShareHandles(mountId) &&
           (otherMountId == mountId || !MountTable::MayShareHandles(otherMountId));
}
