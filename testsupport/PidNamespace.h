#pragma once
// A pid namespace of its own that still sees the proc file system of the test's
// namespace, as `unshare -p -f` without `--mount-proc` leaves it (some containers run
// so): there getpid() names another process's entry under /proc.

#include <functional>
#include <optional>
#include <string>

namespace QuorvTest {

struct PidNamespaceRun {
    // What the body returned ("threw: ..." when it threw), with the wait status appended
    // when a process ended otherwise than with status 0.
    std::string text;
    // The id, in the test's pid namespace, of the body's parent: the forked child that
    // made the namespace.
    int parentPid = -1;
};

// Forks a child that enters a new pid namespace and forks the body's process there, the
// namespace's first process (its getpid() is 1); /proc stays the test's. Nothing when the
// namespace could not be made (not root, unshare refused). Both processes leave with
// _exit, so no test framework state reaches the test: report results through the text.
// Call it while the test has no other threads.
std::optional<PidNamespaceRun> RunAsFirstProcessOfNewPidNamespace(const std::function<std::string()>& body);

}  // namespace QuorvTest
