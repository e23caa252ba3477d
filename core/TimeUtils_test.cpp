/*
 * Checks the time conversions against worked values. It covers the counts since 1601 and their
 * saturation at the long limits, and the UTC texts with their fixed failure text. It also covers
 * parsing time texts in four forms, refusing fields beyond an int and times that do not exist, and
 * the time-stamped prefix under a digit-grouping global locale. A refusal is told from the real
 * second -1 by the Error line it logs, read through LogCapture.
 */
#include "core/TimeUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <ctime>
#include <locale>
#include <sstream>
#include <string>
#include <utility>

#include "testsupport/FailureText.h"
#include "testsupport/LogCapture.h"

namespace {

using namespace Misc::Time;

// The expected counts below are computed from this constant rather than taken from the conversion
// functions.
constexpr long kSecondsFrom1601 = 11644473600L;

// 0 seconds gives 11644473600 * 10000000 = 116444736000000000, and each further second adds
// 10000000. Minus the constant is 1601-01-01 itself, count 0.
TEST(EpochConversions, MoveBetween1970And1601) {
    EXPECT_EQ(ConvertUnixToMsFileTime(0), 116444736000000000L);
    EXPECT_EQ(ConvertUnixToMsFileTime(1), 116444736010000000L);
    EXPECT_EQ(ConvertUnixToMsFileTime(-kSecondsFrom1601), 0);
    EXPECT_EQ(ConvertUnixToMsTimeStamp(0), kSecondsFrom1601 * 1000000);
    EXPECT_EQ(ConvertUnixToMsTimeStamp(-kSecondsFrom1601), 0);
    EXPECT_EQ(ConvertUnixToMsTimeStamp(1714979289), (1714979289 + kSecondsFrom1601) * 1000000);
}

TEST(EpochConversions, CountsSince1601AreExactToTheLimitsAndSaturateBeyond) {
    // The lowest and highest seconds whose counts fit a long, and their neighbours.
    const long lowestFileTime = LONG_MIN / 10000000 - kSecondsFrom1601;
    // LONG_MAX / 10000000 truncates, so this second's count is the highest multiple of 10000000
    // that fits; one second more overflows. The division of LONG_MIN likewise truncates toward
    // zero.
    const long highestFileTime = LONG_MAX / 10000000 - kSecondsFrom1601;
    const long lowestMicros = LONG_MIN / 1000000 - kSecondsFrom1601;
    const long highestMicros = LONG_MAX / 1000000 - kSecondsFrom1601;
    const struct {
        long seconds;
        long fileTime;
        long micros;
    } cases[] = {
        // seconds * 10000000 alone would not fit; the count since 1601 does.
        {-922337203686L, (-922337203686L + kSecondsFrom1601) * 10000000,
         (-922337203686L + kSecondsFrom1601) * 1000000},
        {lowestFileTime, (LONG_MIN / 10000000) * 10000000, (lowestFileTime + kSecondsFrom1601) * 1000000},
        {lowestFileTime - 1, LONG_MIN, (lowestFileTime - 1 + kSecondsFrom1601) * 1000000},
        {highestFileTime, (LONG_MAX / 10000000) * 10000000, (highestFileTime + kSecondsFrom1601) * 1000000},
        {highestFileTime + 1, LONG_MAX, (highestFileTime + 1 + kSecondsFrom1601) * 1000000},
        {lowestMicros, LONG_MIN, (LONG_MIN / 1000000) * 1000000},
        {lowestMicros - 1, LONG_MIN, LONG_MIN},
        {highestMicros, LONG_MAX, (LONG_MAX / 1000000) * 1000000},
        {highestMicros + 1, LONG_MAX, LONG_MAX},
        {LONG_MIN, LONG_MIN, LONG_MIN},
        {LONG_MAX, LONG_MAX, LONG_MAX},
        {LONG_MAX - kSecondsFrom1601 + 1, LONG_MAX, LONG_MAX},
    };
    // Each case fixes the second whose count must be exact or saturated, for both units at once.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(ConvertUnixToMsFileTime(c.seconds), c.fileTime);
        EXPECT_EQ(ConvertUnixToMsTimeStamp(c.seconds), c.micros);
    }
}

