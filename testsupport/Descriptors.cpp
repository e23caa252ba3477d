/*
 * Changes and inspects the descriptor table. ScopedDescriptorLimit saves RLIMIT_NOFILE and puts it
 * back on destruction. ScopedDescriptorsTakenBelow fills each free number below a bound with
 * copies of one /dev/null descriptor and closes exactly those. The free functions probe numbers
 * with fcntl or list another process's /proc fd links.
 */
#include "testsupport/Descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace QuorvTest {

ScopedDescriptorLimit::ScopedDescriptorLimit(rlim_t limit, Change change) {
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        throw std::runtime_error("getrlimit failed");
    }
    rlimit changed = saved;
    if (change == Change::SetTo) {
        // SetTo clamps to the hard limit, since a higher soft limit would make setrlimit fail.
        // RaiseTo leaves an infinite or already larger soft limit untouched, so it never lowers
        // one.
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

ScopedDescriptorsTakenBelow::ScopedDescriptorsTakenBelow(int number) {
    // The source is recorded in taken and closed with the copies. If its number is below the
    // bound, the loop skips it as already open.
    const int source = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source == -1) {
        throw std::runtime_error("cannot open /dev/null");
    }
    taken.push_back(source);
    for (int descriptor = 0; descriptor < number; ++descriptor) {
        // Numbers that are already open belong to the test and stay untouched.
        if (IsOpenDescriptor(descriptor)) {
            continue;
        }
        // dup3, not dup2: the copies must not reach the children a test starts.
        if (dup3(source, descriptor, O_CLOEXEC) != descriptor) {
            // The destructor does not run when a constructor throws, so the numbers taken so far
            // are closed here.
            CloseTaken();
            throw std::runtime_error("cannot take descriptor " + std::to_string(descriptor));
        }
        taken.push_back(descriptor);
    }
}

ScopedDescriptorsTakenBelow::~ScopedDescriptorsTakenBelow() { CloseTaken(); }

void ScopedDescriptorsTakenBelow::CloseTaken() {
    for (const int descriptor : taken) {
        close(descriptor);
    }
    taken.clear();
}

int NthFreeDescriptor(int index) {
    int found = -1;
    // Counts closed numbers upward from 0. For example, with 0–4 and 6 open, index 0 gives 5 and
    // index 1 gives 7.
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
    // Errors are ignored, so a process that has already ended yields an empty list.
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const std::string number = entry.path().filename().string();
        if (number != "0" && number != "1" && number != "2") {
            found.push_back(number + " -> " + std::filesystem::read_symlink(entry.path(), ignored).string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace QuorvTest
