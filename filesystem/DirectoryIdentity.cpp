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

// The handle types of the generic encoding (FILEID_INO32_GEN and
// FILEID_INO32_GEN_PARENT): a 32-bit inode number and its generation, the parent's too.
constexpr int32_t GenericHandle = 1;
constexpr int32_t GenericHandleWithParent = 2;

// An overlay's handle of one of its directories (types 0xf8 and, as older kernels made
// it, 0xfb): after three bytes of padding (none in the older form), a version (0), a
// magic (0xfb), the length from the version on, flags, and the type of the handle of the
// layer's own file system; then that file system's uuid (16 bytes) and handle.
constexpr int32_t OverlayHandle = 0xf8;
constexpr int32_t OldOverlayHandle = 0xfb;
constexpr size_t OverlayHandleHead = 5 + 16;
constexpr unsigned char OverlayHandleMagic = 0xfb;
constexpr unsigned char OfTheUpperLayer = 0x4;  // a flag: else of a lower layer

// Cleared for good once the kernel says it does not know AT_HANDLE_FID (EINVAL), and
// AT_HANDLE_MNT_ID_UNIQUE once the kernel or a filter refuses it. The unique mount id is
// what lets an answer about a mount be kept (MountTable.h).
std::atomic<bool> identityOnlyHandles{true};
std::atomic<bool> uniqueMountIds{true};

// Whether a failure of name_to_handle_at with AT_HANDLE_MNT_ID_UNIQUE means that it
// refuses that flag: a kernel that does not know it (EINVAL), or a seccomp filter (EPERM,
// or ENOSYS as for an unknown call; a filter that refuses every handle loses the flag too,
// which costs nothing there).
bool RefusesUniqueMountIds(int error) { return error == EINVAL || error == EPERM || error == ENOSYS; }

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
    for (;;) {
        const bool identityOnly = identityOnlyHandles.load(std::memory_order_relaxed);
        const bool unique = uniqueMountIds.load(std::memory_order_relaxed);
        handle.Reset();
        // 64 bits with AT_HANDLE_MNT_ID_UNIQUE, an int without.
        uint64_t mountId = 0;
        if (::name_to_handle_at(fd, "", handle.Get(), reinterpret_cast<int*>(&mountId),
                                AT_EMPTY_PATH | (identityOnly ? HandleForIdentityOnly : 0) |
                                    (unique ? HandleWithUniqueMountId : 0)) == 0) {
            return DirectoryIdentity{status.st_dev, status.st_ino,
                                     DirectoryIdentity::Handle(handle->handle_type, handle->f_handle,
                                                               handle->handle_bytes, unique ? mountId : 0)};
        }
        const int error = errno;
        if (unique && RefusesUniqueMountIds(error)) {
            uniqueMountIds.store(false, std::memory_order_relaxed);
            continue;
        }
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

DirectoryIdentity::Handle::Handle(int type, const unsigned char* bytes, size_t size, uint64_t uniqueMountId)
    : type(type), size(static_cast<uint8_t>(size)), present(true), mountId(uniqueMountId) {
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

DirectoryIdentity::Handle::UniqueWithin DirectoryIdentity::Handle::Uniqueness() const {
    if (type == GenericHandle || type == GenericHandleWithParent) {
        return UniqueWithin::Nothing;
    }
    if (type != OverlayHandle && type != OldOverlayHandle) {
        return UniqueWithin::FileSystem;
    }
    const size_t head = type == OverlayHandle ? 3 : 0;
    const unsigned char* const bytes = Bytes();
    if (size < head + OverlayHandleHead || bytes[head] != 0 || bytes[head + 1] != OverlayHandleMagic ||
        bytes[head + 2] != size - head) {
        return UniqueWithin::Nothing;  // a form not known here
    }
    const unsigned char flags = bytes[head + 3];
    const unsigned char layerHandleType = bytes[head + 4];
    // An overlay as a layer, whose handles may be shared among its own layers.
    if (layerHandleType == OverlayHandle || layerHandleType == OldOverlayHandle) {
        return UniqueWithin::Nothing;
    }
    return (flags & OfTheUpperLayer) != 0 ? UniqueWithin::FileSystem : UniqueWithin::LowerLayer;
}

bool DirectoryIdentity::operator==(const DirectoryIdentity& other) const {
    if (device != other.device || handle != other.handle) {
        return false;
    }
    if (inode == other.inode) {
        return true;
    }
    if (!handle.Present()) {
        return false;
    }
    // One handle, two inode numbers: one directory renumbered (an overlay over several
    // file systems numbers an evicted directory afresh), unless another directory may
    // have that handle too.
    switch (handle.Uniqueness()) {
        case Handle::UniqueWithin::FileSystem:
            return true;
        case Handle::UniqueWithin::Nothing:
            return false;
        case Handle::UniqueWithin::LowerLayer:
            break;
    }
    // Rare enough that the kernel may be asked. Both mounts are (bind mounts of one file
    // system have ids of their own), so that the answer does not depend on the side it is
    // asked from, and a mount gone meanwhile gives the safe side.
    const uint64_t mountId = handle.UniqueMountId();
    const uint64_t otherMountId = other.handle.UniqueMountId();
    return !MountTable::MayShareHandles(device, mountId) &&
           (otherMountId == mountId || !MountTable::MayShareHandles(device, otherMountId));
}