// The microseconds are divided by 1000000 and then shifted by the epoch: epoch + 999999 still
// gives 0.
TEST(EpochConversions, MicrosecondsSince1601TruncateTowardZero) {
    const long epoch = kSecondsFrom1601 * 1000000;
    const struct {
        long micros;
        long seconds;
    } cases[] = {
        {epoch, 0},
        {epoch + 999999, 0},
        {epoch + 1000000, 1},
        {ConvertUnixToMsTimeStamp(1714979289), 1714979289},
        {0, -kSecondsFrom1601},
        // Below 1601 the division truncates toward zero, not down.
        {-1, -kSecondsFrom1601},
        {-1000000, -kSecondsFrom1601 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.micros);
        EXPECT_EQ(ConvertMsToUnixTimeStamp(c.micros), c.seconds);
    }
}

// The cases cover the epoch, the second before it, a leap day, and the first and last years that
// take four digits without padding.
TEST(GetUtcTimeString, WritesTheUtcCalendarTime) {
    const struct {
        long time;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1714979289, "2024-05-06T07:08:09Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {253402300799L, "9999-12-31T23:59:59Z"},
        {-30610224000L, "1000-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(GetUtcTimeString(c.time), c.text);
    }
}

// GetTimeString's %04d pads years 0 to 999. Time -62167219201 falls in year -1, so it gets the
// fixed text.
TEST(GetUtcTimeString, YearsBelow1000HaveFourDigitsAndYearsBeforeZeroTheFixedText) {
    const struct {
        long time;
        const char* text;
    } cases[] = {
        {-62167219200L, "0000-01-01T00:00:00Z"},
        {-62135596801L, "0000-12-31T23:59:59Z"},
        {-62135596800L, "0001-01-01T00:00:00Z"},
        {-59011459200L, "0100-01-01T00:00:00Z"},
        {-59006402704L, "0100-02-28T12:34:56Z"},
        {-30641760000L, "0999-01-01T00:00:00Z"},
        {-30610224001L, "0999-12-31T23:59:59Z"},
        {-30610224000L, "1000-01-01T00:00:00Z"},
        // The last second of the year -1 and a time long before it.
        {-62167219201L, "1900-01-01T00:00:00Z"},
        {-62167219200L * 10, "1900-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(GetUtcTimeString(c.time), c.text);
    }
    // -30610224001000 ms divides exactly to -30610224001 s, the last second of 999.
    EXPECT_EQ(GetUtcMsTimeString(-30610224001L * 1000), "0999-12-31T23:59:59Z");
}

// Reading back each written text must give the same second with nothing logged, from year 0
// through 9999.
TEST(GetUtcTimeString, TextsOfYearsFromZeroOnAreReadBack) {
    for (const long time : {-62167219200L, -62135596800L, -59006402704L, -30610224001L, 0L, 253402300799L}) {
        SCOPED_TRACE(time);
        QuorvTest::LogCapture log;
        EXPECT_EQ(UTCStringToUnixTimeStamp(GetUtcTimeString(time)), time);
        EXPECT_THAT(log.Texts(), ::testing::IsEmpty());
    }
}

// 253402300800 is the first second of year 10000. For LONG_MAX, gmtime_r fails and the caught
// throw gives the same fixed text.
TEST(GetUtcTimeString, TimesThatCannotBeWrittenGiveTheFixedText) {
    EXPECT_EQ(GetUtcTimeString(253402300800L), "1900-01-01T00:00:00Z");  // year 10000
    EXPECT_EQ(GetUtcTimeString(LONG_MAX), "1900-01-01T00:00:00Z");       // gmtime_r fails
    EXPECT_EQ(GetUtcTimeString(LONG_MIN), "1900-01-01T00:00:00Z");
}

// -1 ms / 1000 truncates to 0, the epoch itself, not 1969. Only -1000 reaches the second before.
TEST(GetUtcMsTimeString, DropsTheMilliseconds) {
    EXPECT_EQ(GetUtcMsTimeString(1999), "1970-01-01T00:00:01Z");
    EXPECT_EQ(GetUtcMsTimeString(-1), "1970-01-01T00:00:00Z");
    EXPECT_EQ(GetUtcMsTimeString(-1000), "1969-12-31T23:59:59Z");
    EXPECT_EQ(GetUtcMsTimeString(1714979289123L), "2024-05-06T07:08:09Z");
}

// Each reading must fall between `before` and `after`, which bracket every call.
TEST(CurrentTime, TextsShowTheCurrentSecond) {
    const time_t before = time(nullptr);
    const time_t now = GetCurrentTimeStamp();
    const std::string text = GetCurrentTimeStampString();
    const std::wstring wide = GetCurrentTimeStampWstring();
    const time_t after = time(nullptr);
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    const time_t parsed = UTCStringToUnixTimeStamp(text);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, after);
    // 20 characters is the length of "YYYY-MM-DDTHH:MM:SSZ". Every character is ASCII, so copying
    // wide to narrow element by element keeps the text.
    ASSERT_EQ(wide.size(), 20u);
    const std::string narrowed(wide.begin(), wide.end());
    EXPECT_GE(UTCStringToUnixTimeStamp(narrowed), before);
    EXPECT_LE(UTCStringToUnixTimeStamp(narrowed), after);
}

// No range check: %04d counts the minus sign in its width, so -5 becomes "-005". A year of five
// digits overruns the width.
TEST(GetTimeString, FormatsTheFieldsUnchecked) {
    EXPECT_EQ(GetTimeString(2024, 5, 6, 7, 8, 9), "2024-05-06T07:08:09Z");
    EXPECT_EQ(GetTimeString(99, 1, 1, 0, 0, 0), "0099-01-01T00:00:00Z");
    EXPECT_EQ(GetTimeString(2024, 13, 32, 24, 60, 75), "2024-13-32T24:60:75Z");
    EXPECT_EQ(GetTimeString(-5, 1, 1, 0, 0, 0), "-005-01-01T00:00:00Z");
    EXPECT_EQ(GetTimeString(12345, 1, 1, 0, 0, 0), "12345-01-01T00:00:00Z");
    EXPECT_EQ(GetTimeString(INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN),
              "-2147483648--2147483648--2147483648T-2147483648:-2147483648:-2147483648Z");
}

// The last form letter, T, and the offset decide the form. "+05" lacks ":mm", so both offset forms
// fail and the plain form reads it with offset zero. "-01:30" negates the 30 minutes with the
// hour, giving offset -5400 and so 0 + 5400.
TEST(UTCStringToUnixTimeStamp, AcceptsTheFourForms) {
    const struct {
        const char* text;
        time_t seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-06T07:08:09Z", 1714979289},
        {"1970-01-01T01:00:00+01:00", 0},
        {"1970-01-01T00:00:00-01:30", 5400},
        {"2024-05-06T09:38:09.5+02:30", 1714979289},
        {"20240506T093809+02:30", 1714979289},
        {"20240506T043809-02:30", 1714979289},
        {"19700101T000010Z", 10},
        {"1970-01-01T00:00:10.9Z", 10},
        {"1970-01-01T00:00:10", 10},
        {"1970-01-01T00:00:10garbage", 10},
        {"1970-01-01T00:00:00+05", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"1970-13-01T00:00:00Z", 31536000},    // month 13 is January of the next year
        {"2024-02-30T00:00:00Z", 1709251200},  // normalised to 2024-03-01
        {"1970-01-01T00:00:00+01:00 trailing", -3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UTCStringToUnixTimeStamp(c.text), c.seconds);
    }
}

// Whole seconds come from %lld. A fraction is skipped to its first non-digit, where the offset is
// then read: "10.-01:00" has an empty fraction and offset -1 h, giving 10 + 3600. "1e30Z" reads 1,
// and "e30Z" reads as no offset.
TEST(UTCStringToUnixTimeStamp, ReadsWholeSecondsExactlyAndDropsTheFraction) {
    const struct {
        const char* text;
        time_t seconds;
    } cases[] = {
        // A float would round these up into the next second, here the next year.
        {"2024-12-31T23:59:59.99999999Z", 1735689599},
        {"2024-12-31T23:59:59.999999999999999999999999Z", 1735689599},
        {"20241231T235959.99999999Z", 1735689599},
        {"2024-12-31T23:59:59.99999999", 1735689599},
        // Whole seconds a float cannot hold.
        {"1970-01-01T00:00:16777217Z", 16777217},
        {"19700101T000016777217Z", 16777217},
        {"1970-01-01T00:00:2147483647Z", 2147483647},
        {"1970-01-01T00:00:-2147483648Z", -2147483648L},
        // The fraction of negative seconds is dropped toward zero.
        {"1970-01-01T00:00:-1.9Z", -1},
        {"1970-01-01T00:00:+7.5Z", 7},
        // With an offset, after the fraction.
        {"2024-12-31T23:59:59.99999999+01:00", 1735689599 - 3600},
        {"2024-12-31T23:59:59.99999999-02:30", 1735689599 + 9000},
        {"20241231T235959.99999999+01:00", 1735689599 - 3600},
        {"20241231T235959.5-00:30", 1735689599 + 1800},
        {"1970-01-01T00:00:16777217.75+00:01", 16777217 - 60},
        {"1970-01-01T00:00:10.-01:00", 10 + 3600},
        // No exponent: the seconds end with their digits, and what follows plays no part.
        {"1970-01-01T00:00:1e30Z", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QuorvTest::LogCapture log;
        EXPECT_EQ(UTCStringToUnixTimeStamp(c.text), c.seconds);
        EXPECT_THAT(log.Texts(), ::testing::IsEmpty());
    }
}

// "-00:30" reads the hour as 0, so the minus is found in the text, after any white space, and the
// 30 minutes become -30. The offset is -1800, so the result is 0 + 1800.
TEST(UTCStringToUnixTimeStamp, OffsetKeepsTheSignOfItsText) {
    const struct {
        const char* text;
        time_t seconds;
    } cases[] = {
        // Half an hour west of UTC: midnight there is 00:30 UTC.
        {"1970-01-01T00:00:00-00:30", 1800}, {"1970-01-01T00:00:00+00:30", -1800},
        {"19700101T000000-00:30", 1800},     {"19700101T000000+00:30", -1800},
        {"1970-01-01T00:00:00-00:00", 0},    {"1970-01-01T00:00:00 -00:30", 1800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(UTCStringToUnixTimeStamp(c.text), c.seconds);
    }
}

// Each text gives fewer than six conversions: the space fails the literal T, and "1970-01-01" ends
// before the time.
TEST(UTCStringToUnixTimeStamp, RejectedTextIsLoggedAndGivesMinusOne) {
    for (const char* text : {"", "1970-01-01 00:00:00", "yesterday", "1970-01-01", "T00:00:00Z"}) {
        SCOPED_TRACE(text);
        QuorvTest::LogCapture log;
        EXPECT_EQ(UTCStringToUnixTimeStamp(text), -1);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Logger::Error);
        EXPECT_EQ(lines[0].function, "UTCStringToUnixTimeStamp");
        EXPECT_EQ(lines[0].text, std::string("Invalid time format: ") + text);
    }
}

// inf and nan stop %lld at their letters. The year -2147483648 fits an int but minus 1900 does
// not, and month INT_MIN fails once 1 is taken off.
TEST(UTCStringToUnixTimeStamp, FieldsThatCannotBeConvertedSafelyAreRejected) {
    for (const char* text : {"1970-01-01T00:00:infZ", "1970-01-01T00:00:nanZ", "1970-01-01T00:00:2147483648Z",
                             "1970-01-01T00:00:-2147483649Z", "1970-01-01T00:00:99999999999999999999Z",
                             "-2147483648-01-01T00:00:00Z", "1970--2147483648-01T00:00:00Z"}) {
        SCOPED_TRACE(text);
        QuorvTest::LogCapture log;
        EXPECT_EQ(UTCStringToUnixTimeStamp(text), -1);
        EXPECT_EQ(log.Count("Invalid time format: "), 1u);
    }
}

// The offset minutes west reach the negating path and are refused there as well.
TEST(UTCStringToUnixTimeStamp, FieldsBeyondAnIntAreRefusedNotCutTo32Bits) {
    // Each field in turn, just past 2^31 and 2^32 and beyond any 64-bit count: cut to
    // 32 bits, 4294969296 would read as 2000 and 4294967297 as 1.
    const struct {
        const char* field;
        std::string before;
        std::string after;
    } fields[] = {
        {"year", "", "-01-01T00:00:00Z"},
        {"month", "2020-", "-01T00:00:00Z"},
        {"day", "2020-01-", "T00:00:00Z"},
        {"hour", "2020-01-01T", ":00:00Z"},
        {"minute", "2020-01-01T00:", ":00Z"},
        {"seconds", "2020-01-01T00:00:", "Z"},
        {"offset hours", "2020-01-01T00:00:00", ":00"},
        {"offset minutes", "2020-01-01T00:00:00+00:", ""},
        {"offset minutes west", "2020-01-01T00:00:00-00:", ""},
    };
    for (const auto& field : fields) {
        for (const std::string value : {"2147483648", "-2147483649", "4294967296", "4294967297", "4294969296",
                                        "-4294967296", "99999999999999999999"}) {
            // An offset's hours carry their sign in the text.
            const std::string sign = field.field == std::string("offset hours") && value[0] != '-' ? "+" : "";
            // For offset hours, the "+" keeps the value from joining the seconds' digits before
            // it.
            const std::string text = field.before + sign + value + field.after;
            SCOPED_TRACE(text);
            QuorvTest::LogCapture log;
            EXPECT_EQ(UTCStringToUnixTimeStamp(text), -1);
            // Exactly one logged text, the refusal, per input.
            EXPECT_THAT(log.Texts(), ::testing::ElementsAre("Invalid time format: " + text));
            for (const auto& line : log.Lines()) {
                EXPECT_EQ(line.level, Logger::Error);
                EXPECT_EQ(line.function, "UTCStringToUnixTimeStamp");
            }
        }
    }
}

// Day 2147483647 of January 1970 is 2147483646 days after the epoch. With "+01:-2147483648", the
// sign is plus, so the minutes stay negative: offset 3600 - 2147483648 * 60, subtracted from 0.
TEST(UTCStringToUnixTimeStamp, FieldsAtTheLimitsOfAnIntAreNormalised) {
    const struct {
        const char* text;
        time_t seconds;
    } cases[] = {
        {"1970-01-2147483647T00:00:00Z", 2147483646L * 86400},
        {"1970-01-01T2147483647:00:00Z", 2147483647L * 3600},
        {"1970-01-01T00:2147483647:00Z", 2147483647L * 60},
        {"1970-01-01T-2147483648:00:00Z", -2147483648L * 3600},
        {"1970-01-01T00:00:00+2147483647:00", -2147483647L * 3600},
        {"1970-01-01T00:00:00-2147483648:00", 2147483648L * 3600},
        {"1970-01-01T00:00:00+00:2147483647", -2147483647L * 60},
        {"1970-01-01T00:00:00-00:2147483647", 2147483647L * 60},
        {"1970-01-01T00:00:00+01:-2147483648", -3600 + 2147483648L * 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QuorvTest::LogCapture log;
        EXPECT_EQ(UTCStringToUnixTimeStamp(c.text), c.seconds);
        EXPECT_THAT(log.Texts(), ::testing::IsEmpty());
    }
}

// "-2147481748-01-00" puts INT_MIN in the year field after 1900 is taken off. Day 0 then
// normalises into the year before, which timegm cannot hold.
TEST(UTCStringToUnixTimeStamp, TimesThatDoNotExistAreRefusedLikeOtherTexts) {
    // A refusal gives -1 with the Error line; -1 without the line is the real second
    // 1969-12-31T23:59:59Z. The fields are read, but no time of the 64-bit clock has them.
    const struct {
        const char* text;
        time_t seconds;
        bool refused;
    } cases[] = {
        {"2147483647-12-2147483647T00:00:00+01:00", -1, true},
        {"2147483647-2147483647-01T00:00:00-05:00", -1, true},
        {"2147483647-12-2147483647T00:00:00Z", -1, true},
        {"-2147481748-01-00T00:00:00Z", -1, true},  // the day before the first year an int holds
        {"1969-12-31T23:59:59Z", -1, false},
        {"1970-01-01T01:00:00+01:00", 0, false},
        // The last second of the highest year a text can give, and the first second of
        // the lowest year the broken-down time holds.
        {"2147483647-12-31T23:59:59Z", 67767976233532799L, false},
        {"-2147481748-01-01T00:00:00Z", -67768040609740800L, false},
        // Seconds of exactly INT_MIN fit the broken-down time.
        {"1970-01-01T00:00:-2147483648Z", -2147483648L, false},
        {"1970-01-01T00:00:-2147483648+00:30", -2147483648L - 1800, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        QuorvTest::LogCapture log;
        EXPECT_EQ(UTCStringToUnixTimeStamp(c.text), c.seconds);
        if (!c.refused) {
            EXPECT_THAT(log.Texts(), ::testing::IsEmpty());
            continue;
        }
        EXPECT_THAT(log.Texts(), ::testing::ElementsAre(std::string("Invalid time format: ") + c.text));
        for (const auto& line : log.Lines()) {
            EXPECT_EQ(line.level, Logger::Error);
            EXPECT_EQ(line.function, "UTCStringToUnixTimeStamp");
        }
    }
}

// The prefix of `name` at a second from `before` to `after`: "QUORV_" name
// "YYYYMMDD_HHMMSS" "_" seconds, the date the same second in UTC.
void ExpectPrefixOfNow(const std::string& prefix, const std::string& name, time_t before, time_t after) {
    // The prefix must start with QUORV_ and the name, with the 15-character date and time right
    // after.
    const std::string head = "QUORV_" + name;
    ASSERT_EQ(prefix.compare(0, head.size(), head), 0) << prefix;
    // More than head + 16 characters leaves room for at least one digit of seconds after
    // "YYYYMMDD_HHMMSS_".
    ASSERT_GT(prefix.size(), head.size() + 16) << prefix;
    const std::string date = prefix.substr(head.size(), 15);
    ASSERT_EQ(prefix[head.size() + 15], '_') << prefix;
    const std::string digits = prefix.substr(head.size() + 16);
    // Any separator a locale inserted would show up here as a non-digit.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << prefix;
    const time_t seconds = std::stol(digits);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    const std::string utc = GetUtcTimeString(seconds);
    // Positions in the UTC text: year 0, month 5, day 8, hour 11, minute 14, second 17, compacted
    // to the prefix's layout.
    const std::string compact = utc.substr(0, 4) + utc.substr(5, 2) + utc.substr(8, 2) + "_" +
                                utc.substr(11, 2) + utc.substr(14, 2) + utc.substr(17, 2);
    EXPECT_EQ(date, compact);
}

TEST(GetQuorvPrefix, JoinsNameUtcTimeAndSeconds) {
    // An empty name puts the date straight after QUORV_.
    for (const std::string name : {"agent", ""}) {
        SCOPED_TRACE(name);
        const time_t before = time(nullptr);
        const std::string prefix = Misc::StringUtils::GetQuorvPrefix(name);
        const time_t after = time(nullptr);
        ExpectPrefixOfNow(prefix, name, before, after);
    }
}

// Digit grouping of a program's own choosing, as a program may set it globally.
class GroupingPunct : public std::numpunct<char> {
public:
    // Each character of the grouping string is a group size counted from the right, and the last
    // size repeats: "\3" groups thousands.
    GroupingPunct(char separator, std::string grouping) : separator(separator), groups(std::move(grouping)) {}

protected:
    char do_thousands_sep() const override { return separator; }
    std::string do_grouping() const override { return groups; }

private:
    char separator;
    std::string groups;
};

// Sets the process's global C++ locale for one test and puts the previous one back.
class GlobalLocale {
public:
    // std::locale::global returns the locale it replaces, which the destructor puts back. Copying
    // is deleted so the restore happens once.
    explicit GlobalLocale(const std::locale& locale) : previous(std::locale::global(locale)) {}
    ~GlobalLocale() { std::locale::global(previous); }
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;

private:
    std::locale previous;
};

TEST(GetQuorvPrefix, WritesPlainDigitsWhateverTheGlobalLocaleGroups) {
    const struct {
        const char* name;
        char separator;
        std::string grouping;
    } cases[] = {
        {"thousands with dots", '.', "\3"},
        {"every digit with commas", ',', "\1"},
        {"three, then twos", ' ', "\3\2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string prefix;
        const time_t before = time(nullptr);
        {
            // The locale owns the new facet and deletes it when no locale refers to it any more.
            const GlobalLocale grouping(
                std::locale(std::locale::classic(), new GroupingPunct(c.separator, c.grouping)));
            // The locale does group numbers that a stream writes.
            std::ostringstream grouped;
            // A stream made now takes the grouping global locale, so this shows the grouping is in
            // force while the prefix is built.
            grouped << 1234567;
            ASSERT_NE(grouped.str(), "1234567");
            prefix = Misc::StringUtils::GetQuorvPrefix("x");
        }
        const time_t after = time(nullptr);
        ExpectPrefixOfNow(prefix, "x", before, after);
    }
    // After every case, the global locale must be the classic one again, as each GlobalLocale
    // restored its predecessor.
    EXPECT_EQ(std::locale().name(), std::locale::classic().name());
}

}  // namespace
