#include "testsupport/Unprivileged.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace QuorvTest {

bool DropFileCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    const uint32_t dropped = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    data[0].effective &= ~dropped;
    data[0].permitted &= ~dropped;
    data[0].inheritable &= ~dropped;
    return syscall(SYS_capset, &header, data) == 0;
}

bool BecomeUser(uid_t uid) {
    // Raw calls: the C library's wrappers would change every thread of the process,
    // which after a fork is only the caller anyway, through machinery a child should
    // not rely on. The groups go first, while the privilege to change them is left.
    return syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setgid, static_cast<gid_t>(uid)) == 0 &&
           syscall(SYS_setuid, uid) == 0;
}

int RunWithoutFileCapabilities(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        if (!DropFileCapabilities()) {
            _exit(254);
        }
        int status = 255;
        try {
            status = body() & 0xFF;
        } catch (...) {
        }
        _exit(status);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace QuorvTest
