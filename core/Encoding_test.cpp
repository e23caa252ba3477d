#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Every header the core installs: the compile-time check below looks through
// all of them.
#include "core/Chrono.h"
#include "core/Error.h"
#include "core/Event.h"
#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "core/FormatString.h"
#include "core/FrameworkInterface.h"
#include "core/FrameworkObject.h"
#include "core/HexDigit.h"
#include "core/IPAddress.h"
#include "core/Logger.h"
#include "core/Misc.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "core/Thread.h"
#include "core/TimeUtils.h"
#include "testsupport/FailureText.h"
#include "testsupport/LogCapture.h"

namespace {

// Set in a child process that stands for a system where iconv cannot open any
// pair, not even its own UTF-8 and UTF-32LE (no conversion modules, say): from
// then on every iconv_open there fails as glibc fails for a pair it does not know.
std::atomic<bool> iconvUnavailable{false};
// The iconv_open calls made while iconvUnavailable was set.
std::atomic<int> refusedIconvOpens{0};

}  // namespace

extern "C" iconv_t iconv_open(const char* toEncoding, const char* fromEncoding) {
    static const auto next =
        reinterpret_cast<iconv_t (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "iconv_open"));
    if (iconvUnavailable.load()) {
        refusedIconvOpens.fetch_add(1);
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(-1);
    }
    return next(toEncoding, fromEncoding);
}

namespace {

using namespace Misc::StringUtils;
using namespace std::string_literals;
using QuorvTest::FailureTextIs;
using QuorvTest::ThrownText;

// Once a failed iconv_open has switched the process to the fallback, it stays
// there: nothing a caller of the core can include offers a way back.
template <typename Flag>
concept FallbackCanBeSwitchedOff = requires(Flag flag) {
    SetConversionFallbackActive(flag);
};
static_assert(!FallbackCanBeSwitchedOff<bool>);

// Switches this process to the fallback for good, as it happens in the field
// where iconv cannot be opened: by the first conversion after that.
void SwitchToFallback() {
    iconvUnavailable = true;
    EXPECT_THAT(ThrownText([] { WCtoMB("NO-SUCH-ENCODING", L"x", 1); }),
                FailureTextIs("RunUTFFallback", "No fallback to translate UTF-32LE into NO-SUCH-ENCODING"));
}

// Ends a death-test child after `checks`: status 0 when every expectation held,
// else 1, with the failures on stderr, where the parent shows them.
[[noreturn]] void RunChecksAndExit(const std::function<void()>& checks) {
    testing::TestPartResultArray results;
    {
        const testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
        checks();
    }
    bool failed = false;
    for (int i = 0; i < results.size(); ++i) {
        const testing::TestPartResult& result = results.GetTestPartResult(i);
        if (result.failed()) {
            failed = true;
            std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                         result.line_number(), result.message());
        }
    }
    std::fflush(stderr);
    _exit(failed ? 1 : 0);
}

// Runs `checks` in a child process of its own, which starts on iconv like any
// fresh process; this test process is never switched to the fallback.
void InFreshProcess(const std::function<void()>& checks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunChecksAndExit(checks), testing::ExitedWithCode(0), "");
}

enum class Path { Iconv, Fallback };

std::string PathName(const testing::TestParamInfo<Path>& info) {
    return info.param == Path::Iconv ? "Iconv" : "Fallback";
}

void PrintTo(Path path, std::ostream* out) { *out << (path == Path::Iconv ? "iconv" : "fallback"); }

// Every behaviour must be the same through iconv and through the fallback;
// only the function and the wording of a failure differ.
class ConversionTest : public testing::TestWithParam<Path> {
  protected:
    // Runs `checks` on this test's path: iconv in this process, the fallback in
    // a process of its own that a failed iconv_open has switched over.
    void OnThisPath(const std::function<void()>& checks) const {
        if (GetParam() == Path::Iconv) {
            ASSERT_EQ(MBtoWC("ISO-8859-1", "\xe9", 1), L"\u00e9") << "this process should still use iconv";
            checks();
            return;
        }
        InFreshProcess([&checks] {
            SwitchToFallback();
            checks();
        });
    }

