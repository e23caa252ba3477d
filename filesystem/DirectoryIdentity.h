#pragma once
// Tells one directory from every other, for code that must find again the very
// directory it examined: the removal of a tree, climbing back through "..", and the
// launcher, deleting only the version directory it verified.

#include <cstddef>
#include <cstdint>
#include <optional>

// Device and inode, and the file handle that name_to_handle_at gives for the directory
// (its type and bytes; not the mount id, which differs between bind mounts of one file
// system). Inode numbers are handed out again at once (ext2/3/4 do), so a directory made
// later on the number of a removed one would pass for it by device and inode alone; the
// handle carries the inode's generation on ext2/3/4, xfs, btrfs and tmpfs, which tells
// them apart, and an overlay's handle stays the same when a directory of its lower layer
// is copied up. Where no handle can be had, the identity is device and inode alone: file
// systems that encode none (overlayfs mounted without nfs_export on kernels before 6.6,
// many FUSE file systems) and processes whose seccomp filter refuses name_to_handle_at.
// Nothing here uses statx, which filters older than it refuse.
struct DirectoryIdentity {
    // The identity of the directory open as `directoryFd` (O_PATH will do); none when it
    // cannot be examined or is not a directory.
    static std::optional<DirectoryIdentity> Of(int directoryFd);
    // The identity of the entry `name` in the open directory `parentFd`, never through
    // a symbolic link; none when it cannot be examined, is not a directory, or `name`
    // holds a '/' (it would be looked up through other directories, and a trailing one
    // follows a final symbolic link).
    static std::optional<DirectoryIdentity> Of(int parentFd, const char* name);

    // A file handle as name_to_handle_at gives it. Those of ext2/3/4, xfs, btrfs and tmpfs
    // (8 to 20 bytes) and of an overlay on ext4, xfs or tmpfs (32 to 36) are kept in place,
    // so that a listing of many directories costs no allocation per directory.
    class Handle {
      public:
        Handle() = default;  // none
        Handle(int type, const unsigned char* bytes, size_t size);
        Handle(const Handle& other);
        Handle(Handle&& other) noexcept;
        Handle& operator=(const Handle& other);
        Handle& operator=(Handle&& other) noexcept;
        ~Handle();

        bool Present() const { return present; }
        // Equal when both are none, or both are handles of the same type and bytes.
        bool operator==(const Handle& other) const;

      private:
        static constexpr size_t InlineBytes = 40;

        union Storage {
            unsigned char inlineBytes[InlineBytes];
            unsigned char* heapBytes;  // owned, when the handle is larger
        };

        const unsigned char* Bytes() const {
            return size <= InlineBytes ? storage.inlineBytes : storage.heapBytes;
        }
        void Release();

        int32_t type = 0;
        uint8_t size = 0;  // MAX_HANDLE_SZ (128) at most
        bool present = false;
        Storage storage{};
    };

    // Equal when device, inode and handle are. An identity with a handle never equals one
    // without, even of the same device and inode: where one was had for a directory and
    // then refused (a seccomp filter installed in between, a transient failure), the two
    // are taken for different directories. That errs on the safe side: a removal ends
    // and the launcher leaves the directory to a later cycle, whose scan takes the
    // identities afresh.
    bool operator==(const DirectoryIdentity& other) const = default;

    // Whether the identity holds a file handle; without one it is device and inode alone.
    bool HasHandle() const { return handle.Present(); }

    uint64_t device;
    uint64_t inode;
    Handle handle;
};
