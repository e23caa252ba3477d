#pragma once
// Permission failures for tests that run as root: runs a piece of a test in a forked
// child that has given up the capabilities by which root ignores permission bits, or
// turns a child into an ordinary user.

#include <sys/types.h>

#include <functional>

namespace QuorvTest {

// Runs `body` in a forked child without CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and
// CAP_FOWNER (uid 0 stays, so the owner's permission bits apply to files of root) and
// returns the child's exit status: what `body` returned (0..255), 254 when the
// capabilities could not be dropped, 255 when `body` threw. The child leaves with
// _exit, so no test framework state of the child reaches the parent; report results
// through the status. Call it while the test has no other threads.
int RunWithoutFileCapabilities(const std::function<int()>& body);

// Gives up those capabilities in the calling thread for good, for a child process that
// ends afterwards; false when they could not be dropped.
bool DropFileCapabilities();

// Makes the calling process `uid` (real, effective and saved), with `uid` as its group
// and no supplementary groups: an ordinary user with no capabilities left (the kernel
// drops them on leaving uid 0). For a child process alone, before exec or before it
// ends: system calls only, so the child of a threaded process may call it, and only
// the calling thread changes. False when one of the changes was refused.
bool BecomeUser(uid_t uid);

}  // namespace QuorvTest
