/*
 * Gives quorv_time_point its far-future and lowest deadlines, set once per process on the first
 * min() or max() call, and reads two clocks. init() takes the mutex and checks the flag again, so
 * first callers racing each other all get one _max; its release store pairs with the acquire loads
 * in min() and max(), so a caller that sees the flag also sees both values.
 */
#include "core/Chrono.h"

#include <sys/time.h>
#include <time.h>

#include <limits>

namespace Quorv {

quorv_time_point quorv_time_point::_min;
quorv_time_point quorv_time_point::_max;
std::atomic<bool> quorv_time_point::_are_static_set{false};
std::mutex quorv_time_point::_lock;

void quorv_time_point::init() {
    std::lock_guard<std::mutex> guard(_lock);
    // A relaxed load is enough here, because the mutex orders it after any earlier init's store.
    if (_are_static_set.load(std::memory_order_relaxed)) {
        return;
    }
    _max = quorv_time_point(std::chrono::steady_clock::now() + kFarFuture);
    _min = quorv_time_point(std::chrono::steady_clock::time_point(
        std::chrono::nanoseconds(std::numeric_limits<std::chrono::nanoseconds::rep>::min())));
    _are_static_set.store(true, std::memory_order_release);
}

quorv_time_point quorv_time_point::min() {
    if (!_are_static_set.load(std::memory_order_acquire)) {
        init();
    }
    return _min;
}

quorv_time_point quorv_time_point::max() {
    if (!_are_static_set.load(std::memory_order_acquire)) {
        init();
    }
    return _max;
}

}  // namespace Quorv

namespace Misc::Time {

long GetCurrentMsTimeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // For example, 2 s and 345678901 ns give 2000 + 345 = 2345 ms.
    return static_cast<long>(now.tv_sec) * 1000L + now.tv_nsec / 1000000L;
}

}  // namespace Misc::Time

namespace Misc::CoordinatedTime {

double GetCurrentTimestamp() {
    timespec raw{};
    if (clock_gettime(CLOCK_MONOTONIC_RAW, &raw) == 0) {
        return static_cast<double>(raw.tv_sec) + static_cast<double>(raw.tv_nsec) / 1000000000.0;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + 11644473600.0 + static_cast<double>(now.tv_usec) / 1000000.0;
}

}  // namespace Misc::CoordinatedTime
