/*
 * Checks how Version parses directory names, prints them and orders them. A parameterised suite
 * maps each name to its three expected numbers, and the failure tests catch the thrown text
 * through QuorvTest::ThrownText and match it with FailureTextIs. The ordering test compares whole
 * Version objects through the defaulted operator<=>.
 */
#include "launcher/Version.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "testsupport/FailureText.h"

namespace {

struct ParseCase {
    std::string name;
    int major;
    int minor;
    int patch;
};

// Lets gtest show a failing parameter as its quoted name.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << '"' << c.name << '"'; }

class VersionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VersionParse, ReadsThreeNumbersAndIgnoresTheRest) {
    const ParseCase& c = GetParam();
    const Version version(c.name);
    EXPECT_EQ(version.majorNumber, c.major);
    EXPECT_EQ(version.minorNumber, c.minor);
    EXPECT_EQ(version.patchNumber, c.patch);
}

// "1. 2. 3" parses because strtol skips the white space after each dot. The last case puts both
// ends of int32 in one name, so the range check is shown to keep its bounds.
INSTANTIATE_TEST_SUITE_P(DirectoryNames, VersionParse,
                         ::testing::Values(ParseCase{"1.2.3", 1, 2, 3}, ParseCase{"1.2.3-beta", 1, 2, 3},
                                           ParseCase{"1.2.3.4", 1, 2, 3}, ParseCase{"01.02.03", 1, 2, 3},
                                           ParseCase{" 1.2.3", 1, 2, 3}, ParseCase{"1. 2. 3", 1, 2, 3},
                                           ParseCase{"-1.0.0", -1, 0, 0}, ParseCase{"+2.0.0", 2, 0, 0},
                                           ParseCase{"10.20.30rc", 10, 20, 30},
                                           ParseCase{"2147483647.0.0", 2147483647, 0, 0},
                                           ParseCase{"-2147483648.-2147483648.2147483647", INT32_MIN,
                                                     INT32_MIN, 2147483647}));

TEST(Version, NamesWithoutThreeNumbersFailWithTheirText) {
    // For "1..3", the second read starts at '.', so strtol consumes nothing and the parse fails.
    // For "1-2-3", the 1 is read, but SkipDot then meets '-' and fails.
    for (const std::string name : {"1.2", "abc", "", "1.2.", "1..3", "v1.2.3", "1-2-3"}) {
        SCOPED_TRACE(name);
        const std::string text = QuorvTest::ThrownText([&] { Version{name}; });
        EXPECT_THAT(text, QuorvTest::FailureTextIs("Version", "BAD version number ('" + name + "')"));
    }
}

// "%d" is undefined beyond int, and glibc wraps such numbers round: 4294967296 would
// read as 0, 99999999999999999999 as -1 and -2147483649 as 2147483647.
TEST(Version, NamesWithANumberOutsideIntAreNoVersion) {
    // "1.2.-2147483649x" shows that text after an out-of-range number does not rescue it. The
    // range check fails before the tail is reached.
    for (const std::string name : {"4294967296.0.0", "99999999999999999999.0.0", "-2147483649.0.0",
                                   "2147483648.0.0", "1.2147483648.0", "1.2.2147483648", "1.2.-2147483649x"}) {
        SCOPED_TRACE(name);
        const std::string text = QuorvTest::ThrownText([&] { Version{name}; });
        EXPECT_THAT(text, QuorvTest::FailureTextIs("Version", "BAD version number ('" + name + "')"));
    }
}

TEST(Version, PrintsTheNumbersWithoutWhatFollowed) {
    EXPECT_EQ(Version("01.2.3x").toString(), "1.2.3");
    EXPECT_EQ(Version("-1.0.7").toString(), "-1.0.7");
}

TEST(Version, OrdersNumericallyMajorFirst) {
    struct Case {
        std::string higher;
        std::string lower;
    };
    // Ordering uses signed numbers, so "0.0.0" beats "-1.5.5".
    for (const Case& c : {Case{"1.10.0", "1.9.9"}, Case{"2.0.0", "1.99.99"}, Case{"1.2.4", "1.2.3"},
                          Case{"0.0.0", "-1.5.5"}, Case{"1.0.0", "0.99.99"}}) {
        SCOPED_TRACE(c.higher + " > " + c.lower);
        EXPECT_GT(Version(c.higher), Version(c.lower));
        EXPECT_LT(Version(c.lower), Version(c.higher));
    }
    // Text after the patch number is dropped, so a suffixed name ties with the plain one.
    EXPECT_EQ(Version("1.2.3"), Version("1.2.3-rc"));
}

}  // namespace
