#pragma once
// Descriptor helpers for tests of pipes and stream readers: a scoped raise of
// the process's descriptor limit (put back when the test ends), and the
// numbers that the next descriptors will get.

#include <sys/resource.h>

namespace QuorvTest {

class ScopedDescriptorLimit {
public:
    // Raises the soft RLIMIT_NOFILE to at least `minimum`, so that descriptor
    // numbers below it can be used; throws std::runtime_error when it cannot.
    explicit ScopedDescriptorLimit(rlim_t minimum);
    ~ScopedDescriptorLimit();
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

    // Whether the hard limit allows a soft limit of `minimum`.
    static bool Allows(rlim_t minimum);

private:
    rlimit saved{};
};

// The `index`-th (0-based) lowest descriptor number that is not open now: the
// number that the (index + 1)-th new descriptor will get.
int NthFreeDescriptor(int index);

// Whether `descriptor` is open.
bool IsOpenDescriptor(int descriptor);

}  // namespace QuorvTest
