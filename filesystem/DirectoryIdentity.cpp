#include "filesystem/DirectoryIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/FileHandleBuffer.h"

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

// The identity of `name` in `directoryFd` as `flags` (AT_EMPTY_PATH or
// AT_SYMLINK_NOFOLLOW) reach it: device and inode from fstatat, the handle from
// name_to_handle_at, which never follows a final link unless asked to. Should the entry
// be exchanged between the two calls, they describe different files, and since a handle
// names the inode it was made for, such an identity equals no directory's.
std::optional<DirectoryIdentity> IdentityAt(int directoryFd, const char* name, int flags) {
    struct stat status {};
    if (::fstatat(directoryFd, name, &status, flags) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    const int handleFlags = flags & AT_EMPTY_PATH;
    FileHandleBuffer handle;
    int mountId = 0;
    for (;;) {
        const bool identityOnly = identityOnlyHandles.load(std::memory_order_relaxed);
        handle.Reset();
        if (::name_to_handle_at(directoryFd, name, handle.Get(), &mountId,
                                handleFlags | (identityOnly ? HandleForIdentityOnly : 0)) == 0) {
            return DirectoryIdentity{
                status.st_dev, status.st_ino,
                DirectoryIdentity::Handle(handle->handle_type, handle->f_handle, handle->handle_bytes)};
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
    return IdentityAt(directoryFd, "", AT_EMPTY_PATH);
}

std::optional<DirectoryIdentity> DirectoryIdentity::Of(int parentFd, const char* name) {
    if (std::strchr(name, '/') != nullptr) {
        return std::nullopt;
    }
    return IdentityAt(parentFd, name, AT_SYMLINK_NOFOLLOW);
}

DirectoryIdentity::Handle::Handle(int type, const unsigned char* bytes, size_t size)
    : type(type), size(static_cast<uint8_t>(size)), present(true) {
    if (size > InlineBytes) {
        storage.heapBytes = new unsigned char[size];
    }
    std::memcpy(size > InlineBytes ? storage.heapBytes : storage.inlineBytes, bytes, size);
}

DirectoryIdentity::Handle::Handle(const Handle& other) : Handle() {
    if (other.present) {
        *this = Handle(other.type, other.Bytes(), other.size);
    }
}

DirectoryIdentity::Handle::Handle(Handle&& other) noexcept
    : type(other.type), size(other.size), present(other.present), storage(other.storage) {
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
    return (handle.Present() && !handle.MayCutInodeNumbers()) || inode == other.inode;
}
