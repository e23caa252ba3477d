/*
 * Tests for Quorv's time types: quorv_time_point, its steady_clock, the deadline helpers, and two
 * timestamp readers in Misc. They check the range of a time point: min() is the lowest int64
 * nanosecond count, and max() stays fixed kFarFuture after its first use, across init() and
 * concurrent first calls. They also check its arithmetic against std::chrono, and that
 * DeadlineAfter turns a time-out of many count types and units into now plus the time-out rounded
 * up to whole nanoseconds, capped at max(). Live tests bracket each call between two clock
 * readings; the DeadlineBefore table fixes now and the far future so results can be checked to the
 * nanosecond.
 */
#include "core/Chrono.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Quorv::quorv_time_point;

TEST(QuorvTimePoint, MinIsTheLowestNanosecondCount) {
    EXPECT_EQ(quorv_time_point::min().time_since_epoch().count(), std::numeric_limits<int64_t>::min());
}

// max() must be at most kFarFuture after a later now(); the lower bound allows up to an hour
// between the moment max() was fixed and this reading.
TEST(QuorvTimePoint, MaxLiesTenYearsAheadAndNeverMoves) {
    const quorv_time_point first = quorv_time_point::max();
    const quorv_time_point now = Quorv::steady_clock::now();
    // Fixed at the first use in this process, which was moments ago.
    EXPECT_LE(first - now, Quorv::kFarFuture);
    EXPECT_GT(first - now, Quorv::kFarFuture - 1h);
    // 3650 days of 24 hours, or 315360000000000000 ns, which is well inside int64.
    EXPECT_EQ(Quorv::kFarFuture, std::chrono::hours(24 * 3650));

    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(quorv_time_point::max(), first);
    // Calling init() again after max() is fixed must leave it where it was.
    quorv_time_point::init();
    EXPECT_EQ(quorv_time_point::max(), first);
}

// Eight threads may race to make the first call to max(); each must see the same value as the main
// thread.
TEST(QuorvTimePoint, ConcurrentFirstUsesAgree) {
    std::vector<std::future<quorv_time_point>> readers;
    for (int i = 0; i < 8; ++i) {
        readers.push_back(std::async(std::launch::async, [] { return quorv_time_point::max(); }));
    }
    const quorv_time_point expected = quorv_time_point::max();
    for (auto& reader : readers) {
        EXPECT_EQ(reader.get(), expected);
    }
}

TEST(QuorvTimePoint, ArithmeticAndComparison) {
    // A default-constructed point sits at the clock's epoch, a count of zero.
    const quorv_time_point epoch;
    EXPECT_EQ(epoch.time_since_epoch(), 0ns);

    // Wraps a std::chrono time point 5 s after the epoch; get() hands the same value back.
    const quorv_time_point t(std::chrono::steady_clock::time_point(5s));
    EXPECT_EQ(t.get(), std::chrono::steady_clock::time_point(5s));
    EXPECT_EQ((t + 250ms).time_since_epoch(), 5250ms);
    EXPECT_EQ((250ms + t).time_since_epoch(), 5250ms);
    EXPECT_EQ((t - 5s).time_since_epoch(), 0ns);
    EXPECT_EQ((t + 1s) - t, 1s);
    // A difference may be negative, here 0 − 5 s.
    EXPECT_EQ(epoch - t, -5s);

    EXPECT_LT(epoch, t);
    EXPECT_GT(t + 1ns, t);
    EXPECT_LE(t, t);
    EXPECT_NE(t, epoch);
    // A standard time point converts implicitly for comparisons.
    EXPECT_LT(t, std::chrono::steady_clock::time_point(6s));

    // Compound assignment moves a copy and leaves t alone: 5 s + 1 s − 500 ms puts it 500 ms after
    // t.
    quorv_time_point moving = t;
    moving += 1s;
    moving -= 500ms;
    EXPECT_EQ(moving - t, 500ms);
}

// now() must fall between two readings of std::chrono::steady_clock, so both read the same
// monotonic clock.
TEST(SteadyClock, NowFollowsTheMonotonicClock) {
    const auto before = std::chrono::steady_clock::now();
    const quorv_time_point now = Quorv::steady_clock::now();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(before, now.get());
    EXPECT_LE(now.get(), after);
    EXPECT_LT(now, quorv_time_point::max());
}

