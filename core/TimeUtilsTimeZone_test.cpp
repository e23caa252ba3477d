// Time functions under chosen time zones. TZ is process-wide, so these tests
// live in an executable of their own, and each puts TZ back as it found it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/TimeUtils.h"
#include "testsupport/FailureText.h"

namespace {

using namespace Misc::Time;

// Saves TZ when a test starts. When the test ends, it restores TZ, or unsets it if it was absent,
// then calls tzset so the next test sees that zone again.
class TimeZoneTest : public testing::Test {
  protected:
    TimeZoneTest() {
        if (const char* tz = std::getenv("TZ")) {
            savedTz = tz;
        }
    }
    ~TimeZoneTest() override {
        if (savedTz) {
            setenv("TZ", savedTz->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // tzset makes the new TZ take effect before the next conversion.
    static void UseZone(const char* zone) {
        setenv("TZ", zone, 1);
        tzset();
    }

  private:
    std::optional<std::string> savedTz;
};

constexpr long kSummer2024 = 1719792000L;  // 2024-07-01T00:00:00Z
constexpr long kWinter2024 = 1704067200L;  // 2024-01-01T00:00:00Z

// POSIX TZ offsets count hours west of UTC, so XST-3 is three hours east. Under XST5, kWinter2024
// gives kWinter2024 + 18000.
TEST_F(TimeZoneTest, GetUtcTimeSubtractsTheStandardOffset) {
    const struct {
        const char* zone;
        long time;
        time_t expected;
    } cases[] = {
        {"UTC0", 0, 0},
        {"UTC0", kSummer2024, kSummer2024},
        {"XST-3", 0, -3 * 3600},  // three hours east of UTC
        {"XST-3", kSummer2024, kSummer2024 - 3 * 3600},
        {"XST5", kWinter2024, kWinter2024 + 5 * 3600},  // five hours west
        // The broken-down time counts as standard time, also in summer.
        {"XST3XDT,M3.2.0,M11.1.0", kSummer2024, kSummer2024 + 3 * 3600},
        {"XST3XDT,M3.2.0,M11.1.0", kWinter2024, kWinter2024 + 3 * 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.time));
        UseZone(c.zone);
        EXPECT_EQ(GetUtcTime(c.time), c.expected);
    }
}

// Under XST-1, 3599 seconds minus the 3600-second offset is -1. That is a real result, not
// mktime's failure value.
TEST_F(TimeZoneTest, GetUtcTimeAcceptsMinusOneAsAValidResult) {
    UseZone("UTC0");
    EXPECT_EQ(GetUtcTime(-1), -1);
    UseZone("XST-1");
    EXPECT_EQ(GetUtcTime(3599), -1);
}

// LONG_MAX lies beyond any year gmtime_r can break down, so the throw comes from quorv_gmtime
// before mktime runs.
TEST_F(TimeZoneTest, GetUtcTimeFailsWhenTheTimeCannotBeBrokenDown) {
    UseZone("UTC0");
    EXPECT_THAT(QuorvTest::ThrownText([] { GetUtcTime(LONG_MAX); }),
                QuorvTest::FailureTextIs("quorv_gmtime", "gmtime_r failed"));
}

TEST_F(TimeZoneTest, UtcTextsDoNotDependOnTheLocalZone) {
    for (const char* zone : {"UTC0", "XST-3", "XST5", "XST3XDT,M3.2.0,M11.1.0"}) {
        SCOPED_TRACE(zone);
        UseZone(zone);
        EXPECT_EQ(GetUtcTimeString(kSummer2024), "2024-07-01T00:00:00Z");
        EXPECT_EQ(UTCStringToUnixTimeStamp("2024-07-01T00:00:00Z"), kSummer2024);
        EXPECT_EQ(UTCStringToUnixTimeStamp("2024-07-01T03:00:00+03:00"), kSummer2024);
        const std::string prefix = Misc::StringUtils::GetQuorvPrefix("x");
        // The seconds follow the prefix's last underscore. With name x, the year starts at 7 and
        // the hour at 16, after QUORV_x and YYYYMMDD_. A local hour would differ from the UTC
        // text's hour in the shifted zones.
        const time_t seconds = std::stol(prefix.substr(prefix.rfind('_') + 1));
        const std::string utc = GetUtcTimeString(seconds);
        EXPECT_EQ(prefix.substr(7, 4), utc.substr(0, 4));
        EXPECT_EQ(prefix.substr(16, 2), utc.substr(11, 2)) << prefix << " vs " << utc;
    }
}

}  // namespace
