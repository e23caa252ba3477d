#pragma once
// Descriptor helpers for tests of pipes, stream readers, deletions and started
// programs: a scoped change of the process's descriptor limit (put back when the test
// ends), the numbers that the next descriptors will get, and what another process
// holds open.

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace QuorvTest {

class ScopedDescriptorLimit {
public:
    enum class Change {
        RaiseTo,  // at least the limit given, so that descriptor numbers below it can be used
        SetTo,    // exactly the limit given (the hard limit at most), raised or lowered
    };

    // Changes the soft RLIMIT_NOFILE as `change` says; throws std::runtime_error
    // when it cannot.
    explicit ScopedDescriptorLimit(rlim_t limit, Change change = Change::RaiseTo);
    ~ScopedDescriptorLimit();
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

    // Whether the hard limit allows a soft limit of `minimum`.
    static bool Allows(rlim_t minimum);

private:
    rlimit saved{};
};

// Keeps every descriptor number below `number` open while it lives, taking the
// free ones with /dev/null, so that descriptors opened meanwhile get numbers of
// at least `number` (as in a program with that many files open). Closes only
// what it opened. The soft descriptor limit must allow `number` plus what the
// test opens besides (ScopedDescriptorLimit). Throws std::runtime_error when it
// cannot take them all.
class ScopedDescriptorsTakenBelow {
public:
    explicit ScopedDescriptorsTakenBelow(int number);
    ~ScopedDescriptorsTakenBelow();
    ScopedDescriptorsTakenBelow(const ScopedDescriptorsTakenBelow&) = delete;
    ScopedDescriptorsTakenBelow& operator=(const ScopedDescriptorsTakenBelow&) = delete;

private:
    void CloseTaken();

    std::vector<int> taken;
};

// The `index`-th (0-based) lowest descriptor number that is not open now: the
// number that the (index + 1)-th new descriptor will get.
int NthFreeDescriptor(int index);

// Whether `descriptor` is open.
bool IsOpenDescriptor(int descriptor);

// The descriptors of process `pid` beyond 0, 1 and 2, as "number -> target" (the
// link in /proc/<pid>/fd), sorted, so that two listings compare as they are.
std::vector<std::string> DescriptorsBeyondStandardStreams(pid_t pid);

}  // namespace QuorvTest
