#pragma once
// Lets a test act from inside the work of code that yields through the process-wide
// hook YieldCPU::YieldCPUNow (the verifier, once per chunk that it digests): e.g.
// raise a stop event while a signature is being checked. Defined beside the test
// executables' definition of the hook, in YieldCPU.cpp.

#include <functional>

namespace QuorvTest {

// Runs `hook` on the yielding thread at every YieldCPU::YieldCPUNow while it lives;
// the hook is gone again when it is destroyed. One at a time.
class ScopedYieldNowHook {
public:
    explicit ScopedYieldNowHook(std::function<void()> hook);
    ~ScopedYieldNowHook();
    ScopedYieldNowHook(const ScopedYieldNowHook&) = delete;
    ScopedYieldNowHook& operator=(const ScopedYieldNowHook&) = delete;
};

}  // namespace QuorvTest