// Each time-out here would overflow, or reach past max(), once added to now, so the deadline stops
// at max().
TEST(DeadlineAfter, HugeTimeOutsStopAtTheFarFuture) {
    const quorv_time_point max = quorv_time_point::max();
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::nanoseconds::max()), max);
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::milliseconds(LONG_MAX)), max);
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::hours::max()), max);
    EXPECT_EQ(Quorv::DeadlineAfter(Quorv::kFarFuture), max);
    // 1e30 s as a double is far beyond the int64 nanosecond range.
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::duration<double>(1e30)), max);
    // About 4.6e18 s; converted to nanoseconds it would overflow int64 many times over.
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::seconds(std::numeric_limits<int64_t>::max() / 2)), max);
}

TEST(DeadlineAfter, OrdinaryTimeOutsAddToNow) {
    const quorv_time_point before = Quorv::steady_clock::now();
    const quorv_time_point deadline = Quorv::DeadlineAfter(5s);
    const quorv_time_point after = Quorv::steady_clock::now();
    // The deadline comes from a now() read between before and after, so it lies between before + 5
    // s and after + 5 s.
    EXPECT_GE(deadline, before + 5s);
    EXPECT_LE(deadline, after + 5s);

    // 1.5 ms as a double must not be truncated to 1 ms.
    const quorv_time_point fractional = Quorv::DeadlineAfter(std::chrono::duration<double, std::milli>(1.5));
    EXPECT_GE(fractional - before, 1500us);
}

// now() + the time-out, whatever type counts it: a narrow, unsigned or floating
// count is compared with the room left and added in a type that holds both.
struct DeadlineCase {
    // Shown by SCOPED_TRACE so that a failure names its case.
    const char* name;
    // A closure, so the call happens between the two clock readings that bracket it.
    std::function<quorv_time_point()> deadline;
    std::optional<std::chrono::nanoseconds> after;  // none: capped at max()
};

// Each case's deadline lies its time-out after the call (between the clock's readings
// before and after it), short of max(); or is max() where the case says so.
template <size_t N>
void ExpectDeadlines(const DeadlineCase (&cases)[N]) {
    for (const DeadlineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The deadline was taken from a now() between these two readings, so deadline − before ≥
        // time-out ≥ deadline − after, with the time-out rounded up to whole nanoseconds.
        const quorv_time_point before = Quorv::steady_clock::now();
        const quorv_time_point deadline = c.deadline();
        const quorv_time_point after = Quorv::steady_clock::now();
        if (!c.after) {
            EXPECT_EQ(deadline, quorv_time_point::max());
            continue;
        }
        // A time-out that fits must end strictly before max(); it must not be capped.
        EXPECT_LT(deadline, quorv_time_point::max());
        EXPECT_GE(deadline - before, *c.after) << (deadline - before).count() << " ns after the call";
        EXPECT_LE(deadline - after, *c.after) << (deadline - after).count() << " ns after the call";
    }
}

