#pragma once
// What the kernel says about a mounted file system, as far as telling directories apart
// needs it: whether two directories of one overlay may have the same file handle. An
// overlay names a directory of a lower layer by that layer's own handle and the uuid of
// the layer's file system; two lower layers on file systems without a uuid, or with one
// uuid (copies of one image), give two of their directories with the same inode number
// and generation one handle, byte for byte.
//
// Where the answer comes from:
// - A mount known by its unique id (name_to_handle_at gives one from Linux 6.12: a mount
//   id that no other mount ever gets, in any namespace) is asked about with statmount(2).
//   The answer is kept under that id for the life of the process, and holds in every
//   child too, since the id names that mount and no other for ever.
// - Otherwise (kernels before 6.12, a seccomp filter that refuses the unique id or
//   statmount, a mount outside the caller's namespace) the answer is learned afresh for
//   each question from /proc/thread-self/mountinfo, by the file system's device, and kept
//   nowhere: a mount id of that table, and a device number, are given to another mount
//   once their own is gone.
// Nothing is held between calls, neither a descriptor nor a lock: the caller's
// descriptors are never touched, and a child, however it was made, never waits on what
// its parent left behind.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class MountTable {
public:
    MountTable() = delete;

    // A line of /proc/self/mountinfo, as far as it is needed here.
    struct Line {
        int mountId = 0;
        uint64_t device = 0;       // of the file system (major:minor), as stat gives it
        std::string type;          // "ext4", "overlay", ...
        std::string superOptions;  // as shown, escapes kept
    };

    // The line's fields: the mount id and device first, the type and the super options
    // after the "-" that ends the optional fields. None when the line is not of that form.
    static std::optional<Line> Parse(std::string_view line);

    // The lower layers of an overlay that hold directories, uppermost first, from its
    // super options: "lowerdir=" with the layers separated by ':' (a '\' makes the next
    // character part of the path) and the data-only ones, which hold no directories,
    // after "::"; or one "lowerdir+=" per layer, data-only ones as "datadir+=". The
    // table's octal escapes ("\040" for a space) are undone. None when the options name
    // no such layer or cannot be understood.
    static std::optional<std::vector<std::string>> OverlayLowerLayers(std::string_view superOptions);

    // Whether two different directories of the file system whose device is `device` may
    // have one file handle, so that only their inode numbers tell them apart: an overlay
    // with more than one lower layer holding directories. (Whether its lower layer is
    // itself an overlay shows in the handle, not here.) `uniqueMountId` is the unique id
    // of a mount of it, as name_to_handle_at gives it with a directory's handle, 0 when
    // none is known; a mount the kernel does not know leaves the table to answer. The
    // caller holds a directory of that file system open while it asks, so that the device
    // names that file system and no later one. True where it cannot be learned (no
    // statmount and no /proc, no mount of the device in the table, options not
    // understood): the safe side. Safe from any thread and in any child; never throws.
    static bool MayShareHandles(uint64_t device, uint64_t uniqueMountId);
};
