#pragma once
// Monotonic deadlines for the framework's bounded waits (Quorv::quorv_time_point,
// Quorv::steady_clock, Quorv::DeadlineAfter), and the two clock reads: the
// Logger's millisecond time stamps and the empty host's coordinated time.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <mutex>
#include <ratio>
#include <type_traits>

namespace Quorv {

// How far ahead the far-future deadline lies: 3650 days. Waits without a limit
// use quorv_time_point::max() instead of adding an endless time-out to now.
inline constexpr std::chrono::nanoseconds kFarFuture{315360000000000000LL};

// A signed 64-bit nanosecond count on the monotonic clock.
class quorv_time_point {
public:
    using clock = std::chrono::steady_clock;
    using duration = std::chrono::nanoseconds;

    // The clock's epoch.
    constexpr quorv_time_point() = default;
    constexpr quorv_time_point(std::chrono::steady_clock::time_point point) : point(point) {}
    constexpr quorv_time_point(const quorv_time_point&) = default;
    constexpr quorv_time_point& operator=(const quorv_time_point&) = default;

    // The lowest representable time point.
    static quorv_time_point min();
    // The far-future deadline: the clock's reading at the first call of min()
    // or max() in the process plus kFarFuture; the same value for the whole run.
    static quorv_time_point max();
    // Sets min and max once; called by both.
    static void init();

    constexpr std::chrono::steady_clock::time_point get() const { return point; }
    constexpr duration time_since_epoch() const { return point.time_since_epoch(); }

    // Plain arithmetic, as on std::chrono time points: the caller keeps the
    // result in range (DeadlineAfter saturates for deadlines from a duration).
    constexpr quorv_time_point& operator+=(duration d) {
        point += d;
        return *this;
    }
    constexpr quorv_time_point& operator-=(duration d) {
        point -= d;
        return *this;
    }
    friend constexpr quorv_time_point operator+(quorv_time_point t, duration d) { return t += d; }
    friend constexpr quorv_time_point operator+(duration d, quorv_time_point t) { return t += d; }
    friend constexpr quorv_time_point operator-(quorv_time_point t, duration d) { return t -= d; }
    friend constexpr duration operator-(const quorv_time_point& a, const quorv_time_point& b) {
        return a.point - b.point;
    }
    friend constexpr bool operator==(const quorv_time_point& a, const quorv_time_point& b) {
        return a.point == b.point;
    }
    friend constexpr auto operator<=>(const quorv_time_point& a, const quorv_time_point& b) {
        return a.point <=> b.point;
    }

private:
    std::chrono::steady_clock::time_point point{};

    static quorv_time_point _min;
    static quorv_time_point _max;
    static std::atomic<bool> _are_static_set;  // publishes _min and _max
    static std::mutex _lock;
};

struct steady_clock {
    using duration = std::chrono::nanoseconds;
    using time_point = quorv_time_point;
    static constexpr bool is_steady = true;

    static quorv_time_point now() noexcept { return quorv_time_point(std::chrono::steady_clock::now()); }
};

// now() + `timeout`, capped at quorv_time_point::max(): a huge time-out (for
// instance nanoseconds::max() or LONG_MAX milliseconds) never overflows into a
// deadline in the past. Any count type will do, narrow (int16_t), unsigned or
// floating. A time-out of 0 or less gives now(), a passed deadline; one that is
// not a number gives max().
template <class Rep, class Period>
quorv_time_point DeadlineAfter(std::chrono::duration<Rep, Period> timeout) {
    static_assert(std::is_arithmetic_v<Rep>, "time-outs are counted in a built-in number type");
    static_assert(std::ratio_less_equal_v<std::nano, Period>,
                  "time-outs finer than nanoseconds are not supported");
    const quorv_time_point now = steady_clock::now();
    if (timeout <= timeout.zero()) {
        return now;
    }
    const quorv_time_point farthest = quorv_time_point::max();
    if (farthest <= now) {
        return farthest;
    }
    // Compare in the time-out's own unit, which cannot overflow for units of a
    // nanosecond or coarser, counted in the widest type of the count's kind: the
    // room left (up to ten years of nanoseconds) does not fit a narrow count.
    // Only a time-out shorter than the room is converted to nanoseconds.
    using Wide = std::conditional_t<std::is_floating_point_v<Rep>, long double,
                                    std::conditional_t<std::is_signed_v<Rep>, std::intmax_t, std::uintmax_t>>;
    using WideDuration = std::chrono::duration<Wide, Period>;
    const WideDuration wide(timeout);
    const WideDuration room = std::chrono::duration_cast<WideDuration>(farthest - now);
    if (!(wide < room)) {
        return farthest;
    }
    return now + std::chrono::duration_cast<std::chrono::nanoseconds>(wide);
}

}  // namespace Quorv

namespace Misc::Time {

// Milliseconds since 1970-01-01 00:00 UTC on the system clock, fraction dropped.
long GetCurrentMsTimeStamp();

}  // namespace Misc::Time

namespace Misc::CoordinatedTime {

// Seconds on the raw monotonic clock (its own zero, not a calendar date); when
// that clock cannot be read, seconds since 1601-01-01 00:00 UTC by time of day.
double GetCurrentTimestamp();

}  // namespace Misc::CoordinatedTime
