/*
 * Ties a bind mount to an object's lifetime: the constructor mounts or throws, and the destructor
 * unmounts.
 */
#include "testsupport/BindMount.h"

#include <sys/mount.h>

#include <cerrno>
#include <system_error>

namespace QuorvTest {

BindMount::BindMount(const std::string& source, const std::string& target) : target(target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind " + source + " over " + target);
    }
}

BindMount::~BindMount() {
    // If a plain unmount fails, MNT_DETACH detaches the mount lazily instead of leaving it in
    // place.
    if (umount2(target.c_str(), 0) != 0) {
        umount2(target.c_str(), MNT_DETACH);
    }
}

}  // namespace QuorvTest
