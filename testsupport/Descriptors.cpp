#include "testsupport/Descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace QuorvTest {

ScopedDescriptorLimit::ScopedDescriptorLimit(rlim_t limit, Change change) {
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        throw std::runtime_error("getrlimit failed");
    }
    rlimit changed = saved;
    if (change == Change::SetTo) {
        changed.rlim_cur = std::min(limit, saved.rlim_max);
    } else if (changed.rlim_cur != RLIM_INFINITY && changed.rlim_cur < limit) {
        changed.rlim_cur = limit;
    }
    if (setrlimit(RLIMIT_NOFILE, &changed) != 0) {
        throw std::runtime_error("setrlimit failed");
    }
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }

bool ScopedDescriptorLimit::Allows(rlim_t minimum) {
    rlimit current{};
    return getrlimit(RLIMIT_NOFILE, &current) == 0 &&
           (current.rlim_max == RLIM_INFINITY || current.rlim_max >= minimum);
}

int NthFreeDescriptor(int index) {
    int found = -1;
    for (int descriptor = 0, seen = 0; found < 0; ++descriptor) {
        if (!IsOpenDescriptor(descriptor) && seen++ == index) {
            found = descriptor;
        }
    }
    return found;
}

bool IsOpenDescriptor(int descriptor) { return fcntl(descriptor, F_GETFD) != -1; }

std::vector<std::string> DescriptorsBeyondStandardStreams(pid_t pid) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::string number = entry.path().filename().string();
        if (number != "0" && number != "1" && number != "2") {
            found.push_back(number + " -> " + std::filesystem::read_symlink(entry.path(), ignored).string());
        }
    }
    return found;
}

}  // namespace QuorvTest
