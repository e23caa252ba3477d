#pragma once
// One forked child that runs a piece of a test and reports what it found as text: the
// way tests put process-wide changes that cannot be undone (a seccomp filter, a mount
// or pid namespace of its own) out of the test process's reach.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace QuorvTest {

// Forks a child that calls `prepare` and, when that returns true, `body`, and returns the
// text `body` returned ("threw: ..." when it threw), with the wait status appended when
// the child ended otherwise than with status 0. Nothing when `prepare` returned false.
// The child leaves with _exit, so no test framework state of the child reaches the
// parent: report results through the text. Call it while the test has no other threads.
std::optional<std::string> RunInChild(const std::function<bool()>& prepare,
                                      const std::function<std::string()>& body);

// The wait status of the child `pid` once it ended; none when it had not ended by
// `deadline` (it is killed and reaped then, so that no test waits for ever for a child
// that hangs) or cannot be waited for.
std::optional<int> AwaitChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Runs the program `argv[0]` (a path, not searched) with the arguments `argv` to its end,
// its standard output to /dev/null when `quiet`; its wait status (exit status 127: it
// could not be executed), or -1 when it could not be started or waited for.
int RunProgram(const std::vector<std::string>& argv, bool quiet = false);

}  // namespace QuorvTest