    // The failure text expected for input rejected with `errorNumber`.
    void ExpectDecodeFailure(const std::string& text, int errorNumber) const {
        const std::string reason = Error::GetErrorMessage(errorNumber);
        if (GetParam() == Path::Iconv) {
            EXPECT_THAT(text, FailureTextIs("RunIConv", "iconv failed: " + reason));
        } else {
            EXPECT_THAT(text, FailureTextIs("RunUTFFallback", "mbrtoc32 failed: " + reason));
        }
    }
    void ExpectEncodeFailure(const std::string& text, int errorNumber) const {
        const std::string reason = Error::GetErrorMessage(errorNumber);
        if (GetParam() == Path::Iconv) {
            EXPECT_THAT(text, FailureTextIs("RunIConv", "iconv failed: " + reason));
        } else {
            EXPECT_THAT(text, FailureTextIs("RunUTFFallback", "c32rtomb failed: " + reason));
        }
    }
};

INSTANTIATE_TEST_SUITE_P(BothPaths, ConversionTest, testing::Values(Path::Iconv, Path::Fallback), PathName);

struct TextPair {
    std::string utf8;
    std::wstring wide;
};

const TextPair kValidTexts[] = {
    {"plain ascii", L"plain ascii"},
    {"\xc3\xa9", L"\u00e9"},
    {"\xf0\x9f\x98\x80", L"\U0001F600"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf4\x8f\xbf\xbf", L"caf\u00e9 \u20ac \U0010FFFF"},
    {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
    {std::string("\0", 1), std::wstring(L"\0", 1)},
};

TEST_P(ConversionTest, ValidTextConvertsBothWaysWithEveryWrapper) {
    OnThisPath([] {
        for (const TextPair& pair : kValidTexts) {
            SCOPED_TRACE(testing::PrintToString(pair.utf8));
            EXPECT_EQ(Utf8ToUtf16(pair.utf8), pair.wide);
            EXPECT_EQ(UTF8ToWide(pair.utf8), pair.wide);
            EXPECT_EQ(Utf8ToWstring(pair.utf8), pair.wide);
            EXPECT_EQ(AsciiToWide(pair.utf8), pair.wide);
            EXPECT_EQ(Utf8ToUtf16ExpandedVariables(pair.utf8), pair.wide);
            EXPECT_EQ(MBtoWC("UTF-8", pair.utf8.data(), pair.utf8.size()), pair.wide);

            EXPECT_EQ(WideToUTF8(pair.wide), pair.utf8);
            EXPECT_EQ(Utf16ToUtf8(pair.wide), pair.utf8);
            EXPECT_EQ(WideToAscii(pair.wide), pair.utf8);
            EXPECT_EQ(ToUtf8(pair.wide), pair.utf8);
            EXPECT_EQ(ToUtf8WithLen(pair.wide.data(), pair.wide.size()), pair.utf8);
            EXPECT_EQ(WCtoMB("UTF-8", pair.wide.data(), pair.wide.size()), pair.utf8);

            EXPECT_EQ(ValidateRawUtf8Bytes(std::vector<char>(pair.utf8.begin(), pair.utf8.end())), pair.utf8);
        }
    });
}

TEST_P(ConversionTest, EmptyTextNeedsNoConversion) {
    OnThisPath([] {
        EXPECT_EQ(Utf8ToUtf16(""), L"");
        EXPECT_EQ(Utf8ToWstring(""), L"");
        EXPECT_EQ(WideToUTF8(L""), "");
        EXPECT_EQ(ValidateRawUtf8Bytes({}), "");
        // A count of 0 returns before anything is opened: an unknown encoding
        // neither fails nor switches the process to the fallback.
        EXPECT_EQ(WCtoMB("NO-SUCH-ENCODING", L"x", 0), "");
        EXPECT_EQ(MBtoWC("NO-SUCH-ENCODING", "x", 0), L"");
        if (GetParam() == Path::Iconv) {
            EXPECT_EQ(MBtoWC("ISO-8859-1", "\xe9", 1), L"\u00e9");
        }
    });
}

TEST_P(ConversionTest, CountLimitsTheConvertedPart) {
    OnThisPath([] {
        EXPECT_EQ(ToUtf8WithLen(L"abc\u00e9", 2), "ab");
        EXPECT_EQ(MBtoWC("UTF-8", "\xc3\xa9xyz", 3), L"\u00e9x");
    });
}

struct BadUtf8 {
    const char* name;
    std::string bytes;
    int errorNumber;         // what iconv reports for it
    std::wstring forgiving;  // what AsciiToWide makes of it
};

const BadUtf8 kBadUtf8[] = {
    {"truncated two-byte sequence", "ab\xc3", EINVAL, L"ab?"},
    {"truncated four-byte sequence", "\xf0\x9f\x98", EINVAL, L"???"},
    {"stray continuation byte", "a\x80z", EILSEQ, L"a?z"},
    {"overlong slash", "\xc0\xaf", EILSEQ, L"??"},
    {"overlong three-byte form", "\xe0\x80\xaf", EILSEQ, L"???"},
    {"encoded surrogate", "\xed\xa0\x80", EILSEQ, L"???"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", EILSEQ, L"????"},
    {"old five-byte form", "\xf8\x88\x80\x80\x80", EILSEQ, L"?????"},
    {"byte 0xFF", "x\xff", EILSEQ, L"x?"},
};

TEST_P(ConversionTest, InvalidUtf8IsRejectedAlikeOnBothPaths) {
    OnThisPath([this] {
        for (const BadUtf8& bad : kBadUtf8) {
            SCOPED_TRACE(bad.name);
            ExpectDecodeFailure(ThrownText([&] { Utf8ToUtf16(bad.bytes); }), bad.errorNumber);
            ExpectDecodeFailure(ThrownText([&] { UTF8ToWide(bad.bytes); }), bad.errorNumber);
            ExpectDecodeFailure(
                ThrownText(
                    [&] { ValidateRawUtf8Bytes(std::vector<char>(bad.bytes.begin(), bad.bytes.end())); }),
                bad.errorNumber);
            EXPECT_EQ(AsciiToWide(bad.bytes), bad.forgiving);
        }
    });
}

TEST_P(ConversionTest, IncompleteSequenceNeverReportsSuccess) {
    OnThisPath([this] {
        errno = 0;
        const std::string text = ThrownText([] { Utf8ToUtf16("\xe2\x82"); });
        EXPECT_THAT(text, testing::Not(testing::HasSubstr(Error::GetErrorMessage(0))));
        ExpectDecodeFailure(text, EINVAL);
    });
}

TEST_P(ConversionTest, WideCharacterOutsideUnicodeIsRejectedAlikeOnBothPaths) {
    OnThisPath([this] {
        const struct {
            const char* name;
            std::wstring text;
        } cases[] = {
            {"high surrogate", std::wstring(1, static_cast<wchar_t>(0xD800))},
            {"low surrogate after text", L"ok" + std::wstring(1, static_cast<wchar_t>(0xDFFF))},
            {"first value above U+10FFFF", std::wstring(1, static_cast<wchar_t>(0x110000))},
            {"largest six-byte value", std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF))},
            {"negative wchar_t", std::wstring(1, static_cast<wchar_t>(-1))},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            ExpectEncodeFailure(ThrownText([&] { WideToUTF8(c.text); }), EILSEQ);
            ExpectEncodeFailure(ThrownText([&] { ToUtf8WithLen(c.text.data(), c.text.size()); }), EILSEQ);
        }
    });
}

TEST_P(ConversionTest, CallingThreadKeepsItsLocale) {
    OnThisPath([] {
        const locale_t before = uselocale(nullptr);
        EXPECT_EQ(Utf8ToUtf16("\xc3\xa9"), L"\u00e9");
        EXPECT_EQ(uselocale(nullptr), before);
        EXPECT_ANY_THROW(Utf8ToUtf16("\xc3"));
        EXPECT_EQ(uselocale(nullptr), before);
        EXPECT_ANY_THROW(WideToUTF8(std::wstring(1, static_cast<wchar_t>(0xD800))));
        EXPECT_EQ(uselocale(nullptr), before);
    });
}

TEST_P(ConversionTest, ConcurrentConversionsAgree) {
    OnThisPath([] {
        std::vector<std::thread> threads;
        std::vector<int> mismatches(4, 0);
        for (size_t t = 0; t < mismatches.size(); ++t) {
            threads.emplace_back([t, &mismatches] {
                for (int i = 0; i < 200; ++i) {
                    const std::wstring wide = L"thread \u00e9\U0001F600 " + std::to_wstring(t * 1000 + i);
                    if (Utf8ToUtf16(WideToUTF8(wide)) != wide) {
                        ++mismatches[t];
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_THAT(mismatches, testing::Each(0));
    });
}

TEST(ConversionFallback, IconvThatCannotOpenItsUtfPairSwitchesForGoodAndWarnsOnce) {
    InFreshProcess([] {
        EXPECT_EQ(MBtoWC("ISO-8859-1", "\xe9", 1), L"\u00e9");
        QuorvTest::LogCapture log;

        // The call's own pair fails to open, and so does the UTF pair tried after it.
        iconvUnavailable = true;
        EXPECT_THAT(ThrownText([] { MBtoWC("ISO-8859-1", "\xe9", 1); }),
                    FailureTextIs("RunUTFFallback", "No fallback to translate ISO-8859-1 into UTF-32LE"));
        EXPECT_EQ(refusedIconvOpens.load(), 2);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Logger::Warning);
        EXPECT_EQ(lines[0].function, "RunIConv");
        EXPECT_EQ(lines[0].text, "iconv_open(UTF-32LE,ISO-8859-1) failed: " + Error::GetErrorMessage(EINVAL));

        // From now on UTF-8 and wide text still convert, through the fallback,
        // and no further iconv_open is tried or logged.
        EXPECT_EQ(Utf8ToUtf16("\xc3\xa9"), L"\u00e9");
        EXPECT_EQ(WideToUTF8(L"\U0001F600"), "\xf0\x9f\x98\x80");
        EXPECT_THAT(ThrownText([] { Utf8ToUtf16("\xc3"); }),
                    FailureTextIs("RunUTFFallback", "mbrtoc32 failed: " + Error::GetErrorMessage(EINVAL)));
        // Even an encoding iconv knows goes to the fallback, which only knows two.
        EXPECT_THAT(ThrownText([] { WCtoMB("ISO-8859-1", L"a", 1); }),
                    FailureTextIs("RunUTFFallback", "No fallback to translate UTF-32LE into ISO-8859-1"));
        EXPECT_EQ(refusedIconvOpens.load(), 2);
        EXPECT_EQ(log.Lines().size(), 1u);
    });
}

TEST(ConversionFallback, IconvThatCannotOpenItsUtfPairSwitchesOnTheFirstUtfConversion) {
    InFreshProcess([] {
        QuorvTest::LogCapture log;
        iconvUnavailable = true;
        EXPECT_EQ(WideToUTF8(L"caf\u00e9"), "caf\xc3\xa9");
        EXPECT_THAT(log.Texts(), testing::ElementsAre("iconv_open(UTF-8,UTF-32LE) failed: " +
                                                      Error::GetErrorMessage(EINVAL)));
        const int opens = refusedIconvOpens.load();
        EXPECT_EQ(Utf8ToUtf16("caf\xc3\xa9"), L"caf\u00e9");
        EXPECT_EQ(refusedIconvOpens.load(), opens);
        EXPECT_EQ(log.Lines().size(), 1u);
    });
}

// A name iconv does not know is the caller's mistake, not a sign that iconv
// cannot work: that call fails, and every other conversion goes on through
// iconv. In a process of its own, as a wrong switch to the fallback would last.
TEST(ConversionFallback, UnknownEncodingFailsOnlyItsOwnCall) {
    InFreshProcess([] {
        QuorvTest::LogCapture log;
        EXPECT_EQ(WCtoMB("ISO-8859-1", L"\u00e9", 1), "\xe9");

        const std::string reason = Error::GetErrorMessage(EINVAL);
        EXPECT_THAT(ThrownText([] { WCtoMB("LATIN-1-TYPO", L"\u00e9", 1); }),
                    FailureTextIs("RunIConv", "iconv_open(LATIN-1-TYPO,UTF-32LE) failed: " + reason));
        EXPECT_THAT(ThrownText([] { MBtoWC("LATIN-1-TYPO", "\xe9", 1); }),
                    FailureTextIs("RunIConv", "iconv_open(UTF-32LE,LATIN-1-TYPO) failed: " + reason));

        EXPECT_EQ(WCtoMB("ISO-8859-1", L"\u00e9", 1), "\xe9");
        EXPECT_EQ(MBtoWC("ISO-8859-1", "\xe9", 1), L"\u00e9");
        std::thread other([] {
            EXPECT_EQ(WCtoMB("ISO-8859-1", L"\u00e9", 1), "\xe9");
            EXPECT_EQ(MBtoWC("UTF-16LE", "a\0", 2), L"a");
        });
        other.join();
        // Still iconv's own failure for bad UTF-8, not the fallback's.
        EXPECT_THAT(ThrownText([] { Utf8ToUtf16("\xc3"); }),
                    FailureTextIs("RunIConv", "iconv failed: " + Error::GetErrorMessage(EINVAL)));
        // Nothing changed in the process, so nothing is logged.
        EXPECT_THAT(log.Texts(), testing::IsEmpty());
    });
}

TEST(ConversionFallback, OtherEncodingsGoThroughIconvWhileItWorks) {
    EXPECT_EQ(MBtoWC("ISO-8859-1", "\xe9", 1), L"\u00e9");
    EXPECT_EQ(WCtoMB("ISO-8859-1", L"\u00e9", 1), "\xe9");
}

// Encodings whose text takes more than four bytes a character, or that must be
// brought back to their initial shift state at the end: the conversion is
// complete in both directions.
struct EncodedText {
    const char* encoding;
    std::wstring wide;
    std::string bytes;
};

void PrintTo(const EncodedText& text, std::ostream* out) {
    *out << text.encoding << " " << testing::PrintToString(text.bytes);
}

const EncodedText kEncodedTexts[] = {
    // The last character is still pending in the encoder's state.
    {"UTF-7", L"a\u00e9\u00e9", "a+AOkA6Q-"},
    // So is the end of the only character, and it does not fit the first buffer.
    {"UTF-7", L"\u00e9", "+AOk-"},
    // The closing shift back to ASCII, in the room left and beyond it.
    {"ISO-2022-JP", L"\u65e5\u65e5", "\x1b$BF|F|\x1b(B"},
    {"ISO-2022-JP", L"\u65e5", "\x1b$BF|\x1b(B"},
    {"ISO-2022-JP", L"ab", "ab"},
    // Byte-order marks.
    {"UTF-16", L"\U0001F600", "\xff\xfe\x3d\xd8\x00\xde"s},
    {"UTF-32", L"a", "\xff\xfe\0\0a\0\0\0"s},
    // One byte that stands for four characters.
    {"TSCII", L"\u0bb8\u0bcd\u0bb0\u0bc0", "\x82"},
    // Two of them: the first buffer, of two characters, ends inside the first
    // byte's four.
    {"TSCII", L"\u0bb8\u0bcd\u0bb0\u0bc0\u0bb8\u0bcd\u0bb0\u0bc0", "\x82\x82"},
    // A character of CNS 11643 plane 2: the first buffer ends between its
    // single shift and its two bytes, and the single shift is still written once.
    {"ISO-2022-CN", L"a\u66b7", "a\x1b$*H\x1bNPn\x0f"},
    {"ISO-2022-CN-EXT", L"a\u66b7", "a\x1b$*H\x1bNPn\x0f"},
    {"ISO-8859-1", L"caf\u00e9", "caf\xe9"},
};

class EncodedTextTest : public testing::TestWithParam<EncodedText> {};

INSTANTIATE_TEST_SUITE_P(Encodings, EncodedTextTest, testing::ValuesIn(kEncodedTexts));

TEST_P(EncodedTextTest, WideTextIsEncodedCompletely) {
    const EncodedText& text = GetParam();
    EXPECT_EQ(WCtoMB(text.encoding, text.wide.data(), text.wide.size()), text.bytes);
}

TEST_P(EncodedTextTest, EncodedTextIsDecodedCompletely) {
    const EncodedText& text = GetParam();
    EXPECT_EQ(MBtoWC(text.encoding, text.bytes.data(), text.bytes.size()), text.wide);
}

TEST_P(EncodedTextTest, LongTextRoundTripsUnchanged) {
    const EncodedText& text = GetParam();
    std::wstring wide;
    for (int i = 0; i < 1000; ++i) {
        wide += text.wide + (i % 7 == 0 ? L"x" : L"");
    }
    const std::string bytes = WCtoMB(text.encoding, wide.data(), wide.size());
    EXPECT_EQ(MBtoWC(text.encoding, bytes.data(), bytes.size()), wide);
}

TEST(EncodedText, DecodingThatMultipliesTheTextKeepsEveryCharacter) {
    const std::string bytes(1000, '\x82');
    std::wstring expected;
    for (size_t i = 0; i < bytes.size(); ++i) {
        expected += L"\u0bb8\u0bcd\u0bb0\u0bc0";
    }
    EXPECT_EQ(MBtoWC("TSCII", bytes.data(), bytes.size()), expected);
}

// ---- Every encoding iconv lists ---------------------------------------------

// The names `iconv -l` lists: one a line when piped, several a line separated
// by commas on a terminal. A name without a slash of its own ends in "//".
std::vector<std::string> ListedEncodings() {
    std::vector<std::string> names;
    std::unique_ptr<FILE, int (*)(FILE*)> listing(popen("iconv -l", "r"), pclose);
    if (listing == nullptr) {
        ADD_FAILURE() << "popen(iconv -l) failed: " << Error::GetErrorMessage(errno);
        return names;
    }
    std::string text;
    char chunk[4096];
    for (size_t read = 0; (read = std::fread(chunk, 1, sizeof(chunk), listing.get())) > 0;) {
        text.append(chunk, read);
    }
    EXPECT_EQ(pclose(listing.release()), 0) << "iconv -l";
    const char* const separators = " \t\n,";
    for (size_t position = 0;
         (position = text.find_first_not_of(separators, position)) != std::string::npos;) {
        const size_t end = std::min(text.find_first_of(separators, position), text.size());
        std::string name = text.substr(position, end - position);
        if (name.size() > 2 && name.compare(name.size() - 2, 2, "//") == 0) {
            name.resize(name.size() - 2);
        }
        names.push_back(std::move(name));
        position = end;
    }
    return names;
}

// An iconv descriptor of the test's own, closed when it goes.
class IconvDescriptor {
  public:
    IconvDescriptor(const std::string& to, const std::string& from)
        : descriptor(iconv_open(to.c_str(), from.c_str())) {}
    ~IconvDescriptor() {
        if (opened()) {
            iconv_close(descriptor);
        }
    }
    IconvDescriptor(const IconvDescriptor&) = delete;
    IconvDescriptor& operator=(const IconvDescriptor&) = delete;
    bool opened() const { return descriptor != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return descriptor; }

  private:
    iconv_t descriptor;
};

// What iconv makes of `input` when the output cannot run short: one
// descriptor, one call over the whole input, then the call that brings the
// state back to the initial one.
struct Converted {
    std::string bytes;
    int error = 0;  // errno of the refusal; 0 when converted
};

Converted ConvertWithRoomToSpare(const std::string& to, const std::string& from, std::string_view input) {
    const IconvDescriptor descriptor(to, from);
    if (!descriptor.opened()) {
        return {{}, errno};
    }
    // Sixteen bytes for each byte in: room for four characters from one byte
    // (TSCII), or sixteen bytes for each byte of a character. Should an
    // encoding ever need more, E2BIG shows up as a difference.
    std::string output(16 * input.size() + 64, '\0');
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char* out = output.data();
    size_t outLeft = output.size();
    if (iconv(descriptor.get(), &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) ||
        iconv(descriptor.get(), nullptr, nullptr, &out, &outLeft) == static_cast<size_t>(-1)) {
        return {{}, errno};
    }
    output.resize(output.size() - outLeft);
    return {std::move(output), 0};
}

// What MBtoWC or WCtoMB gives: the bytes of its result, or its failure text.
struct Outcome {
    std::string bytes;
    std::string failure;
};

template <typename Convert>
Outcome OutcomeOf(Convert&& convert) {
    try {
        const auto text = convert();
        return {std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(text[0])), {}};
    } catch (const std::runtime_error& error) {
        return {{}, error.what()};
    }
}

// "" when `outcome` is what iconv gives with room to spare, else how it differs.
std::string Difference(const Outcome& outcome, const Converted& reference) {
    if (reference.error != 0) {
        const std::string expected = "iconv failed: " + Error::GetErrorMessage(reference.error);
        if (QuorvTest::IsFailureText(outcome.failure, "RunIConv", expected)) {
            return {};
        }
        return (outcome.failure.empty() ? "converts" : "fails with \"" + outcome.failure + "\"") +
               " where iconv fails with \"" + expected + "\"";
    }
    if (!outcome.failure.empty()) {
        return "fails with \"" + outcome.failure + "\"";
    }
    if (outcome.bytes == reference.bytes) {
        return {};
    }
    const auto firstDifference = std::mismatch(outcome.bytes.begin(), outcome.bytes.end(),
                                               reference.bytes.begin(), reference.bytes.end())
                                     .first;
    const size_t common = static_cast<size_t>(firstDifference - outcome.bytes.begin());
    return "gives " + std::to_string(outcome.bytes.size()) + " bytes where iconv gives " +
           std::to_string(reference.bytes.size()) + ", the first " + std::to_string(common) + " alike";
}

// Texts of many scripts, each beginning with what takes an encoding the most
// room: a designation, a shift, one byte for several characters. The first
// buffer is sized from the length of the text, so where it runs out moves with
// that length: each beginning of a text is converted on its own, and the whole
// text kLongRepeats times over, long enough to run out in its middle.
const struct {
    const char* script;
    std::wstring text;
} kScriptTexts[] = {
    {"ASCII", L"plain text, 0123456789 ~!@#$%^&*()"},
    {"Latin", L"Łódź, Ærøskøbing, Zoë's café, naïve façade, Straße, Dvořák"},
    {"Greek", L"Ωμέγα: Καλημέρα κόσμε, ΑΒΓΔ αβγδ"},
    {"Cyrillic", L"Ёж: Съешь же ещё этих мягких булок; Її Ґґ"},
    {"Hebrew", L"שלום עולם: עברית"},
    {"Arabic", L"مرحبا بالعالم: العربية"},
    {"Devanagari", L"नमस्ते दुनिया: हिन्दी"},
    // ஸ்ரீ and க்ஷ are one byte each in TSCII.
    {"Tamil", L"ஸ்ரீஸ்ரீ க்ஷ கொ: வணக்கம் தமிழ்"},
    {"Thai", L"สวัสดีชาวโลก: ภาษาไทย"},
    // 暷 is in CNS 11643 plane 2, which ISO-2022-CN reaches with a single shift.
    {"Han", L"a暷 中文漢字：你好世界 日本語"},
    {"Kana", L"ｶﾀｶﾅ ひらがな カタカナ"},
    {"Hangul", L"한국어: 안녕하세요 세계"},
    {"Symbols", L"€ £ ¥ © ® ™ ° ± × ÷ → ∞ ≠ ≤ ♠ ♥ ✓ ※"},
    {"Emoji", L"😀 🎉 👍🏽 𝄞 𠀀"},
    {"Mixed", L"aéΩЖ中か한€ 😀 ש ع न ஸ்ரீ ก z"},
};
constexpr int kLongRepeats = 40;

// Converts `wide` with WCtoMB, and iconv's bytes for it back with MBtoWC, and
// adds to `differences` where either differs from iconv with room to spare.
// Returns whether iconv encodes `wide`.
bool CompareWithIconv(const std::string& name, const std::string& label, const std::wstring& wide,
                      std::vector<std::string>& differences) {
    const std::string_view wideBytes(reinterpret_cast<const char*>(wide.data()),
                                     wide.size() * sizeof(wchar_t));
    const Converted encoded = ConvertWithRoomToSpare(name, "WCHAR_T", wideBytes);
    const std::string encoding = Difference(
        OutcomeOf([&name, &wide] { return WCtoMB(name.c_str(), wide.data(), wide.size()); }), encoded);
    if (!encoding.empty()) {
        differences.push_back("WCtoMB " + name + ", " + label + ": " + encoding);
    }
    if (encoded.error != 0) {
        return false;
    }
    const std::string& bytes = encoded.bytes;
    const std::string decoding =
        Difference(OutcomeOf([&name, &bytes] { return MBtoWC(name.c_str(), bytes.data(), bytes.size()); }),
                   ConvertWithRoomToSpare("WCHAR_T", name, bytes));
    if (!decoding.empty()) {
        differences.push_back("MBtoWC " + name + ", " + label + ": " + decoding);
    }
    return true;
}

TEST(EncodedText, EveryListedEncodingConvertsAsIconvDoesWithRoomToSpare) {
    std::vector<std::wstring> longTexts;
    for (const auto& row : kScriptTexts) {
        std::wstring repeated;
        for (int i = 0; i < kLongRepeats; ++i) {
            repeated += row.text;
        }
        longTexts.push_back(std::move(repeated));
    }

    const std::vector<std::string> names = ListedEncodings();
    std::vector<std::string> skipped;
    std::vector<std::string> differences;
    for (const std::string& name : names) {
        if (!IconvDescriptor(name, "WCHAR_T").opened() || !IconvDescriptor("WCHAR_T", name).opened()) {
            skipped.push_back(name);
            continue;
        }
        for (size_t row = 0; row < std::size(kScriptTexts); ++row) {
            const std::string script = kScriptTexts[row].script;
            const std::wstring& text = kScriptTexts[row].text;
            // A beginning that iconv refuses holds a character the encoding
            // lacks, and so does every longer one.
            for (size_t length = 1; length <= text.size(); ++length) {
                const std::string label = script + " (first " + std::to_string(length) + ")";
                if (!CompareWithIconv(name, label, text.substr(0, length), differences)) {
                    break;
                }
            }
            CompareWithIconv(name, script + " x" + std::to_string(kLongRepeats), longTexts[row], differences);
        }
    }

    const size_t covered = names.size() - skipped.size();
    RecordProperty("encodings", static_cast<int>(covered));
    RecordProperty("skipped", testing::PrintToString(skipped));
    EXPECT_GT(covered, 0u) << "iconv -l listed " << names.size() << " names";
    constexpr size_t kShown = 40;
    std::string shown;
    for (size_t i = 0; i < std::min(differences.size(), kShown); ++i) {
        shown += "\n  " + differences[i];
    }
    EXPECT_TRUE(differences.empty()) << differences.size() << " conversions in " << covered
                                     << " encodings differ from iconv's" << shown;
}

TEST(EncodedText, InputTheEncodingCannotTakeStillFails) {
    const struct {
        const char* name;
        std::function<void()> convert;
        int errorNumber;
    } cases[] = {
        {"character outside ISO-2022-JP", [] { WCtoMB("ISO-2022-JP", L"\u65e5\u00e9", 2); }, EILSEQ},
        {"character outside TSCII", [] { WCtoMB("TSCII", L"\u00e9", 1); }, EILSEQ},
        {"UTF-16 cut inside a unit", [] { MBtoWC("UTF-16", "\xff\xfe\x3d", 3); }, EINVAL},
        {"UTF-16 cut inside a surrogate pair", [] { MBtoWC("UTF-16", "\xff\xfe\x3d\xd8", 4); }, EINVAL},
        {"UTF-7 with a byte beyond ASCII", [] { MBtoWC("UTF-7", "+AOk\x80", 5); }, EILSEQ},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THAT(ThrownText(c.convert),
                    FailureTextIs("RunIConv", "iconv failed: " + Error::GetErrorMessage(c.errorNumber)));
    }
}

TEST(Conversions, PlainCopiesKeepTheirBytes) {
    const std::string raw("\xff\x00z", 3);
    EXPECT_EQ(ToUtf8(raw), raw);
    EXPECT_EQ(ToUtf8WithLen(raw.data(), 3), raw);
    EXPECT_EQ(ToUtf8WithLen(raw.data(), 1), "\xff");
    EXPECT_EQ(ToUtf8WithLen(static_cast<const char*>(nullptr), 0), "");
}

TEST(Conversions, NothingIsExpandedInEnvironmentVariables) {
    for (const std::wstring text : {L"", L"%PATH%", L"$HOME and ${HOME}", L"100% of $"}) {
        EXPECT_EQ(ExpandEnvironmentVariables(text), text);
    }
    EXPECT_EQ(Utf8ToUtf16ExpandedVariables("%TEMP%\\$x"), L"%TEMP%\\$x");
}

}  // namespace
