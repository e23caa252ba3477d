#pragma once
// A flag that threads wait on with a time-out, raised by another thread or by a
// signal handler: the daemon's stop event, the stop events of directory walks,
// the child-exit event of a process wait. Shared through std::shared_ptr<Event>.

#include <atomic>
#include <cstdint>

class Event {
public:
    // Not raised. A manual-reset event (autoReset false), once raised, stays
    // raised for its whole life; an auto-reset one is lowered by each wait
    // that succeeds, so one raise is consumed by exactly one waiter.
    explicit Event(bool autoReset);
    virtual ~Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Raises the event and wakes every waiter. Async-signal-safe: it may run in
    // a signal handler on any thread, also one that is inside Set, Wait or
    // WaitForever on this very event; it never blocks and never loses the raise.
    void Set() noexcept;

    // The current state; never lowers the event.
    bool IsRaised() const noexcept;

    // True as soon as the event is raised (at once when it already is), false
    // when `milliseconds` pass first. The deadline is taken on the system clock,
    // so a change of the system time moves it. 0 or less does not block; a
    // count beyond kFarFuture (core/Chrono.h) waits that long at most.
    bool Wait(long milliseconds);

    // Blocks until the event is raised.
    void WaitForever();

private:
    // Lowers an auto-reset event if it is raised; reads a manual-reset one.
    bool TryConsume() noexcept;

    // The futex word: 0 or 1. Atomic, because Set runs on other threads and in
    // signal handlers without any lock.
    std::atomic<uint32_t> raised{0};
    const bool autoReset;

    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                      std::atomic<uint32_t>::is_always_lock_free,
                  "the futex word must be a plain lock-free 32-bit integer");
};
