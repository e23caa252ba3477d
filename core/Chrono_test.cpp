#include "core/Chrono.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <future>
#include <limits>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Quorv::quorv_time_point;

TEST(QuorvTimePoint, MinIsTheLowestNanosecondCount) {
    EXPECT_EQ(quorv_time_point::min().time_since_epoch().count(), std::numeric_limits<int64_t>::min());
}

TEST(QuorvTimePoint, MaxLiesTenYearsAheadAndNeverMoves) {
    const quorv_time_point first = quorv_time_point::max();
    const quorv_time_point now = Quorv::steady_clock::now();
    // Fixed at the first use in this process, which was moments ago.
    EXPECT_LE(first - now, Quorv::kFarFuture);
    EXPECT_GT(first - now, Quorv::kFarFuture - 1h);
    EXPECT_EQ(Quorv::kFarFuture, std::chrono::hours(24 * 3650));

    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(quorv_time_point::max(), first);
    quorv_time_point::init();
    EXPECT_EQ(quorv_time_point::max(), first);
}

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
    const quorv_time_point epoch;
    EXPECT_EQ(epoch.time_since_epoch(), 0ns);

    const quorv_time_point t(std::chrono::steady_clock::time_point(5s));
    EXPECT_EQ(t.get(), std::chrono::steady_clock::time_point(5s));
    EXPECT_EQ((t + 250ms).time_since_epoch(), 5250ms);
    EXPECT_EQ((250ms + t).time_since_epoch(), 5250ms);
    EXPECT_EQ((t - 5s).time_since_epoch(), 0ns);
    EXPECT_EQ((t + 1s) - t, 1s);
    EXPECT_EQ(epoch - t, -5s);

    EXPECT_LT(epoch, t);
    EXPECT_GT(t + 1ns, t);
    EXPECT_LE(t, t);
    EXPECT_NE(t, epoch);
    // A standard time point converts implicitly for comparisons.
    EXPECT_LT(t, std::chrono::steady_clock::time_point(6s));

    quorv_time_point moving = t;
    moving += 1s;
    moving -= 500ms;
    EXPECT_EQ(moving - t, 500ms);
}

TEST(SteadyClock, NowFollowsTheMonotonicClock) {
    const auto before = std::chrono::steady_clock::now();
    const quorv_time_point now = Quorv::steady_clock::now();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_LE(before, now.get());
    EXPECT_LE(now.get(), after);
    EXPECT_LT(now, quorv_time_point::max());
}

TEST(DeadlineAfter, HugeTimeOutsStopAtTheFarFuture) {
    const quorv_time_point max = quorv_time_point::max();
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::nanoseconds::max()), max);
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::milliseconds(LONG_MAX)), max);
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::hours::max()), max);
    EXPECT_EQ(Quorv::DeadlineAfter(Quorv::kFarFuture), max);
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::duration<double>(1e30)), max);
    EXPECT_EQ(Quorv::DeadlineAfter(std::chrono::seconds(std::numeric_limits<int64_t>::max() / 2)), max);
}

TEST(DeadlineAfter, OrdinaryTimeOutsAddToNow) {
    const quorv_time_point before = Quorv::steady_clock::now();
    const quorv_time_point deadline = Quorv::DeadlineAfter(5s);
    const quorv_time_point after = Quorv::steady_clock::now();
    EXPECT_GE(deadline, before + 5s);
    EXPECT_LE(deadline, after + 5s);

    const quorv_time_point fractional = Quorv::DeadlineAfter(std::chrono::duration<double, std::milli>(1.5));
    EXPECT_GE(fractional - before, 1500us);
}

TEST(DeadlineAfter, ZeroOrNegativeTimeOutIsAlreadyDue) {
    for (const std::chrono::nanoseconds timeout :
         {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-1), std::chrono::nanoseconds::min()}) {
        const quorv_time_point deadline = Quorv::DeadlineAfter(timeout);
        EXPECT_LE(deadline, Quorv::steady_clock::now());
        EXPECT_GT(deadline, Quorv::steady_clock::now() - 1h);
    }
}

long MillisecondsOf(const timespec& time) { return time.tv_sec * 1000L + time.tv_nsec / 1000000L; }

TEST(GetCurrentMsTimeStamp, ReadsTheSystemClockInWholeMilliseconds) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_REALTIME, &before);
    const long stamp = Misc::Time::GetCurrentMsTimeStamp();
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(stamp, MillisecondsOf(before));
    EXPECT_LE(stamp, MillisecondsOf(after));
}

TEST(GetCurrentTimestamp, ReadsTheRawMonotonicClockInSeconds) {
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &before);
    const double stamp = Misc::CoordinatedTime::GetCurrentTimestamp();
    clock_gettime(CLOCK_MONOTONIC_RAW, &after);
    EXPECT_GE(stamp, static_cast<double>(before.tv_sec) + before.tv_nsec / 1e9 - 1e-6);
    EXPECT_LE(stamp, static_cast<double>(after.tv_sec) + after.tv_nsec / 1e9 + 1e-6);
}

}  // namespace
