#pragma once
// A mount namespace in which no proc file system is mounted, for tests of code that
// must keep its promises where /proc is missing (a bare container, an early boot): a
// forked child runs a piece of a test there, or a daemon started by a test enters one
// before exec. The test process itself keeps its namespace.

#include <functional>
#include <optional>
#include <string>

namespace QuorvTest {

// Gives the calling process a mount namespace of its own, private from "/" down, and
// detaches whatever is mounted on /proc there. True when /proc/self is gone then.
// System calls only, so that a forked child may call it before exec; it needs
// CAP_SYS_ADMIN and a process of one thread (only the caller would move).
bool EnterNamespaceWithoutProc();

// Runs `body` in a forked child inside such a namespace and returns the text it
// returned ("threw: ..." when it threw; the wait status appended when the child ended
// otherwise). Nothing when the child could not leave /proc behind (not root, unshare
// refused). The child leaves with _exit, so no test framework state of the child
// reaches the parent: report results through the text. Call it while the test has
// no other threads.
std::optional<std::string> RunWithoutProc(const std::function<std::string()>& body);

}  // namespace QuorvTest
