#include "testsupport/WithoutProc.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "testsupport/ChildRun.h"

namespace QuorvTest {

bool EnterNamespaceWithoutProc() {
    // Private, so that the detach below stays in this namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // Mounts may be stacked on /proc: each detach uncovers the one below.
    while (umount2("/proc", MNT_DETACH) == 0) {
    }
    return access("/proc/self", F_OK) != 0 && errno == ENOENT;
}

std::optional<std::string> RunWithoutProc(const std::function<std::string()>& body) {
    return RunInChild(EnterNamespaceWithoutProc, body);
}

}  // namespace QuorvTest
