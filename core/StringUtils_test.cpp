// GCC 12 reports a false -Wmaybe-uninitialized inside the std::regex compiler
// when it optimises with sanitizers; the warning is off for this file only.
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/StringUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <regex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/FailureText.h"

namespace {

using namespace Misc::StringUtils;
using testing::ElementsAre;
using testing::IsEmpty;

// Both forms of an operation behave alike element for element: the narrow
// cases below are ASCII and are run through the wide form too.
std::wstring W(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Converts each piece with the string form of W and keeps their order, so narrow expected lists
// can feed or check the wide forms of Split and Combine.
std::vector<std::wstring> W(const std::vector<std::string>& parts) {
    std::vector<std::wstring> wide;
    for (const std::string& part : parts) {
        wide.push_back(W(part));
    }
    return wide;
}

// The same conversion for lists, needed because the wide SplitNoQuotes returns a std::list.
std::list<std::wstring> W(const std::list<std::string>& parts) {
    std::list<std::wstring> wide;
    for (const std::string& part : parts) {
        wide.push_back(W(part));
    }
    return wide;
}

// Each case follows from OR-ing 0x20: 0x40 | 0x20 is 0x60, and "\x01" matches "!" because 0x01 |
// 0x20 is 0x21. "a b" differs from "a_b" because 0x5F | 0x20 is 0x7F, not 0x20. Comparison stops
// at the first NUL, so "" equals "\0abc".
TEST(EqualsIgnoreCase, FoldsBit5AndStopsAtTheFirstNul) {
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"ABC", "abc", true},
        {"Hello World", "hELLO wORLD", true},
        {std::string("ab\0xy", 5), std::string("AB\0zz", 5), true},
        {"ab", "abc", false},
        {"abc", "abd", false},
        {"\x40", "\x60", true},
        {"[\\]_", "{|}\x7f", true},
        {"\x01", "!", true},
        {"", "", true},
        {"", std::string("\0abc", 4), true},
        {"", "a", false},
        {"a b", "a_b", false},
    };
    // Every case is checked in both argument orders to show the result is symmetric, then once
    // more through the wide form.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.a) + " vs " + testing::PrintToString(c.b));
        EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
        EXPECT_EQ(EqualsIgnoreCase(c.b, c.a), c.equal);
        EXPECT_EQ(EqualsIgnoreCase(W(c.a), W(c.b)), c.equal);
    }
}

// The narrow form folds high bytes the same way (0xC0 | 0x20 is 0xE0, 0xDF | 0x20 is 0xFF). The
// wide form ORs 0x20 into the whole value, so U+1F600 matches U+1F620.
TEST(EqualsIgnoreCase, NarrowFoldsHighBytesAndWideFoldsWholeValues) {
    EXPECT_TRUE(EqualsIgnoreCase(std::string("\xc0"), std::string("\xe0")));
    EXPECT_TRUE(EqualsIgnoreCase(std::string("\xdf"), std::string("\xff")));
    EXPECT_TRUE(EqualsIgnoreCase(std::wstring(L"\u00c9"), std::wstring(L"\u00e9")));
    EXPECT_TRUE(EqualsIgnoreCase(std::wstring(L"\U0001F600"), std::wstring(L"\U0001F620")));
    // U+0100 and U+0101 differ in bit 0, not bit 5, so they stay unequal although Unicode pairs
    // them as upper and lower case.
    EXPECT_FALSE(EqualsIgnoreCase(std::wstring(L"\u0100"), std::wstring(L"\u0101")));
}

