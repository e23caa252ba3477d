/*
 * Checks the byte, hex, Base64, address and random helpers with table-driven GoogleTest cases.
 * Each table pairs an input with either its expected output or the exact failure text, which
 * ThrownText captures and FailureTextIs matches against the throwing function's name and message.
 * Hex readers are run through both the narrow and the wide overload via W. Round trips use
 * SomeBytes so that the data is the same on every run. Random is checked for its range, for its
 * rejection of a reversed range and for concurrent draws.
 */
#include "core/Misc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/FailureText.h"

namespace {

using namespace Misc::StringUtils;
using namespace Misc::General;
using QuorvTest::FailureTextIs;
using QuorvTest::ThrownText;
using testing::ElementsAre;
using testing::IsEmpty;

using Bytes = std::vector<uint8_t>;

// Each char is widened by value, which gives the same wide character only for ASCII input.
std::wstring W(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Deterministic pseudo-random bytes for round trips.
Bytes SomeBytes(size_t count, unsigned int seed) {
    // A seeded engine fixes the sequence for each seed, so a failing round trip reproduces; each
    // draw keeps only its low 8 bits.
    std::mt19937 engine(seed);
    Bytes bytes(count);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(engine());
    }
    return bytes;
}

// ---- Hexadecimal ---------------------------------------------------------------------

TEST(HexCharToByte, EveryByteIsADigitValueOrAFailure) {
    // Covers all 256 byte values: the 22 digit characters must map to their value through both
    // overloads, and every other value must throw from the narrow one.
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        std::optional<int> expected;
        if (c >= '0' && c <= '9') {
            expected = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            expected = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            expected = c - 'A' + 10;
        }
        SCOPED_TRACE(i);
        if (expected) {
            EXPECT_EQ(HexCharToByte(c), *expected);
            EXPECT_EQ(HexCharToByte(static_cast<wchar_t>(c)), *expected);
        } else {
            // what() is a C string: for NUL the message ends at the '='.
            const std::string shown = c == '\0' ? std::string() : std::string(1, c);
            EXPECT_THAT(ThrownText([&] { HexCharToByte(c); }),
                        FailureTextIs("HexCharToByte", "Invalid hex character, hex_char=" + shown));
        }
    }
}

// Each wide character here must throw even where its low byte alone would be a digit; the message
// shows its UTF-8 or, where there is none, its U+ code point.
TEST(HexCharToByte, WideCharactersBeyondAsciiAreNeverDigits) {
    const struct {
        wchar_t c;
        std::string shown;
    } cases[] = {
        {L'g', "g"},
        {static_cast<wchar_t>(0x130), "\xc4\xb0"},            // low byte '0'
        {static_cast<wchar_t>(0x141), "\xc5\x81"},            // low byte 'A'
        {static_cast<wchar_t>(0xE9), "\xc3\xa9"},             // Latin-1 e acute
        {static_cast<wchar_t>(0x1F630), "\xf0\x9f\x98\xb0"},  // low byte '0'
        {static_cast<wchar_t>(0x110030), "U+110030"},         // no UTF-8 form at all
        {static_cast<wchar_t>(-208), "U+FFFFFF30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_THAT(ThrownText([&] { HexCharToByte(c.c); }),
                    FailureTextIs("HexCharToByte", "Invalid hex character, hex_char=" + c.shown));
    }
}

// Each case runs narrow and widened; an odd length gains its leading '0' before pairing, so "abc"
// reversed gives {0xBC, 0x0A}.
TEST(HexStringToBytes, PairsFromEitherEndWithTheFillInFront) {
    const struct {
        std::string text;
        bool reverse;
        Bytes bytes;
    } cases[] = {
        {"0a1B", false, {0x0A, 0x1B}},
        {"0a1B", true, {0x1B, 0x0A}},
        {"abc", false, {0x0A, 0xBC}},
        {"abc", true, {0xBC, 0x0A}},
        {"f", true, {0x0F}},
        {"f", false, {0x0F}},
        {"", false, {}},
        {"", true, {}},
        {"00ff7F80", false, {0x00, 0xFF, 0x7F, 0x80}},
        {"00ff7F80", true, {0x80, 0x7F, 0xFF, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.reverse ? " reversed" : ""));
        EXPECT_EQ(HexStringToBytes(c.text, c.reverse), c.bytes);
        EXPECT_EQ(HexStringToBytes(W(c.text), c.reverse), c.bytes);
    }
}

