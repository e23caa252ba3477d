#pragma once
// Injected system-call failures for tests that run in a throwaway process (a
// death test, a forked child, a daemon started by a test): a seccomp filter makes
// the kernel fail chosen calls of the whole process from then on. Such a filter
// can never be removed.

#include <linux/filter.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QuorvTest {

// A filter made ready beforehand, so that a child can install it between fork and
// exec, as a container runtime does for the program it starts.
class SyscallFilter {
public:
    // Every statx call fails with `error`: EPERM is what a filter made before statx
    // existed answers, and the C library falls back to other calls only on ENOSYS.
    static SyscallFilter FailingStatx(int error);
    // Every name_to_handle_at and open_by_handle_at call fails with `error`, as older
    // container profiles refuse them.
    static SyscallFilter FailingFileHandles(int error);
    // Every name_to_handle_at call whose flags hold `flag` fails with `error`: EINVAL is
    // what a kernel that does not know the flag (AT_HANDLE_FID before Linux 6.5) answers.
    static SyscallFilter FailingFileHandlesWithFlag(unsigned int flag, int error);
    // Every statmount call fails with `error`: ENOSYS is what a kernel before 6.8
    // answers, EPERM what a filter made before it existed.
    static SyscallFilter FailingStatmount(int error);

    // Installs the filter for every thread of the calling process, after setting
    // no_new_privs (which it needs without CAP_SYS_ADMIN). False when the kernel refuses
    // it. System calls only, no allocation: async-signal-safe, so a forked child may
    // call it before exec.
    bool Install() const;

private:
    explicit SyscallFilter(std::vector<sock_filter> program) : program(std::move(program)) {}

    std::vector<sock_filter> program;
};

// Runs `body` in a forked child that installs `filter` first, and returns the text the
// body returned ("threw: ..." when it threw; the wait status appended when the child
// ended otherwise). Nothing when the kernel refused the filter. The child leaves with
// _exit, so no test framework state of the child reaches the parent: report results
// through the text. Call it while the test has no other threads.
std::optional<std::string> RunUnder(const SyscallFilter& filter, const std::function<std::string()>& body);

// Every later pipe2 call (from any thread) with exactly `flags` fails with
// `error`. Sanitizer runtimes make pipes of their own with flags 0, so tests
// pick other flags. False when the kernel refuses the filter.
bool FailPipesFromNowOn(int flags, int error);

// Every later attempt to start a thread fails with EAGAIN, while new processes
// can still be forked. False when the kernel refuses the filter.
bool FailThreadCreationFromNowOn();

// Every later chmod, fchmod and fchmodat call fails with `error`. False when
// the kernel refuses the filter.
bool FailChmodFromNowOn(int error);

}  // namespace QuorvTest
