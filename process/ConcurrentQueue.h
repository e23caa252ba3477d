#pragma once
// A bounded, thread-safe queue with waits and callbacks, and NoMoreDataError,
// the failure of a queue that has quit. A stream reader's thread pushes the
// chunks it reads into one; the reader's users pop them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Chrono.h"
#include "core/Exception.h"
#include "process/Pipe.h"

class NoMoreDataError : public std::runtime_error {
public:
    explicit NoMoreDataError(const std::string& text) : std::runtime_error(text) {}
};

// The deadline of a wait of `timeout` from now: nanoseconds::max() means no
// limit, the far-future deadline; any other time-out is capped there.
inline Quorv::quorv_time_point DeadlineForTimeout(std::chrono::nanoseconds timeout) {
    return timeout == std::chrono::nanoseconds::max() ? Quorv::quorv_time_point::max()
                                                      : Quorv::DeadlineAfter(timeout);
}

// Callbacks run with the mutex released, on the thread that hands them their
// item: a pushing thread, the popping thread, or the thread that quits.
template <typename T>
class ConcurrentQueue {
public:
    using Callback = std::function<void(T&)>;

    static constexpr uint32_t kDefaultMaxSize = 100;

    ConcurrentQueue() = default;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;
    // Queued items and waiting callbacks go without being called.
    ~ConcurrentQueue() = default;

    // Adds a copy of `item`, waiting while the queue is full; the oldest
    // waiting callback gets it instead when one is registered. Throws
    // NoMoreDataError once the queue has quit.
    void Push(const T& item) {
        std::unique_lock<std::mutex> lock(mutex);
        while (maxSize != 0 && items.size() >= maxSize) {
            if (quit) {
                return Fail<void, NoMoreDataError>(lock, QUORV_FAILURE_PRINTF("ConcurrentQueue has quitted"));
            }
            condition.wait(lock);
        }
        if (quit) {
            return Fail<void, NoMoreDataError>(lock, QUORV_FAILURE_PRINTF("ConcurrentQueue has quitted"));
        }
        if (!callbacks.empty()) {
            Callback callback = std::move(callbacks.front());
            callbacks.pop_front();
            lock.unlock();
            T copy(item);
            callback(copy);
            return;
        }
        items.push_back(item);
        lock.unlock();
        condition.notify_all();
    }

    // The oldest item, waiting up to `timeout` (nanoseconds::max(): no limit).
    // Throws TimeoutError when the time runs out, NoMoreDataError when the
    // queue has quit and is empty.
    T Pop(std::chrono::nanoseconds timeout) {
        const Quorv::quorv_time_point deadline = DeadlineForTimeout(timeout);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (!items.empty()) {
                T item = std::move(items.front());
                items.pop_front();
                lock.unlock();
                condition.notify_all();  // a Push waiting for room
                return item;
            }
            if (quit) {
                return Fail<T, NoMoreDataError>(lock, QUORV_FAILURE_PRINTF("ConcurrentQueue has quitted"));
            }
            if (condition.wait_until(lock, deadline.get()) == std::cv_status::timeout) {
                return Fail<T, TimeoutError>(lock, QUORV_FAILURE_PRINTF("Timeout has elpased"));
            }
        }
    }

    // Calls `callback` with the oldest item now, or keeps it for the next Push
    // (or for Quit, which calls it with an empty item). Throws NoMoreDataError,
    // without calling it, when the queue has quit and is empty.
    void PopWithCallback(Callback callback) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!items.empty()) {
            T item = std::move(items.front());
            items.pop_front();
            lock.unlock();
            // Before the callback, so that a callback that throws costs a Push
            // waiting for room no wake-up.
            condition.notify_all();
            callback(item);
            return;
        }
        if (quit) {
            if (!throwOnFailure) {
                lock.unlock();
                T empty{};
                callback(empty);
                return;
            }
            lock.unlock();
            QUORV_THROW_PRINTF(NoMoreDataError, "ConcurrentQueue has quitted");
        }
        callbacks.push_back(std::move(callback));
    }

    // Ends the queue for good: waiting pops and pushes fail, and the waiting
    // callbacks are called, oldest first, with an empty item on this thread.
    // May be called any number of times.
    void Quit() {
        std::deque<Callback> taken;
        {
            std::lock_guard<std::mutex> lock(mutex);
            quit = true;
            taken.swap(callbacks);
        }
        condition.notify_all();
        for (Callback& callback : taken) {
            T empty{};
            callback(empty);
        }
    }

    // 0 means no bound. Wakes nobody: a Push waiting for room sees the new
    // bound at its next wake-up.
    void SetMaxSize(uint32_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        maxSize = size;
    }

    // When cleared, the failures above do not throw: Pop returns an empty
    // item, PopWithCallback calls its callback with one and Push drops its item.
    void SetThrowOnFailure(bool value) {
        std::lock_guard<std::mutex> lock(mutex);
        throwOnFailure = value;
    }

private:
    // Unlocks, then throws `Failure` with `text`, or returns an empty result
    // when failures do not throw.
    template <typename R, typename Failure>
    R Fail(std::unique_lock<std::mutex>& lock, const std::string& text) {
        const bool shouldThrow = throwOnFailure;
        lock.unlock();
        if (shouldThrow) {
            throw Failure(text);
        }
        return R();
    }

    std::deque<T> items;
    std::deque<Callback> callbacks;
    std::mutex mutex;
    // One condition for both kinds of waiter: pops waiting for an item and the
    // push waiting for room. Every change wakes all of them, since a single
    // wake-up could reach a waiter of the wrong kind and be lost.
    std::condition_variable condition;
    bool quit = false;
    bool throwOnFailure = true;
    uint32_t maxSize = kDefaultMaxSize;
};