// These cases pin which character is reported: pairs are read in output order, high digit first,
// so "xyzw" reversed reports 'z' from the last pair.
TEST(HexStringToBytes, TheFirstBadCharacterInReadingOrderFails) {
    const struct {
        std::string text;
        bool reverse;
        char bad;
    } cases[] = {
        {"g0", false, 'g'},    {"0g", false, 'g'},   {"xyzw", false, 'x'},
        {"xyzw", true, 'z'},   {"0x10", false, 'x'}, {"0a 1b", false, ' '},
        {"0a-", true, '-'},    {"0a-", false, '-'},  // "00a-": the pairs "00" and "a-"
        {"00:1A", false, ':'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + (c.reverse ? " reversed" : ""));
        const std::string message = "Invalid hex character, hex_char=" + std::string(1, c.bad);
        EXPECT_THAT(ThrownText([&] { HexStringToBytes(c.text, c.reverse); }),
                    FailureTextIs("HexCharToByte", message));
        EXPECT_THAT(ThrownText([&] { HexStringToBytes(W(c.text), c.reverse); }),
                    FailureTextIs("HexCharToByte", message));
    }
    // A non-ASCII second character fails even though narrowing it would give a digit; the message
    // carries its UTF-8.
    EXPECT_THAT(ThrownText([] { HexStringToBytes(std::wstring(L"0\u0130"), false); }),
                FailureTextIs("HexCharToByte", "Invalid hex character, hex_char=\xc4\xb0"));
}

