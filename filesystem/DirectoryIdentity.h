#pragma once
// Tells one directory from every other, for code that must find again the very
// directory it examined: the removal of a tree, climbing back through "..", and the
// launcher, deleting only the version directory it verified.

#include <cstddef>
#include <cstdint>
#include <optional>

// A directory is named by its device and its file handle, as name_to_handle_at gives it
// (the handle's type and bytes; not the mount id, which differs between bind mounts of
// one file system). The handle is the kernel's own name for the inode: it carries the
// inode's generation on ext2/3/4, xfs, btrfs and tmpfs, so a directory made later on the
// inode number of a removed one (ext2/3/4 hand numbers out again at once) is another;
// and an overlay's handle stays the same when a directory of its lower layer is copied
// up, and when the kernel evicts a directory of an overlay whose layers lie on several
// file systems, which renumbers it (without xino its directories' inode numbers are not
// persistent). So the inode number is compared as well only where the handle may not
// tell two directories apart, as the handle itself shows, or the kernel:
// - the generic 32-bit form (types 1 and 2), which the kernel gives for file systems
//   without an encoding of their own, cutting a 64-bit inode number to 32 bits;
// - an overlay's handle of a directory of a lower layer that is itself an overlay (the
//   handle carries the layer's own handle, and its type), or of a form not known here;
// - an overlay's handle of a directory of a lower layer, where the overlay has more than
//   one lower layer holding directories: it tells its lower layers apart in a handle only
//   by their file systems' uuid, so two layers on file systems with one uuid (copies of
//   one image) or none (squashfs) give two of their directories one handle; and wherever
//   the kernel cannot say how many it has (see MountTable.h for where that is learned:
//   by statmount about the mount itself where the kernel gives unique mount ids, from
//   Linux 6.12, and kept; otherwise afresh from /proc for each question; without either,
//   the safe side).
// There a directory that the kernel evicts, on layers that lie on several file systems,
// does not pass for itself any more: the safe side.
// Where no handle can be had, the identity is device and inode alone: file systems that
// encode none (overlayfs mounted without nfs_export on kernels before 6.6, many FUSE
// file systems) and processes whose seccomp filter refuses name_to_handle_at. There a
// directory made on a reused inode number passes for the removed one, and on an overlay
// with layers on several file systems a directory the kernel evicted does not pass for
// itself. Nothing here uses statx, which filters older than it refuse.
// Every identity is wholly one directory's: taken from one open descriptor, never from
// two look-ups of a name that somebody may point elsewhere in between.
struct DirectoryIdentity {
    // The identity of the directory open as `directoryFd` (O_PATH will do); none when it
    // cannot be examined or is not a directory.
    static std::optional<DirectoryIdentity> Of(int directoryFd);
    // The identity of the entry `name` in the open directory `parentFd`, never through
    // a symbolic link: the entry is opened (O_PATH, which needs no permission on it)
    // and examined through that descriptor, so a directory exchanged for another
    // meanwhile gives the one's identity or the other's, never a mix. None when it cannot
    // be opened (a descriptor is needed for a moment) or examined, is not a directory,
    // or `name` holds a '/' (it would be looked up through other directories, and a
    // trailing one follows a final symbolic link).
    static std::optional<DirectoryIdentity> Of(int parentFd, const char* name);

    // A file handle as name_to_handle_at gives it. Those of ext2/3/4, xfs, btrfs and tmpfs
    // (8 to 20 bytes) and of an overlay on ext4, xfs or tmpfs (32 to 36) are kept in place,
    // so that a listing of many directories costs no allocation per directory.
    class Handle {
      public:
        Handle() = default;  // none
        // `uniqueMountId` is the unique id of the mount it was had through (0: the kernel
        // gives none), which is not compared.
        Handle(int type, const unsigned char* bytes, size_t size, uint64_t uniqueMountId);
        Handle(const Handle& other);
        Handle(Handle&& other) noexcept;
        Handle& operator=(const Handle& other);
        Handle& operator=(Handle&& other) noexcept;
        ~Handle();

        bool Present() const { return present; }
        // Equal when both are none, or both are handles of the same type and bytes.
        bool operator==(const Handle& other) const;

        // Among which directories no other has this very handle, as the handle shows it.
        enum class UniqueWithin {
            FileSystem,  // all of its file system's
            // Those of its overlay's lower layer: directories of another lower layer may
            // have it too, where the overlay has several.
            LowerLayer,
            // None that can be told: the generic 32-bit form, which may cut the inode
            // number short; an overlay's handle of an overlay below it, or not understood.
            Nothing,
        };
        // Of a present handle.
        UniqueWithin Uniqueness() const;
        uint64_t UniqueMountId() const { return mountId; }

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
        uint64_t mountId = 0;
        Storage storage{};
    };

    // Equal when the devices are and the handles are (type and bytes), the inode numbers
    // as well where the handle may not tell two directories apart (see above; the kernel
    // is asked only where the inode numbers differ under one overlay handle of a lower
    // layer); without handles, when device and inode are. An identity with a handle never
    // equals one without, even of the same device and inode: where one was had for a
    // directory and then refused (a seccomp filter installed in between, a transient
    // failure), the two are taken for different directories. That errs on the safe side:
    // a removal ends and the launcher leaves the directory to a later cycle, whose scan
    // takes the identities afresh. The caller holds one of the two directories open while
    // it compares them, so that their device names that directory's file system.
    bool operator==(const DirectoryIdentity& other) const;

    // Whether the identity holds a file handle; without one it is device and inode alone.
    bool HasHandle() const { return handle.Present(); }

    uint64_t device;
    uint64_t inode;
    Handle handle;
};
