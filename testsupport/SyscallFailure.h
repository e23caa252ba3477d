#pragma once
// Injected system-call failures for tests that run in a throwaway process (a
// death test): a seccomp filter makes the kernel fail chosen calls of the
// whole process from then on. Such a filter can never be removed.

#include <initializer_list>

namespace QuorvTest {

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

// Every later call of each of the system calls `numbers` (SYS_...) fails with `error`,
// whatever its arguments, as a container runtime's filter that does not know them
// refuses them. False when the kernel refuses the filter.
bool FailCallsFromNowOn(std::initializer_list<long> numbers, int error);

}  // namespace QuorvTest
