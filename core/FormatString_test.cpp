#include <gtest/gtest.h>

#include <cstdarg>
#include <cstddef>
#include <string>

#include "core/Exception.h"
#include "core/StringUtils.h"

namespace {

using Misc::StringUtils::FormatString;

// Callers that hold a real argument list, as a printf-style log entry does.
std::string NarrowViaList(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatString(format, args);
    va_end(args);
    return text;
}

std::wstring WideViaList(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatString(format, args);
    va_end(args);
    return text;
}

// Hands the variadic arguments to one argument-list form as a real argument list.
template <typename Text, typename Char>
Text ViaListForm(Text (*form)(const Char*, va_list), const Char* format, ...) {
    va_list args;
    va_start(args, format);
    Text text = form(format, args);
    va_end(args);
    return text;
}

// Whether a call with a null pointer constant as the one argument compiles; for
// the wide form, which has no variadic twin, only the list form could take it.
// Dependent on `Char`, so that a refused call reads as false instead of failing
// the build.
template <typename Char>
concept TakesZero = requires(const Char* format) {
    FormatString(format, 0);
};
template <typename Char>
concept TakesNullptr = requires(const Char* format) {
    FormatString(format, nullptr);
};
template <typename Char>
concept TakesNULL = requires(const Char* format) {
    FormatString(format, NULL);
};

TEST(FormatString, FormatsOrdinaryArgumentLists) {
    EXPECT_EQ(FormatString("plain"), "plain");
    EXPECT_EQ(FormatString("%s-%d-%u-%x", "a", -3, 7u, 255), "a--3-7-ff");
    EXPECT_EQ(FormatString("%5.2f|%-4s|%c", 3.14159, "ab", 'z'), " 3.14|ab  |z");
    EXPECT_EQ(FormatString("%ld %llu %%", 1234567890123L, 18446744073709551615ULL),
              "1234567890123 18446744073709551615 %");
}

TEST(FormatString, SignaturesAreCallableThroughFunctionPointersOfExactlyTheirTypes) {
    std::string (*const variadic)(const char*, ...) = &FormatString;
    std::string (*const narrowList)(const char*, va_list) = &FormatString;
    std::wstring (*const wideList)(const wchar_t*, va_list) = &FormatString;
    EXPECT_EQ(variadic("%d|%s", 0, "x"), "0|x");
    EXPECT_EQ(ViaListForm(narrowList, "%d|%s", 0, "x"), "0|x");
    EXPECT_EQ(ViaListForm(wideList, L"%d|%ls", 0, L"x"), L"0|x");
}

// A plain call with 0, NULL or nullptr must never reach an argument-list form
// as a null list: the narrow one has the variadic form to go to, the wide one
// has none, so such a call does not compile at all.
TEST(FormatString, ListFormsTakeOnlyRealArgumentLists) {
    EXPECT_FALSE(TakesZero<wchar_t>);
    EXPECT_FALSE(TakesNullptr<wchar_t>);
    EXPECT_FALSE(TakesNULL<wchar_t>);
    EXPECT_TRUE(Misc::StringUtils::ArgumentList<Misc::StringUtils::ArgumentListParameter>);
    EXPECT_FALSE(Misc::StringUtils::ArgumentList<int>);
    EXPECT_FALSE(Misc::StringUtils::ArgumentList<long>);
    EXPECT_FALSE(Misc::StringUtils::ArgumentList<std::nullptr_t>);
    EXPECT_FALSE(Misc::StringUtils::ArgumentList<void*>);
}

// The cases below pass an empty format, a null pointer for %s and ask for an
// output longer than INT_MAX on purpose; the compiler's format check rightly
// flags each, as it flags every ordinary call that does not fit its format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wformat-overflow"
#endif

TEST(FormatString, EmptyFormatGivesEmptyText) { EXPECT_EQ(FormatString(""), ""); }

// On x86-64 a va_list parameter is a pointer: a single argument of 0 or
// nullptr must still go to the variadic form, never be taken as an argument list.
TEST(FormatString, SingleNullLikeArgumentIsFormattedNotTakenAsArgumentList) {
    EXPECT_EQ(FormatString("%d", 0), "0");
    EXPECT_EQ(FormatString("%s", nullptr), "(null)");
    EXPECT_EQ(FormatString("%p", nullptr), "(nil)");
    EXPECT_EQ(FormatString("%ld", 0L), "0");
    const char* none = nullptr;
    EXPECT_EQ(FormatString("[%s]", none), "[(null)]");
}

TEST(FormatString, RealArgumentListStillUsesTheListForm) {
    EXPECT_EQ(NarrowViaList("%d %s", 0, "x"), "0 x");
    EXPECT_EQ(NarrowViaList("%s", nullptr), "(null)");
    EXPECT_EQ(NarrowViaList("%s", ""), "");
}

TEST(FormatString, LongOutputIsExact) {
    const std::string payload(100000, 'q');
    EXPECT_EQ(FormatString("<%s>", payload.c_str()), "<" + payload + ">");
    EXPECT_EQ(FormatString("%10000d", 5), std::string(9999, ' ') + "5");
}

TEST(FormatString, OutputThatCannotBeMeasuredGivesErrorText) {
    // A wide character outside ASCII cannot be converted in the C locale, and
    // an output longer than INT_MAX cannot be counted.
    EXPECT_EQ(FormatString("%ls", L"\u00e9"), "vsprintf-error");
    EXPECT_EQ(FormatString("%2147483647d%2147483647d", 1, 2), "vsprintf-error");
}

#pragma GCC diagnostic pop

struct WideCase {
    size_t outputLength;
    size_t expectedLength;
};

class WideFormatString : public ::testing::TestWithParam<WideCase> {};

TEST_P(WideFormatString, GrowsItsBufferUpTo2048Characters) {
    const WideCase& row = GetParam();
    const std::wstring payload(row.outputLength, L'w');
    const std::wstring text = WideViaList(L"%ls", payload.c_str());
    EXPECT_EQ(text, payload.substr(0, row.expectedLength));
}

INSTANTIATE_TEST_SUITE_P(Lengths, WideFormatString,
                         ::testing::Values(WideCase{0, 0}, WideCase{255, 255}, WideCase{256, 256},
                                           WideCase{257, 257}, WideCase{1024, 1024}, WideCase{1025, 1025},
                                           WideCase{2048, 2048}, WideCase{2049, 2048}, WideCase{3000, 2048}));

TEST(WideFormatString, FormatsArguments) {
    EXPECT_EQ(WideViaList(L"%d:%ls:%s", 0, L"wide", "narrow"), L"0:wide:narrow");
}

TEST(WideFormatString, UnconvertibleArgumentKeepsWhatWasFormattedBeforeIt) {
    // "\xff" is no character in the C locale; the buffer holds the text
    // before the failure, the rest NUL.
    const std::wstring text = WideViaList(L"ab%sc", "\xff");
    ASSERT_EQ(text.size(), 2048u);
    EXPECT_EQ(text.substr(0, 2), L"ab");
    EXPECT_EQ(text.find_first_not_of(L'\0', 2), std::wstring::npos);
}

TEST(FailureText, PrintfAndFmtFormsGiveTheSameText) {
    const std::string printfStyle =
        FormatString("EXCEPTION [%s(%d)] - cannot open %s (%d)", "Open", 42, "x", 2);
    const std::string fmtStyle = Quorv::FailureText("Open", 42, "cannot open {} ({})", "x", 2);
    EXPECT_EQ(printfStyle, "EXCEPTION [Open(42)] - cannot open x (2)");
    EXPECT_EQ(fmtStyle, printfStyle);
}

TEST(FailureText, MacrosNameTheCallingFunction) {
    const std::string fmtStyle = QUORV_FAILURE("value {}", 7);
    const std::string printfStyle = QUORV_FAILURE_PRINTF("value %d", 7);
    EXPECT_EQ(fmtStyle.rfind("EXCEPTION [TestBody(", 0), 0u) << fmtStyle;
    EXPECT_EQ(printfStyle.rfind("EXCEPTION [TestBody(", 0), 0u) << printfStyle;
    EXPECT_NE(fmtStyle.find(")] - value 7"), std::string::npos);
    EXPECT_NE(printfStyle.find(")] - value 7"), std::string::npos);
}

}  // namespace
