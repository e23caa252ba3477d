#pragma once
// Monotonic deadlines for the framework's bounded waits (Quorv::quorv_time_point,
// Quorv::steady_clock, Quorv::DeadlineAfter), and the two clock reads: the
// Logger's millisecond time stamps and the empty host's coordinated time.

#include <atomic>
#include <chrono>
#include <cmath>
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

namespace Detail {

__extension__ using UnsignedWide = unsigned __int128;

// value * num / den rounded up; nothing overflows for value and num below 2^63.
constexpr UnsignedWide MultiplyDivideUp(UnsignedWide value, UnsignedWide num, UnsignedWide den) {
    return (value * num + den - 1) / den;
}

// now + `timeout`, rounded up to whole nanoseconds, when that comes before
// `farthest`; `farthest` otherwise. For a positive time-out and now < farthest.
template <class Rep, class Period>
quorv_time_point DeadlineBefore(quorv_time_point now, quorv_time_point farthest,
                                std::chrono::duration<Rep, Period> timeout) {
    // One nanosecond is num/den of the time-out's unit, at most one whole unit.
    using NanosecondInUnits = std::ratio_divide<std::nano, Period>;
    constexpr std::uintmax_t num = NanosecondInUnits::num;
    constexpr std::uintmax_t den = NanosecondInUnits::den;
    const auto room = static_cast<std::uint64_t>((farthest - now).count());
    if constexpr (std::is_floating_point_v<Rep>) {
        // A long double holds every count and room exactly; the product and the
        // quotient round by far less than a nanosecond.
        const long double nanoseconds = std::ceil(static_cast<long double>(timeout.count()) * den / num);
        if (!(nanoseconds < static_cast<long double>(room))) {  // also not a number
            return farthest;
        }
        return now + std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
    } else {
        // The room in the time-out's unit, rounded up: a count below it lasts less
        // than the room, so its nanoseconds, rounded up, are at most the room.
        const auto count = static_cast<std::uintmax_t>(timeout.count());
        if (count >= MultiplyDivideUp(room, num, den)) {
            return farthest;
        }
        return now + std::chrono::nanoseconds(static_cast<std::int64_t>(MultiplyDivideUp(count, den, num)));
    }
}

}  // namespace Detail

// now() + `timeout`, capped at quorv_time_point::max(): a huge time-out (for
// instance nanoseconds::max() or LONG_MAX milliseconds) never overflows into a
// deadline in the past. Any count type will do, narrow (int16_t), unsigned or
// floating, in any unit of a nanosecond or coarser, also one that is not a whole
// number of nanoseconds (1/999999999 s, 1/1048576 s) or that the room left to
// max() is no whole number of (days). A time-out is rounded up to the next whole
// nanosecond, so the deadline is never short of it, and the result is max() only
// where now() + `timeout` does not come before max(). A time-out of 0 or less
// gives now(), a passed deadline; one that is not a number gives max().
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
    return Detail::DeadlineBefore(now, farthest, timeout);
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
