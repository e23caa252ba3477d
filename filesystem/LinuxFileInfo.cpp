/*
 * Fills a FileInfo's fields on Linux from POSIX calls: lstat gives size, times, mode and type
 * flags, realpath gives the absolute path of a relative one, and statvfs gives the space of the
 * file system holding the path. Each call first converts the stored path with
 * Misc::Path::SystemPath and throws std::runtime_error with the strerror text when it fails.
 */
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "core/Exception.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/FileInfo.h"

namespace QuorvFramework {

void FileInfo::InitializeAttributes() {
    const std::string utf8Path = Misc::Path::SystemPath(filePath);
    struct stat info {};
    // lstat does not follow a symbolic link, so a link describes itself, which is how isLink can
    // be set.
    if (lstat(utf8Path.c_str(), &info) != 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed querying file or directory {}, errno: {}", utf8Path,
                    strerror(error));
    }
    size = static_cast<uint64_t>(info.st_size);
    // st_ctime is the last status change time, not a creation time.
    creationTime = info.st_ctime;
    lastAccessTime = info.st_atime;
    lastWriteTime = info.st_mtime;
    attributes = info.st_mode;
    isDir = S_ISDIR(info.st_mode);
    isFile = S_ISREG(info.st_mode);
    isLink = S_ISLNK(info.st_mode);
}

void FileInfo::InitFileAbsolutePath() {
    if (Misc::Path::IsAbsolutePath(filePath)) {
        absolutePath = filePath;
        return;
    }
    const std::string utf8Path = Misc::Path::SystemPath(filePath);
    char resolved[PATH_MAX];
    // realpath fails when any part of the path does not exist.
    if (realpath(utf8Path.c_str(), resolved) == nullptr) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Unable to resolve the absolute path of {}: {}", utf8Path,
                    strerror(error));
    }
    absolutePath = Misc::StringUtils::Utf8ToUtf16(resolved);
}

// Every file gets version 0 here.
uint32_t FileInfo::GetFileVersion() const { return 0; }

FileInfo::DiskSpace FileInfo::getMountPointDiskSpace() const {
    const std::string utf8Path = Misc::Path::SystemPath(filePath);
    struct statvfs info {};
    if (statvfs(utf8Path.c_str(), &info) != 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed getting MountPoint {} free space, errno={}", utf8Path,
                    strerror(error));
    }
    // Block counts are in units of the fragment size, not of the preferred I/O size.
    DiskSpace space;
    // f_bavail counts blocks free to unprivileged users, so 1000 of them at 4096 bytes give
    // 4096000, possibly less than all free space.
    space.available = static_cast<uint64_t>(info.f_bavail) * info.f_frsize;
    space.total = static_cast<uint64_t>(info.f_blocks) * info.f_frsize;
    return space;
}

}  // namespace QuorvFramework
