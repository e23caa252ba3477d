#pragma once
// What the kernel's mount table (/proc/self/mountinfo) says about a mount, as far as
// telling directories apart needs it: whether two directories of one file system may
// have the same file handle. An overlay names a directory of a lower layer by that
// layer's own handle and the uuid of the layer's file system; two lower layers on file
// systems without a uuid, or with one uuid (copies of one image), give two of their
// directories with the same inode number and generation one handle, byte for byte.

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
        std::string type;          // "ext4", "overlay", ...
        std::string superOptions;  // as shown, escapes kept
    };

    // The line's fields: the mount id first, the type and the super options after the
    // "-" that ends the optional fields. None when the line is not of that form.
    static std::optional<Line> Parse(std::string_view line);

    // The lower layers of an overlay that hold directories, uppermost first, from its
    // super options: "lowerdir=" with the layers separated by ':' (a '\' makes the next
    // character part of the path) and the data-only ones, which hold no directories,
    // after "::"; or one "lowerdir+=" per layer, data-only ones as "datadir+=". The
    // table's octal escapes ("\040" for a space) are undone. None when the options name
    // no such layer or cannot be understood.
    static std::optional<std::vector<std::string>> OverlayLowerLayers(std::string_view superOptions);

    // Whether two different directories of the file system mounted as `mountId` (the
    // mount id name_to_handle_at gives) may have one file handle, so that only their
    // inode numbers tell them apart: an overlay with more than one lower layer, or whose
    // lower layer is itself an overlay. True as well where it cannot be learned (no
    // /proc, no line for the mount, a line not understood, a layer that cannot be
    // examined): the safe side. The answer is learned once per mount and kept until
    // the mount table changes; a process may ask from any number of threads. Never
    // throws.
    static bool MayShareHandles(int mountId);
};