TEST(DeadlineAfter, EveryCountTypeAddsToNowOrStopsAtTheFarFuture) {
    using std::chrono::duration;
    // int16 hours max is 32767 h, about 1365 days, which fits in 3650 days. int32 hours max is
    // about 245000 years and is capped. uint32 4e9 ns is beyond INT32_MAX and must not wrap.
    // UINT32_MAX seconds is about 136 years and is capped.
    const DeadlineCase cases[] = {
        {"int16 ms", [] { return Quorv::DeadlineAfter(duration<int16_t, std::milli>(100)); }, 100ms},
        {"int16 ms max", [] { return Quorv::DeadlineAfter(duration<int16_t, std::milli>(INT16_MAX)); },
         32767ms},
        {"int16 hours max",
         [] { return Quorv::DeadlineAfter(duration<int16_t, std::ratio<3600>>(INT16_MAX)); }, 32767h},
        {"int8 s", [] { return Quorv::DeadlineAfter(duration<int8_t>(3)); }, 3s},
        {"int32 ns", [] { return Quorv::DeadlineAfter(duration<int32_t, std::nano>(1000)); }, 1000ns},
        {"int32 ms", [] { return Quorv::DeadlineAfter(duration<int32_t, std::milli>(1'900'000'000)); },
         1'900'000'000ms},
        {"int32 ns max", [] { return Quorv::DeadlineAfter(duration<int32_t, std::nano>(INT32_MAX)); },
         std::chrono::nanoseconds(INT32_MAX)},
        {"int32 hours max",
         [] { return Quorv::DeadlineAfter(duration<int32_t, std::ratio<3600>>(INT32_MAX)); }, std::nullopt},
        {"uint16 ms", [] { return Quorv::DeadlineAfter(duration<uint16_t, std::milli>(65535)); }, 65535ms},
        {"uint32 ns", [] { return Quorv::DeadlineAfter(duration<uint32_t, std::nano>(4'000'000'000U)); },
         4'000'000'000ns},
        {"uint32 s max", [] { return Quorv::DeadlineAfter(duration<uint32_t>(UINT32_MAX)); }, std::nullopt},
        {"uint64 ns", [] { return Quorv::DeadlineAfter(duration<uint64_t, std::nano>(2'000'000)); }, 2ms},
        {"uint64 ns max", [] { return Quorv::DeadlineAfter(duration<uint64_t, std::nano>(UINT64_MAX)); },
         std::nullopt},
        {"uint64 ms max", [] { return Quorv::DeadlineAfter(duration<uint64_t, std::milli>(UINT64_MAX)); },
         std::nullopt},
        {"float ms", [] { return Quorv::DeadlineAfter(duration<float, std::milli>(1.5F)); }, 1500us},
        {"float s", [] { return Quorv::DeadlineAfter(duration<float>(1e30F)); }, std::nullopt},
        {"float infinity",
         [] { return Quorv::DeadlineAfter(duration<float>(std::numeric_limits<float>::infinity())); },
         std::nullopt},
        {"double ns", [] { return Quorv::DeadlineAfter(duration<double, std::nano>(2500.0)); }, 2500ns},
        {"long double hours",
         [] { return Quorv::DeadlineAfter(duration<long double, std::ratio<3600>>(0.5L)); }, 30min},
    };
    // The cases run in order, each against the live clock.
    ExpectDeadlines(cases);
}

// Units that are not a whole number of nanoseconds, and whole days, of which the
// room left to max() is no whole number: the room is taken into the time-out's
// unit without overflow, and the deadline is never short of the time-out.
TEST(DeadlineAfter, UnitsOfOddFractionsOrWholeDaysAddToNowOrStopAtTheFarFuture) {
    using std::chrono::duration;
    using Odd = duration<int64_t, std::ratio<1, 999999999>>;
    using Binary = duration<int64_t, std::ratio<1, 1048576>>;
    using Days = duration<int, std::ratio<86400>>;
    // Odd(1) is 1.000000001 ns and rounds up to 2 ns; Binary(1) is 953.67… ns and rounds up to 954
    // ns. Days(3650) equals kFarFuture, which leaves the deadline no earlier than max(), so it is
    // capped. Days::max() in nanoseconds would be about 1.9e23, past int64.
    const DeadlineCase cases[] = {
        {"1/999999999 s: one second", [] { return Quorv::DeadlineAfter(Odd(999999999)); }, 1s},
        {"1/999999999 s: one unit", [] { return Quorv::DeadlineAfter(Odd(1)); }, 2ns},
        {"1/999999999 s: max", [] { return Quorv::DeadlineAfter(Odd::max()); }, std::nullopt},
        {"uint32 1/999999999 s: one second",
         [] { return Quorv::DeadlineAfter(duration<uint32_t, std::ratio<1, 999999999>>(999999999U)); }, 1s},
        {"1/1048576 s: one second", [] { return Quorv::DeadlineAfter(Binary(1048576)); }, 1s},
        {"1/1048576 s: one unit", [] { return Quorv::DeadlineAfter(Binary(1)); }, 954ns},
        {"1/1048576 s: one day", [] { return Quorv::DeadlineAfter(Binary(1048576LL * 86400)); }, 24h},
        {"1/1048576 s: max", [] { return Quorv::DeadlineAfter(Binary::max()); }, std::nullopt},
        {"double 1/1048576 s: one unit",
         [] { return Quorv::DeadlineAfter(duration<double, std::ratio<1, 1048576>>(1.0)); }, 954ns},
        {"days: 1", [] { return Quorv::DeadlineAfter(Days(1)); }, 24h},
        {"days: 3649", [] { return Quorv::DeadlineAfter(Days(3649)); }, 3649 * 24h},
        {"days: 3650", [] { return Quorv::DeadlineAfter(Days(3650)); }, std::nullopt},
        {"days: max", [] { return Quorv::DeadlineAfter(Days::max()); }, std::nullopt},
        {"uint8 days: 255", [] { return Quorv::DeadlineAfter(duration<uint8_t, std::ratio<86400>>(255)); },
         255 * 24h},
        {"double days: 3649.5",
         [] { return Quorv::DeadlineAfter(duration<double, std::ratio<86400>>(3649.5)); }, 3649 * 24h + 12h},
    };
    // Same checks as the count-type cases, with the same brackets.
    ExpectDeadlines(cases);
}

// The same rule with a fixed now and max(), to the nanosecond: the time-out rounded
// up, and the far future only where now + the time-out does not come before it.
TEST(DeadlineAfter, RoundsUpToWholeNanosecondsAndStopsOnlyWhereTheRoomEnds) {
    using std::chrono::duration;
    using std::chrono::nanoseconds;
    using Odd = duration<int64_t, std::ratio<1, 999999999>>;
    using Binary = duration<int64_t, std::ratio<1, 1048576>>;
    using Days = duration<int, std::ratio<86400>>;
    // A fixed now, 12345 h after the epoch, makes each result exact and independent of the real
    // clock.
    const quorv_time_point now(std::chrono::steady_clock::time_point(12345h));
    // Each case gives the room between now and the far future; the far future passed in is now +
    // room.
    const struct {
        const char* name;
        nanoseconds room;  // from now to the far future
        // Called with now and the far future, in that order, as DeadlineBefore takes them.
        std::function<quorv_time_point(quorv_time_point, quorv_time_point)> deadline;
        nanoseconds after;  // the room itself where the far future is the deadline
    } cases[] = {
        // A unit of 1/999999999 s is 1.000000001 ns: one unit, a second's worth, one more.
        {"1/999999999 s: one unit", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Odd(1)); }, 2ns},
        {"1/999999999 s: one second", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Odd(999999999)); }, 1s},
        {"1/999999999 s: one second and one unit", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Odd(1000000000)); },
         nanoseconds(1000000002)},
        // 3650 days of 1/999999999 s are 315359999684640000 units: one unit fewer
        // ends 1.000000001 ns before the far future.
        {"1/999999999 s: one unit short of the room", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Odd(315359999684639999)); },
         Quorv::kFarFuture - 1ns},
        {"1/999999999 s: the room", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Odd(315359999684640000)); },
         Quorv::kFarFuture},
        {"1/999999999 s: max", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Odd::max()); }, Quorv::kFarFuture},
        // 953.67431640625 ns.
        {"1/1048576 s: one unit", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Binary(1)); }, 954ns},
        {"1/1048576 s: three units", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Binary(3)); }, 2862ns},
        {"1/1048576 s: 1024 units", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Binary(1024)); }, 976563ns},
        {"1/1048576 s: one unit more than the room", 953ns,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Binary(1)); }, 953ns},
        {"1/1048576 s: one unit within the room", 955ns,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Binary(1)); }, 954ns},
        {"1/1048576 s: max", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Binary::max()); },
         Quorv::kFarFuture},
        {"double 1/1048576 s: one unit", Quorv::kFarFuture,
         [](auto n, auto f) {
             // 1.0 unit as a double rounds up just as Binary(1) does: 954 ns.
             return Quorv::Detail::DeadlineBefore(n, f, duration<double, std::ratio<1, 1048576>>(1.0));
         },
         954ns},
        {"double ns: a half", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, duration<double, std::nano>(0.5)); },
         1ns},
        // A room a moment short of 3650 days holds 3649 days, not 3650.
        {"days: 3649 in a room of 3650 less 1 ns", Quorv::kFarFuture - 1ns,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Days(3649)); }, 3649 * 24h},
        {"days: 3650 in a room of 3650 less 1 ns", Quorv::kFarFuture - 1ns,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Days(3650)); },
         Quorv::kFarFuture - 1ns},
        {"days: 1 in a room of a day and 1 ns", 24h + 1ns,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Days(1)); }, 24h},
        {"days: 1 in a room of a day less 1 ns", 24h - 1ns,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Days(1)); }, 24h - 1ns},
        {"days: max", Quorv::kFarFuture,
         [](auto n, auto f) { return Quorv::Detail::DeadlineBefore(n, f, Days::max()); }, Quorv::kFarFuture},
        {"uint64 days: max", Quorv::kFarFuture,
         [](auto n, auto f) {
             // An unsigned count of UINT64_MAX days would overflow in any nanosecond conversion;
             // the deadline stops at the room.
             return Quorv::Detail::DeadlineBefore(n, f, duration<uint64_t, std::ratio<86400>>(UINT64_MAX));
         },
         Quorv::kFarFuture},
        {"double days: 3649.5", Quorv::kFarFuture,
         [](auto n, auto f) {
             // 3649.5 days is exactly 3649 days and 12 h, so it needs no rounding, and it fits in
             // the room.
             return Quorv::Detail::DeadlineBefore(n, f, duration<double, std::ratio<86400>>(3649.5));
         },
         3649 * 24h + 12h},
        {"double days: not a number", Quorv::kFarFuture,
         [](auto n, auto f) {
             // NaN compares false with everything; the expected result is the far future itself.
             return Quorv::Detail::DeadlineBefore(
                 n, f, duration<double, std::ratio<86400>>(std::numeric_limits<double>::quiet_NaN()));
         },
         Quorv::kFarFuture},
    };
    // Each case compares the deadline's distance from now, in nanoseconds, with the expected one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // For example, Binary(1024) is 1e9/1024 = 976562.5 ns, which rounds up to 976563.
        // Binary(1) in a room of 953 ns needs 954 ns, so it stops at the room, 953.
        EXPECT_EQ((c.deadline(now, now + c.room) - now).count(), c.after.count());
    }
}

