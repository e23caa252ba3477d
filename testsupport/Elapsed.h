#pragma once
// Time measured by tests of bounded waits: how long a call took, on the
// monotonic clock. Limits checked with it must stay generous.

#include <chrono>

namespace QuorvTest {

// Whole milliseconds from `start` to now.
long MsSince(std::chrono::steady_clock::time_point start);

}  // namespace QuorvTest
