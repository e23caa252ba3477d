// Test executables' definition of the process-wide yield hook: nothing to yield to,
// but a test may act there (YieldNowHook.h).
#include <atomic>
#include <mutex>
#include <utility>

#include "core/FrameworkInterface.h"
#include "testsupport/YieldNowHook.h"

namespace {

std::mutex hookMutex;
std::function<void()> yieldNowHook;
// Without a hook a yield costs one load: the verifier's benchmark yields through here.
std::atomic<bool> hooked{false};

}  // namespace

void YieldCPU::YieldCPUNow() {
    if (!hooked.load(std::memory_order_acquire)) {
        return;
    }
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> guard(hookMutex);
        hook = yieldNowHook;
    }
    // Called without the lock, so that the hook may take as long as it likes.
    if (hook) {
        hook();
    }
}

namespace QuorvTest {

ScopedYieldNowHook::ScopedYieldNowHook(std::function<void()> hook) {
    const std::lock_guard<std::mutex> guard(hookMutex);
    yieldNowHook = std::move(hook);
    hooked.store(true, std::memory_order_release);
}

ScopedYieldNowHook::~ScopedYieldNowHook() {
    const std::lock_guard<std::mutex> guard(hookMutex);
    hooked.store(false, std::memory_order_release);
    yieldNowHook = nullptr;
}

}  // namespace QuorvTest