// A time-out of zero or less gives a deadline that is already due. Even nanoseconds::min() must
// land within the last hour, not far in the past or wrapped into the future.
TEST(DeadlineAfter, ZeroOrNegativeTimeOutIsAlreadyDue) {
    for (const std::chrono::nanoseconds timeout :
         {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1), std::chrono::nanoseconds::min()}) {
        const quorv_time_point deadline = Quorv::DeadlineAfter(timeout);
        EXPECT_LE(deadline, Quorv::steady_clock::now());
        EXPECT_GT(deadline, Quorv::steady_clock::now() - 1h);
    }
}

// Whole seconds times 1000 plus the nanoseconds cut down to whole milliseconds; tv_sec 2 with
// tv_nsec 999999999 gives 2999.
long MillisecondsOf(const timespec& time) { return time.tv_sec * 1000L + time.tv_nsec / 1000000L; }

// The stamp must lie between two CLOCK_REALTIME readings taken in the same whole-millisecond form.
TEST(GetCurrentMsTimeStamp, ReadsTheSystemClockInWholeMilliseconds) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const long stamp = Misc::Time::GetCurrentMsTimeStamp();
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(stamp, MillisecondsOf(before));
    EXPECT_LE(stamp, MillisecondsOf(after));
}

// Seconds as a double from CLOCK_MONOTONIC_RAW; 1e-6 s of slack on each side absorbs double
// rounding of the bracketing readings.
TEST(GetCurrentTimestamp, ReadsTheRawMonotonicClockInSeconds) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &before);
    const double stamp = Misc::CoordinatedTime::GetCurrentTimestamp();
    clock_gettime(CLOCK_MONOTONIC_RAW, &after);
    // seconds + nanoseconds / 1e9 is the same scale as the stamp.
    EXPECT_GE(stamp, static_cast<double>(before.tv_sec) + before.tv_nsec / 1e9 - 1e-6);
    EXPECT_LE(stamp, static_cast<double>(after.tv_sec) + after.tv_nsec / 1e9 + 1e-6);
}

}  // namespace