// The last two cases hold an embedded NUL. "a\0b" starts with the two elements "a\0", so these
// functions compare past a NUL, unlike Compare.
TEST(StartsWithEndsWith, CompareEveryElementExactly) {
    const struct {
        std::string text;
        std::string part;
        bool starts;
        bool ends;
    } cases[] = {
        {"abc", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
        {"abc", "ab", true, false},
        {"abc", "bc", false, true},
        {"abc", "abc", true, true},
        {"abc", "abcd", false, false},
        {"abc", "ABC", false, false},
        {std::string("a\0b", 3), std::string("a\0", 2), true, false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " / " + testing::PrintToString(c.part));
        EXPECT_EQ(StartsWith(c.text, c.part), c.starts);
        EXPECT_EQ(EndsWith(c.text, c.part), c.ends);
        EXPECT_EQ(StartsWith(W(c.text), W(c.part)), c.starts);
        EXPECT_EQ(EndsWith(W(c.text), W(c.part)), c.ends);
    }
}

// Only the sign is checked, except in the "x" / "y" line, which demands the exact value strcmp
// returns.
TEST(Compare, GivesTheSignOfTheCLibraryComparisonUpToTheFirstNul) {
    EXPECT_EQ(Compare(std::string("abc"), std::string("abc")), 0);
    EXPECT_LT(Compare(std::string("abc"), std::string("abd")), 0);
    EXPECT_GT(Compare(std::string("b"), std::string("abc")), 0);
    // Elements after the first NUL are ignored, so "ab\0x" and "ab\0y" compare equal.
    EXPECT_EQ(Compare(std::string("ab\0x", 4), std::string("ab\0y", 4)), 0);
    EXPECT_EQ(Compare(std::string("x"), std::string("y")), std::strcmp("x", "y"));
    EXPECT_EQ(Compare(std::wstring(L"abc"), std::wstring(L"abc")), 0);
    EXPECT_LT(Compare(std::wstring(L"abc"), std::wstring(L"abd")), 0);
    EXPECT_EQ(Compare(std::wstring(L"ab\0x", 4), std::wstring(L"ab\0y", 4)), 0);
}

// "//a//" has a separate run at each end, 2 and 2. "aaa" is one run counted from both sides, 3 and
// 3.
TEST(CountStartCountEnd, CountTheRunAtEachEnd) {
    const struct {
        std::string text;
        char c;
        uint64_t start;
        uint64_t end;
    } cases[] = {
        {"aaab", 'a', 3, 0}, {"aaa", 'a', 3, 3},  {"", 'a', 0, 0},
        {"abbb", 'b', 0, 3}, {"xaax", 'a', 0, 0}, {"//a//", '/', 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(CountStart(c.text, c.c), c.start);
        EXPECT_EQ(CountEnd(c.text, c.c), c.end);
        EXPECT_EQ(CountStart(W(c.text), static_cast<wchar_t>(c.c)), c.start);
        EXPECT_EQ(CountEnd(W(c.text), static_cast<wchar_t>(c.c)), c.end);
    }
}

TEST(SafeStrlen, StopsAtTheFirstNulOrTheMaximum) {
    // Exactly 8 bytes without a NUL: reading a ninth would be caught by ASan.
    const std::vector<char> noNul(8, 'x');
    EXPECT_EQ(SafeStrlen(noNul.data(), 8), 8u);
    // A maximum of 0 returns 0 without reading any byte of the buffer.
    EXPECT_EQ(SafeStrlen(noNul.data(), 0), 0u);
    EXPECT_EQ(SafeStrlen("abc", 100), 3u);
    // With a maximum of 2 the cap wins, although the literal's NUL lies at index 3.
    EXPECT_EQ(SafeStrlen("abc", 2), 2u);
    EXPECT_EQ(SafeStrlen("", 5), 0u);
}

// A null pointer must throw. The thrown text must match the failure text naming SafeStrlen and the
// undefined-behaviour reason.
TEST(SafeStrlen, NullPointerThrows) {
    EXPECT_THAT(QuorvTest::ThrownText([] { SafeStrlen(nullptr, 4); }),
                QuorvTest::FailureTextIs("SafeStrlen", "Behavior is undefined if str is null"));
}

// Narrow case mapping touches only ASCII letters. The UTF-8 byte pairs C3 9F and C3 89 pass
// through unchanged, because their bytes are 0x80 or above.
TEST(CaseMapping, MapsAsciiAndLeavesMultiByteCharactersAlone) {
    EXPECT_EQ(ToUpper(std::string("stra\xc3\x9f"
                                  "e 1a")),
              "STRA\xc3\x9f"
              "E 1A");
    EXPECT_EQ(ToLower(std::string("\xc3\x89T\xc3\x89 X")), "\xc3\x89t\xc3\x89 x");
    // An embedded NUL does not end the mapping: the element after it is upper-cased too.
    EXPECT_EQ(ToUpper(std::string("a\0b", 3)), std::string("A\0B", 3));
    EXPECT_EQ(ToLower(std::string("")), "");
    EXPECT_EQ(ToUpper(std::wstring(L"abc")), L"ABC");
    EXPECT_EQ(ToLower(std::wstring(L"ABC xyz")), L"abc xyz");
}

// The expected values follow strtoul. "-1" wraps to ULONG_MAX and an out-of-range number saturates
// at ULONG_MAX. Base 0 reads "0x1A" as hex and "010" as octal 8. Leading blanks and a plus sign
// are accepted. Text after a NUL is never seen, so "12\0" "34" gives 12.
TEST(ToULong, FollowsStrtoul) {
    const struct {
        std::string text;
        int base;
        unsigned long value;
    } cases[] = {
        {"0x1A", 16, 26},
        {"0x1A", 0, 26},
        {"1a", 16, 26},
        {"12abc", 10, 12},
        {"abc", 10, 0},
        {"", 10, 0},
        {"-1", 10, ULONG_MAX},
        {"010", 0, 8},
        {"010", 10, 10},
        {"  \t42", 10, 42},
        {"+7", 10, 7},
        {"99999999999999999999999", 10, ULONG_MAX},
        {std::string("12\0"
                     "34",
                     5),
         10, 12},
    };
    // The wide form must agree with the narrow one on every ASCII case.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text) + " base " + std::to_string(c.base));
        EXPECT_EQ(ToULong(c.text, c.base), c.value);
        EXPECT_EQ(ToULong(W(c.text), c.base), c.value);
    }
}

// A lone surrogate 0xD800 cannot be converted, and the wide form lets that failure escape as an
// exception instead of returning a number.
TEST(ToULong, WideFormPassesOnAConversionFailure) {
    EXPECT_ANY_THROW(ToULong(std::wstring(1, static_cast<wchar_t>(0xD800)), 10));
}

// All four filters accept each of the six C-locale white-space characters.
TEST(Filters, AcceptWhiteSpaceAndOptionallyNul) {
    using namespace Filters;
    for (const char c : {' ', '\t', '\n', '\r', '\v', '\f'}) {
        EXPECT_TRUE(RemoveWhiteSpacesA(c));
        EXPECT_TRUE(RemoveWhiteSpacesAndNullA(c));
        EXPECT_TRUE(RemoveWhiteSpacesW(static_cast<wchar_t>(c)));
        EXPECT_TRUE(RemoveWhiteSpacesAndNullW(static_cast<wchar_t>(c)));
    }
    // Only the AndNull filters accept NUL, which is what lets Strip remove padding NULs.
    EXPECT_FALSE(RemoveWhiteSpacesA('\0'));
    EXPECT_TRUE(RemoveWhiteSpacesAndNullA('\0'));
    EXPECT_FALSE(RemoveWhiteSpacesW(L'\0'));
    EXPECT_TRUE(RemoveWhiteSpacesAndNullW(L'\0'));
    EXPECT_FALSE(RemoveWhiteSpacesA('x'));
    EXPECT_FALSE(RemoveWhiteSpacesAndNullW(L'x'));
}

// Only the outer runs go. The dash between a and b survives every strip, and text made only of
// dashes becomes empty.
TEST(Strip, RemovesTheRunsThePredicateAccepts) {
    const auto isDash = [](unsigned char c) { return c == '-'; };
    const struct {
        std::string text;
        std::string left;
        std::string right;
        std::string both;
    } cases[] = {
        {"--a-b--", "a-b--", "--a-b", "a-b"},
        {"a", "a", "a", "a"},
        {"----", "", "", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LeftStrip(c.text, isDash), c.left);
        EXPECT_EQ(RightStrip(c.text, isDash), c.right);
        EXPECT_EQ(Strip(c.text, isDash), c.both);
        const auto isWideDash = [](wchar_t c) { return c == L'-'; };
        EXPECT_EQ(LeftStrip(W(c.text), isWideDash), W(c.left));
        EXPECT_EQ(RightStrip(W(c.text), isWideDash), W(c.right));
        EXPECT_EQ(Strip(W(c.text), isWideDash), W(c.both));
    }
}

// The predicate records each character it is asked about. A left strip of "  ab " asks about two
// blanks and then 'a'. A right strip of " ab  " works from the end, asking about two blanks and
// then 'b'. Neither goes past the first rejected character.
TEST(Strip, PredicateIsNotAskedBeyondTheFirstCharacterItRejects) {
    std::string asked;
    const auto isSpace = [&asked](unsigned char c) {
        asked.push_back(static_cast<char>(c));
        return c == ' ';
    };
    EXPECT_EQ(LeftStrip(std::string("  ab "), isSpace), "ab ");
    EXPECT_EQ(asked, "  a");
    asked.clear();
    EXPECT_EQ(RightStrip(std::string(" ab  "), isSpace), " ab");
    EXPECT_EQ(asked, "  b");
}

// With the NUL-accepting filter, " \0" at the front and " \0\0" at the back are both removed,
// leaving "ab c".
TEST(Strip, NullFilterRemovesTrailingNulsAndBlanks) {
    EXPECT_EQ(Strip(std::string(" \0ab c \0\0", 9), Filters::RemoveWhiteSpacesAndNullA), "ab c");
    EXPECT_EQ(Strip(std::wstring(L"\0 x\0", 4), Filters::RemoveWhiteSpacesAndNullW), L"x");
    // The plain white-space filter rejects the trailing NUL, so all three bytes come back.
    EXPECT_EQ(Strip(std::string("ab\0", 3), Filters::RemoveWhiteSpacesA), std::string("ab\0", 3));
}

// An empty std::function is invoked only when there is a character to test. Empty text returns at
// once, while a single character raises std::bad_function_call.
TEST(Strip, EmptyPredicateThrowsOnlyWhenNeeded) {
    const std::function<bool(unsigned char)> none;
    const std::function<bool(wchar_t)> wideNone;
    EXPECT_EQ(LeftStrip(std::string(), none), "");
    EXPECT_THROW(LeftStrip(std::string("a"), none), std::bad_function_call);
    EXPECT_THROW(RightStrip(std::string("a"), none), std::bad_function_call);
    EXPECT_THROW(Strip(std::wstring(L"a"), wideNone), std::bad_function_call);
}

// Tabs, line breaks, vertical tabs and form feeds count as white space at both ends, while the
// blank inside "two words" stays.
TEST(Trim, RemovesOuterWhiteSpaceOnly) {
    const struct {
        std::string text;
        std::string trimmed;
    } cases[] = {
        {" \t \t", ""}, {"", ""}, {"  two words\n", "two words"}, {"x", "x"}, {"\r\nx\v\f", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(Trim(c.text), c.trimmed);
        EXPECT_EQ(Trim(W(c.text)), W(c.trimmed));
    }
}

// "aaa" with "a" replaced by "aa" gives six a's, because inserted text is not searched again.
// "aaa" with "aa" replaced by "b" takes the leftmost match and leaves the last 'a', giving "ba".
// An empty search string leaves the text unchanged.
TEST(Replace, ReplacesLeftToRightWithoutSearchingInsertedText) {
    const struct {
        std::string text;
        std::string search;
        std::string replacement;
        std::string result;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"}, {"aaa", "aa", "b", "ba"},        {"abc", "", "x", "abc"},
        {"abcabc", "bc", "", "aa"},   {"a.b.c", ".", "::", "a::b::c"}, {"xyz", "q", "r", "xyz"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.search + " / " + c.replacement);
        EXPECT_EQ(Replace(c.text, c.search, c.replacement), c.result);
        EXPECT_EQ(Replace(W(c.text), W(c.search), W(c.replacement)), W(c.result));
    }
}

// n delimiters give n + 1 pieces even at the edges: "" is one empty piece and "-" is two.
TEST(Split, KeepsEmptyPieces) {
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a--b", {"a", "", "b"}},
        {"-a-", {"", "a", ""}},
        {"-", {"", ""}},
        {"a-b-c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Split(c.text, '-'), c.pieces);
        EXPECT_EQ(Split(W(c.text), L'-'), W(c.pieces));
        // The deque result is copied into a vector so it can be compared with the same expected
        // pieces.
        const std::deque<std::wstring> deque = SplitToDeque(W(c.text), L'-');
        EXPECT_EQ(std::vector<std::wstring>(deque.begin(), deque.end()), W(c.pieces));
    }
}

// Unlike Split, an empty vector gives no pieces at all, while a lone delimiter still gives two
// empty ones. A NUL byte is ordinary content.
TEST(SplitBytesByDelim, SplitsLikeSplitButEmptyGivesNothing) {
    using Bytes = std::vector<char>;
    EXPECT_THAT(SplitBytesByDelim(Bytes{}, ','), IsEmpty());
    EXPECT_THAT(SplitBytesByDelim(Bytes{','}, ','), ElementsAre(Bytes{}, Bytes{}));
    EXPECT_THAT(SplitBytesByDelim(Bytes{'a', '\0', ',', ',', 'b'}, ','),
                ElementsAre(Bytes{'a', '\0'}, Bytes{}, Bytes{'b'}));
    EXPECT_THAT(SplitBytesByDelim(Bytes{'x'}, ','), ElementsAre(Bytes{'x'}));
}

// An empty part adds a delimiter only once some text has been written. {"", "a"} gives "a", but
// {"a", ""} gives "a-" and {"a", "", "b"} gives "a--b".
TEST(Combine, EmptyPartsLeaveADelimiterOnlyAfterText) {
    const struct {
        std::vector<std::string> parts;
        std::string result;
    } cases[] = {
        {{}, ""},          {{"", "a"}, "a"},   {{"a", "", "b"}, "a--b"},
        {{"a", ""}, "a-"}, {{"", "", ""}, ""}, {{"a", "b", "c"}, "a-b-c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.parts));
        EXPECT_EQ(Combine(c.parts, "-"), c.result);
        EXPECT_EQ(Combine(W(c.parts), L"-"), W(c.result));
    }
    // A delimiter longer than one character is inserted whole.
    EXPECT_EQ(Combine({"a", "b"}, ", "), "a, b");
}

// One tokenizer case; name labels the case in the failure trace.
struct TokenCase {
    const char* name;
    std::string text;
    bool escapes;
    std::list<std::string> tokens;
};

// Escapes work inside both kinds of quotes, quoted text joins the text next to it into one token,
// and quotes that enclose nothing add no token. Without escapes the backslash is plain text, so in
// "'a\' b" the quote closes at the second single quote.
TEST(SplitNoQuotes, SplitsLikeAShell) {
    const TokenCase cases[] = {
        {"separators around and between", " \t one \t\t two\t ", true, {"one", "two"}},
        {"double quotes group", "a \"b c\" d", true, {"a", "b c", "d"}},
        {"quotes join text in a token", "'a b'c", true, {"a bc"}},
        {"empty quotes add no token", "a '' b", true, {"a", "b"}},
        {"empty double quotes alone", "\"\"", true, {}},
        {"escaped blank", "a\\ b", true, {"a b"}},
        {"backslash ordinary without escapes", "a\\ b", false, {"a\\", "b"}},
        {"escape inside single quotes", "'a\\'b'", true, {"a'b"}},
        {"escape inside double quotes", "\"a\\\"b\"", true, {"a\"b"}},
        {"quote left open runs to the end", "\"a b", true, {"a b"}},
        {"newline is ordinary", "a\nb", true, {"a\nb"}},
        {"backslash at the end is dropped", "ab\\", true, {"ab"}},
        {"escaped backslash", "a\\\\b", true, {"a\\b"}},
        {"single quote inside double quotes", "\"it's\" x", true, {"it's", "x"}},
        {"double quote inside single quotes", "'say \"hi\"'", true, {"say \"hi\""}},
        {"escaped quote is kept", "\\\"a", true, {"\"a"}},
        {"quotes without escapes", "'a\\' b", false, {"a\\", "b"}},
        {"empty text", "", true, {}},
        {"separators only", " \t  ", true, {}},
        {"escaped tab starts a token", "\\\tx", true, {"\tx"}},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SplitNoQuotes(c.text, c.escapes), c.tokens);
        EXPECT_EQ(SplitNoQuotes(W(c.text), c.escapes), W(c.tokens));
    }
}

// Quoting and splitting in the wide form leave characters beyond ASCII untouched, including one
// outside the Basic Multilingual Plane.
TEST(SplitNoQuotes, WideFormKeepsCharactersBeyondAscii) {
    EXPECT_THAT(SplitNoQuotes(std::wstring(L"'\u00e9 \U0001F600' x"), true),
                ElementsAre(L"\u00e9 \U0001F600", L"x"));
}

// answers is indexed by the number of calls so far, so the second match answers true. The third
// match is still visited, so a true answer does not stop the search.
TEST(RegexMultilineSearch, VisitsEveryMatchAndReportsAnyTrueAnswer) {
    std::vector<std::string> seen;
    const std::vector<bool> answers = {false, true, false};
    const bool result =
        RegexMultilineSearch("k1=a; k2=b; k3=c", std::regex("k(\\d)=(\\w)"), [&](const std::smatch& match) {
            seen.push_back(match[1].str() + match[2].str());
            return answers[seen.size() - 1];
        });
    EXPECT_TRUE(result);
    EXPECT_THAT(seen, ElementsAre("1a", "2b", "3c"));
}

// With no match the callback is never called and the result is false. Two matches that both answer
// false also give false.
TEST(RegexMultilineSearch, FalseWhenNothingMatchesOrNoCallAnswersTrue) {
    int calls = 0;
    const auto count = [&calls](const std::smatch&) {
        ++calls;
        return false;
    };
    EXPECT_FALSE(RegexMultilineSearch("abc", std::regex("x+"), count));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(RegexMultilineSearch("xax", std::regex("x"), count));
    EXPECT_EQ(calls, 2);
}

// "^a" on "aaa" matches only at 0, not at 1 where the next search resumes. With multiline, "a$" on
// "aa\na" matches at 1 and 3. "\Ba" on "aaa a" matches inside the word at 1 and 2, but not at 4.
TEST(RegexMultilineSearch, AnchorsAreJudgedInTheWholeText) {
    // Each search resumes with the text before it known: "^" holds at the start of
    // the text, and with multiline after a line break, never merely where a search
    // resumes; a word boundary likewise.
    using Flags = std::regex::flag_type;
    const Flags multiline = std::regex::ECMAScript | std::regex::multiline;
    const struct {
        const char* name;
        const char* expression;
        Flags flags;
        std::string text;
        std::vector<std::pair<std::ptrdiff_t, std::string>> matches;
    } cases[] = {
        {"anchored", "^a", std::regex::ECMAScript, "aaa", {{0, "a"}}},
        {"anchored over lines", "^a", std::regex::ECMAScript, "a\na", {{0, "a"}}},
        {"anchored empty", "^", std::regex::ECMAScript, "ab", {{0, ""}}},
        {"anchored multiline", "^a", multiline, "aa\naa", {{0, "a"}, {3, "a"}}},
        {"anchored empty multiline", "^", multiline, "a\nb\n", {{0, ""}, {2, ""}, {4, ""}}},
        {"anchored word multiline", "^\\w", multiline, "ab\ncd", {{0, "a"}, {3, "c"}}},
        {"anchored at the end multiline", "a$", multiline, "aa\na", {{1, "a"}, {3, "a"}}},
        {"unanchored", "a", std::regex::ECMAScript, "aaa", {{0, "a"}, {1, "a"}, {2, "a"}}},
        {"unanchored multiline", "a", multiline, "a\na", {{0, "a"}, {2, "a"}}},
        {"word boundary", "\\ba", std::regex::ECMAScript, "aaa a", {{0, "a"}, {4, "a"}}},
        {"not a word boundary", "\\Ba", std::regex::ECMAScript, "aaa a", {{1, "a"}, {2, "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::ptrdiff_t, std::string>> seen;
        const bool result =
            RegexMultilineSearch(c.text, std::regex(c.expression, c.flags), [&](const std::smatch& match) {
                // The offset is taken from c.text.cbegin(). That works only because the match
                // iterators point into the caller's string, passed by reference.
                seen.emplace_back(match[0].first - c.text.cbegin(), match.str());
                return true;
            });
        // The callback always answers true, so the result is true exactly when some match is
        // expected.
        EXPECT_EQ(result, !c.matches.empty());
        EXPECT_EQ(seen, c.matches);
    }
}

TEST(RegexMultilineSearch, EmptyMatchesMoveOnAndEnd) {
    std::vector<std::ptrdiff_t> positions;
    const std::string text = "ab";
    // "x*" matches empty at every position, so each search must step on by one character, and the
    // search must end after the match at the end of the text.
    const bool result = RegexMultilineSearch(text, std::regex("x*"), [&](const std::smatch& match) {
        positions.push_back(match[0].first - text.cbegin());
        return false;
    });
    EXPECT_FALSE(result);
    // The positions are counted in the caller's text, one per character and the end.
    EXPECT_THAT(positions, ElementsAre(0, 1, 2));

    // After "aa" at 0, an empty match follows at 2 before 'b', and another at the end, 3.
    std::vector<std::string> seen;
    RegexMultilineSearch("aab", std::regex("a*"), [&](const std::smatch& match) {
        seen.push_back(match.str());
        return true;
    });
    EXPECT_THAT(seen, ElementsAre("aa", "", ""));

    int calls = 0;
    // An empty expression on empty text matches exactly once, and that one call answers true.
    EXPECT_TRUE(RegexMultilineSearch("", std::regex(""), [&](const std::smatch&) { return ++calls > 0; }));
    EXPECT_EQ(calls, 1);
}

// An empty callback costs nothing until there is a match, so with no match the result is simply
// false.
TEST(RegexMultilineSearch, EmptyOrThrowingCallbackFailsAtTheFirstMatch) {
    const std::function<bool(const std::smatch&)> none;
    EXPECT_FALSE(RegexMultilineSearch("abc", std::regex("x"), none));
    // Once "b" matches, calling the empty callback throws std::bad_function_call. An exception
    // thrown by a callback passes out unchanged.
    EXPECT_THROW(RegexMultilineSearch("abc", std::regex("b"), none), std::bad_function_call);
    EXPECT_THROW(RegexMultilineSearch("abc", std::regex("b"),
                                      [](const std::smatch&) -> bool { throw std::logic_error("stop"); }),
                 std::logic_error);
}

}  // namespace
