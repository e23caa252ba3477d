#pragma once
// Tells one directory from every other, for code that must find again the very
// directory it examined: the removal of a tree, climbing back through "..", and the
// launcher, deleting only the version directory it verified.

#include <cstdint>
#include <optional>

// Device and inode, and the birth time where the file system records one: inode numbers
// are handed out again at once (ext4 does), so a directory made later on the number of a
// removed one would otherwise pass for it.
struct DirectoryIdentity {
    // The identity of the directory open as `directoryFd` (O_PATH will do); none when it
    // cannot be examined or is not a directory.
    static std::optional<DirectoryIdentity> Of(int directoryFd);
    // The identity of the entry `name` in the open directory `parentFd`, never through
    // a symbolic link; none when it cannot be examined or is not a directory.
    static std::optional<DirectoryIdentity> Of(int parentFd, const char* name);

    bool operator==(const DirectoryIdentity&) const = default;

    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t inode;
    bool hasBirthTime;
    int64_t birthSeconds;
    uint32_t birthNanoseconds;
};