TEST(HexStringFromBytes, TwoLowerCaseDigitsPerByteAndBothWritersAgree) {
    EXPECT_EQ(HexStringFromBytes({0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(VectorToHexString({0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(HexStringFromBytes({}), "");
    EXPECT_EQ(VectorToHexString({}), "");

    Bytes all(256);
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
    }
    const std::string text = HexStringFromBytes(all);
    EXPECT_EQ(text.size(), 512u);
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(504), "fcfdfeff");
    EXPECT_EQ(VectorToHexString(all), text);
    // Reading the 512 digits back must return all 256 bytes.
    EXPECT_EQ(HexStringToBytes(text, false), all);

    for (unsigned int seed = 0; seed < 20; ++seed) {
        // Lengths run 0, 7, 14 up to 133 bytes, so empty input is covered; reading the hex with
        // reverse must give the bytes back in reverse order.
        const Bytes bytes = SomeBytes(seed * 7, seed);
        ASSERT_EQ(HexStringToBytes(HexStringFromBytes(bytes), false), bytes);
        Bytes reversed(bytes.rbegin(), bytes.rend());
        ASSERT_EQ(HexStringToBytes(W(VectorToHexString(bytes)), true), reversed);
    }
}

// ---- MAC addresses ---------------------------------------------------------------------

TEST(MacAddress, BytesToTextAndBack) {
    // Seven bytes are given so that the seventh can be seen to be ignored; 0xFE stored as char
    // checks that high bytes print unsigned.
    const char mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, static_cast<char>(0xFE), 0x77};
    EXPECT_EQ(MACBytesToString(mac), "00:1A:2B:3C:4D:FE");
    const char high[] = {static_cast<char>(0x80), static_cast<char>(0xFF), 0, 0, 0, 1};
    EXPECT_EQ(MACBytesToString(high), "80:FF:00:00:00:01");
    EXPECT_THAT(ThrownText([] { MACBytesToString(nullptr); }),
                FailureTextIs("MACBytesToString", "MACBytesToString: mac cannot be null"));

    // Colons are dropped wherever they stand and the byte count is not tested, so short, empty and
    // eight-group texts all decode.
    const struct {
        std::wstring text;
        Bytes bytes;
    } cases[] = {
        {L"00:1a:2B:3c:4D:fe", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE}},
        {L"001A2B3C4DFE", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFE}},
        {L"0:1:2", {0x00, 0x12}},  // "012" gets its leading '0': no per-group fill
        {L"::::", {}},
        {L"a:b:c:d:e:f:0:1", {0xAB, 0xCD, 0xEF, 0x01}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(MacStringToBytes(c.text), c.bytes);
    }
    // '-' is not a removed separator, so it reaches the digit check and fails.
    EXPECT_THAT(ThrownText([] { MacStringToBytes(L"00-1A"); }),
                FailureTextIs("HexCharToByte", "Invalid hex character, hex_char=-"));
}

// ---- IP address texts ------------------------------------------------------------------

TEST(IPv4StringToBytes, ReadsFourNumbersAsTheScannerDoes) {
    // Blanks before a number and a sign are accepted, trailing text is ignored and each number
    // keeps its low 8 bits; 4294967306 is 2^32 + 10, so it gives 10. Digits missing where a number
    // is due fail, and in the NUL case c_str ends the text after "1.2".
    const struct {
        std::wstring text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {L"10.0.0.1", Bytes{10, 0, 0, 1}},
        {L"10.0.0.1 and more", Bytes{10, 0, 0, 1}},
        {L"10.0.0.1.5", Bytes{10, 0, 0, 1}},
        {L" 10. 0.\t0.  1", Bytes{10, 0, 0, 1}},
        {L"256.1.1.1", Bytes{0, 1, 1, 1}},
        {L"-1.+2.300.0", Bytes{255, 2, 44, 0}},
        {L"010.08.1.1", Bytes{10, 8, 1, 1}},
        // Beyond the range of the scanner's number: saturated, then the low 8 bits.
        {L"99999999999999999999.1.1.1", Bytes{255, 1, 1, 1}},
        {L"-99999999999999999999.1.1.1", Bytes{0, 1, 1, 1}},
        {L"4294967306.1.1.1", Bytes{10, 1, 1, 1}},
        {L"10.0.0", std::nullopt},
        {L"10 .0.0.1", std::nullopt},
        {L"10.0.0.", std::nullopt},
        {L"10..0.1", std::nullopt},
        {L"", std::nullopt},
        {L"a.b.c.d", std::nullopt},
        {L"1.2.3.-", std::nullopt},
        {L"1.2.3.+x", std::nullopt},
        {L"0x1.2.3.4", std::nullopt},
        {std::wstring(L"1.2\0.3.4", 8), std::nullopt},
        {std::wstring(100000, L'9'), std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace is cut to 40 characters so that the 100000-digit case stays readable.
        SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
        if (c.bytes) {
            EXPECT_EQ(IPv4StringToBytes(c.text), *c.bytes);
        } else {
            EXPECT_THAT(ThrownText([&] { IPv4StringToBytes(c.text); }),
                        FailureTextIs("IPv4StringToBytes", "Invlaid IPv4 format"));
        }
    }
}

// Covers compressed zeros and an embedded IPv4 tail; the failures include a bare IPv4 address, a
// trailing blank, a non-ASCII character and a doubled "::".
TEST(IPv6StringToBytes, ParsesWithInetPton) {
    EXPECT_EQ(IPv6StringToBytes(L"::1"), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(IPv6StringToBytes(L"fe80::a:b"),
              Bytes({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0x0B}));
    EXPECT_EQ(IPv6StringToBytes(L"::ffff:1.2.3.4"),
              Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}));

    const struct {
        std::wstring text;
        std::string shown;
    } failures[] = {
        {L"1.2.3.4", "1.2.3.4"}, {L"", ""}, {L"fe80::1 ", "fe80::1 "}, {L"fe80::\u00e9", "fe80::\xc3\xa9"},
        {L"1::2::3", "1::2::3"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.shown);
        EXPECT_THAT(ThrownText([&] { IPv6StringToBytes(c.text); }),
                    FailureTextIs("IPv6StringToBytes", "Invalid IPv6 address: " + c.shown));
    }
}

// Checks only that the forwarders pass results and failure texts through unchanged; upper-case
// input comes back in lower case from the formatter.
TEST(IPBytesToString, ForwardsResultsAndFailures) {
    EXPECT_EQ(Misc::StringUtils::IPv4BytesToString({192, 168, 0, 1}), "192.168.0.1");
    EXPECT_EQ(Misc::StringUtils::IPv6BytesToString(IPv6StringToBytes(L"2001:DB8::1")), "2001:db8::1");
    EXPECT_THAT(ThrownText([] {
                    Misc::StringUtils::IPv4BytesToString({1, 2, 3});
                }),
                FailureTextIs("IPv4BytesToString", "IPv4BytesToString: expected 4 bytes, got 3"));
    EXPECT_THAT(ThrownText([] { Misc::StringUtils::IPv6BytesToString(Bytes(4, 0)); }),
                FailureTextIs("IPv6BytesToString", "IPv6BytesToString: expected 16 bytes, got 4"));
}

// ---- Base64 ----------------------------------------------------------------------------

TEST(Base64, IsBase64NeedsWholeGroupsAndAtMostTwoFillCharacters) {
    // Whole groups are required, at most two trailing '=' are allowed, and any character outside
    // the alphabet fails, including blanks, newlines, NUL and the URL-safe '-' and '_'.
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"Zm9v", true},
        {"Zm8=", true},
        {"Zg==", true},
        {"+/09azAZ", true},
        {"", false},
        {"Zm9", false},
        {"Z===", false},
        {"====", false},
        {"Zm=v", false},
        {"Zm!=", false},
        {"!!==", false},
        {"Zm9v\n", false},
        {"Zm9 ", false},
        {"Zm-_", false},
        {"Zm9vZg=", false},
        {std::string("Zm\0v", 4), false},
        {"\xff\xfe\xfd\xfc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(IsBase64(c.text), c.valid);
    }
}

TEST(Base64, EncodesRfc4648Vectors) {
    const struct {
        std::string data;
        std::string text;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xff\xff\xff", "////"},
        {"\xfb\xef\xbe", "++++"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Base64Encode(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size()), c.text);
        EXPECT_EQ(Base64Decode(c.text), c.data);
        // IsBase64 rejects empty text even though Base64Encode produces it for no data, so the
        // empty case is skipped.
        if (!c.text.empty()) {
            EXPECT_TRUE(IsBase64(c.text));
        }
    }
    // A null pointer with length 0 returns empty text before the null check is reached.
    EXPECT_EQ(Base64Encode(nullptr, 0), "");
    EXPECT_THAT(ThrownText([] { Base64Encode(nullptr, 3); }),
                FailureTextIs("Base64Encode", "Base64Encode: data cannot be null"));
}

// Decoding ends at the first blank, '=', newline, NUL or other byte outside the alphabet; "Zm9vY"
// loses its lone last character and gives "foo".
TEST(Base64, DecodingStopsAtTheFirstCharacterOutsideTheAlphabet) {
    const struct {
        std::string text;
        std::string data;
    } cases[] = {
        {"Zm8", "fo"},
        {"Zg", "f"},
        {"Z", ""},
        {"", ""},
        {"Zm9v Zm9v", "foo"},
        {"Zm9v=Zm9v", "foo"},
        {"Zm9vYg", "foob"},
        {"Zm9vY", "foo"},
        {"Zh==", "f"},  // the bits beyond the emitted byte are ignored
        {"====", ""},
        {"!Zm9v", ""},
        {"Zm9v\nZm9v", "foo"},
        {"\xff\xfe", ""},
        {std::string("Zm9v\0Zm9v", 9), "foo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(Base64Decode(c.text), c.data);
    }
}

TEST(Base64, EncodedBytesDecodeBackForEveryTailLength) {
    // Lengths 0 to 69 exercise every tail size many times; the text length must match (length + 2)
    // / 3 * 4, so 4 bytes give 8 characters.
    for (unsigned int length = 0; length < 70; ++length) {
        const Bytes bytes = SomeBytes(length, length + 100);
        const std::string text = Base64Encode(bytes.data(), bytes.size());
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
        ASSERT_EQ(text.empty() || IsBase64(text), true) << text;
        ASSERT_EQ(StringToVector(Base64Decode(text)), bytes) << text;
    }
    // One MiB of 'A', whose index is 0, must decode to 786432 zero bytes.
    const std::string large(1 << 20, 'A');
    EXPECT_EQ(Base64Decode(large), std::string((1 << 20) / 4 * 3, '\0'));
}

// ---- Byte vectors ----------------------------------------------------------------------

TEST(ByteVectors, StringsAndVectorsCarryEveryByte) {
    const std::string text("a\0b\xff", 4);
    EXPECT_THAT(StringToVector(text), ElementsAre('a', 0, 'b', 0xFF));
    EXPECT_EQ(VectorToString(StringToVector(text)), text);
    EXPECT_THAT(StringToVector(""), IsEmpty());
    EXPECT_EQ(VectorToString({}), "");
}

TEST(ByteVectors, WideStringsTakeFourBytesPerCharacterUnvalidated) {
    // The expected bytes take wchar_t as 4 bytes, least significant first: 41 00 00 00 is 'A' and
    // 00 F6 01 00 is 0x1F600.
    EXPECT_EQ(VectorToWideString({0x41, 0, 0, 0, 0x00, 0xF6, 0x01, 0}), std::wstring(L"A\U0001F600"));
    EXPECT_EQ(VectorToWideString({}), L"");
    // Neither -1 nor the surrogate 0xD800 is rejected, since the bytes are copied without checks.
    const std::wstring unchecked = VectorToWideString({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xD8, 0, 0});
    ASSERT_EQ(unchecked.size(), 2u);
    EXPECT_EQ(unchecked[0], static_cast<wchar_t>(-1));
    EXPECT_EQ(unchecked[1], static_cast<wchar_t>(0xD800));
    // Every size that is not a multiple of 4 must throw.
    for (const size_t size : {1, 2, 3, 5, 6, 7, 9}) {
        EXPECT_THAT(ThrownText([&] { VectorToWideString(Bytes(size, 0x41)); }),
                    FailureTextIs("VectorToWideString", "Wrong buffer size"));
    }
}

TEST(ByteVectors, IntegersFromBytes) {
    // BytesToShort reads big-endian while the 32- and 64-bit readers read little-endian; the extra
    // trailing byte in those cases must be ignored.
    EXPECT_EQ(BytesToShort({0x12, 0x34}), 0x1234);
    EXPECT_EQ(BytesToShort({0xFF, 0xFE}), -2);
    EXPECT_EQ(BytesToShort({0x80, 0x00}), INT16_MIN);
    EXPECT_EQ(BytesToInt32({0x78, 0x56, 0x34, 0x12, 0xFF}), 0x12345678);
    EXPECT_EQ(BytesToInt32({0xFF, 0xFF, 0xFF, 0xFF}), -1);
    EXPECT_EQ(BytesToInt32({0x00, 0x00, 0x00, 0x80}), INT32_MIN);
    EXPECT_EQ(BytesToInt64({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xEE}), 0x0102030405060708);
    EXPECT_EQ(BytesToInt64({0, 0, 0, 0, 0, 0, 0, 0x80}), INT64_MIN);
    EXPECT_EQ(BytesToInt64(Bytes(8, 0xFF)), -1);

    // BytesToShort needs exactly 2 bytes, so 3 and 4 also fail; the wider readers fail only below
    // their size.
    for (const size_t size : {0, 1, 3, 4}) {
        EXPECT_THAT(ThrownText([&] { BytesToShort(Bytes(size, 1)); }),
                    FailureTextIs("BytesToShort", "Wrong buffer size"));
    }
    for (const size_t size : {0, 1, 3}) {
        EXPECT_THAT(ThrownText([&] { BytesToInt32(Bytes(size, 1)); }),
                    FailureTextIs("BytesToInt32", "Wrong buffer size"));
    }
    for (const size_t size : {0, 4, 7}) {
        EXPECT_THAT(ThrownText([&] { BytesToInt64(Bytes(size, 1)); }),
                    FailureTextIs("BytesToInt64", "Wrong buffer size"));
    }
}

TEST(ByteSwap, SwapsOnEveryHost) {
    // The same results hold on any host because the swap is unconditional; the wide Ntohl inputs
    // check that only the low 32 bits survive.
    EXPECT_EQ(Ntohs(0x1234), 0x3412);
    EXPECT_EQ(Ntohs(0xFF00), 0x00FF);
    EXPECT_EQ(Ntohl(0x11223344UL), 0x44332211UL);
    EXPECT_EQ(Ntohl(0xABCDEF0011223344UL), 0x44332211UL);
    EXPECT_EQ(Ntohl(0xFFFFFFFFFFFFFFFFUL), 0xFFFFFFFFUL);
}

// ---- Random ----------------------------------------------------------------------------

TEST(Random, StaysInTheClosedRange) {
    // A one-value range must always give that value.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Random(5, 5), 5u);
    }
    std::set<unsigned int> seen;
    for (int i = 0; i < 1000; ++i) {
        const unsigned int value = Random(0, 1);
        ASSERT_LE(value, 1u);
        seen.insert(value);
    }
    // 1000 draws from {0, 1} must see both values; missing one has probability 2^-999.
    EXPECT_EQ(seen.size(), 2u);
    for (int i = 0; i < 1000; ++i) {
        const unsigned int value = Random(100, 110);
        ASSERT_GE(value, 100u);
        ASSERT_LE(value, 110u);
    }
    // A range at UINT_MAX checks that the closed upper bound is reachable.
    EXPECT_EQ(Random(UINT_MAX, UINT_MAX), UINT_MAX);
}

TEST(Random, AReversedRangeFails) {
    EXPECT_THAT(ThrownText([] { Random(2, 1); }),
                FailureTextIs("Random", "Invalid range: min 2 is greater than max 1"));
}

TEST(Random, ThreadsMayDrawAtOnce) {
    // Four threads draw 2000 values each from the shared engine; each writes only its own slot of
    // inRange, and join makes the flags visible before the check.
    constexpr size_t kThreads = 4;
    std::array<bool, kThreads> inRange{};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&inRange, t] {
            bool ok = true;
            for (int i = 0; i < 2000; ++i) {
                const unsigned int value = Random(10, 20);
                ok = ok && value >= 10 && value <= 20;
            }
            inRange[t] = ok;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_THAT(inRange, testing::Each(true));
}

}  // namespace
