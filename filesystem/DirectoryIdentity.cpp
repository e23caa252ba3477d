#include "filesystem/DirectoryIdentity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

std::optional<DirectoryIdentity> IdentityAt(int directoryFd, const char* name, int flags) {
    struct statx status {};
    if (::statx(directoryFd, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME, &status) != 0 ||
        (status.stx_mask & (STATX_TYPE | STATX_INO)) != (STATX_TYPE | STATX_INO) ||
        !S_ISDIR(status.stx_mode)) {
        return std::nullopt;
    }
    const bool hasBirthTime = (status.stx_mask & STATX_BTIME) != 0;
    return DirectoryIdentity{status.stx_dev_major,
                             status.stx_dev_minor,
                             status.stx_ino,
                             hasBirthTime,
                             hasBirthTime ? status.stx_btime.tv_sec : 0,
                             hasBirthTime ? status.stx_btime.tv_nsec : 0U};
}

}  // namespace

std::optional<DirectoryIdentity> DirectoryIdentity::Of(int directoryFd) {
    if (directoryFd < 0) {
        return std::nullopt;
    }
    return IdentityAt(directoryFd, "", AT_EMPTY_PATH);
}

std::optional<DirectoryIdentity> DirectoryIdentity::Of(int parentFd, const char* name) {
    return IdentityAt(parentFd, name, AT_SYMLINK_NOFOLLOW);
}
