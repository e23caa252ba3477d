#include "core/Event.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "core/Chrono.h"

// The event is one atomic word plus a futex wake-up instead of a mutex and a
// condition variable: Set must work inside a signal handler, also on a thread
// that is itself waiting on the event, where taking a mutex could deadlock.

namespace {

constexpr long kNanosecondsPerSecond = 1000000000L;
constexpr long kFarFutureMilliseconds =
    static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Quorv::kFarFuture).count());

uint32_t* FutexWord(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while `word` holds `expected`, until woken, interrupted or past the
// absolute system-clock `deadline`. Callers look at the word again whatever the
// outcome. A sleep with a deadline is never restarted after a signal handler
// (it fails with EINTR even under SA_RESTART), so a waiter always gets to see a
// raise made by a handler on its own thread.
void FutexWaitUntil(std::atomic<uint32_t>& word, uint32_t expected, const timespec& deadline) {
    const int saved = errno;
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_BITSET_PRIVATE | FUTEX_CLOCK_REALTIME, expected, &deadline,
            nullptr, FUTEX_BITSET_MATCH_ANY);
    errno = saved;
}

timespec RealtimeNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The system clock's time `milliseconds` (0 < milliseconds <= the far future) from now.
timespec DeadlineAfter(long milliseconds) {
    timespec deadline = RealtimeNow();
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += (milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= kNanosecondsPerSecond;
    }
    return deadline;
}

bool Reached(const timespec& now, const timespec& deadline) {
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

Event::Event(bool autoReset) : autoReset(autoReset) {}

// Runs in signal context: only an atomic store and a raw futex wake, no locks,
// no allocation; errno is saved and restored.
void Event::Set() noexcept {
    const int saved = errno;
    raised.store(1, std::memory_order_release);
    syscall(SYS_futex, FutexWord(raised), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    errno = saved;
}

bool Event::IsRaised() const noexcept { return raised.load(std::memory_order_acquire) != 0; }

bool Event::TryConsume() noexcept {
    if (!autoReset) {
        return raised.load(std::memory_order_acquire) != 0;
    }
    // Only one waiter may take a raise of an auto-reset event.
    uint32_t expected = 1;
    return raised.compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire);
}

bool Event::Wait(long milliseconds) {
    if (TryConsume()) {
        return true;
    }
    if (milliseconds <= 0) {
        return false;
    }
    // A huge count must not overflow into a deadline in the past.
    if (milliseconds > kFarFutureMilliseconds) {
        milliseconds = kFarFutureMilliseconds;
    }
    const timespec deadline = DeadlineAfter(milliseconds);
    for (;;) {
        FutexWaitUntil(raised, 0, deadline);
        if (TryConsume()) {
            return true;
        }
        if (Reached(RealtimeNow(), deadline)) {
            return false;
        }
    }
}

void Event::WaitForever() {
    while (!TryConsume()) {
        FutexWaitUntil(raised, 0, DeadlineAfter(kFarFutureMilliseconds));
    }
}
