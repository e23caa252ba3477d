/*
 * Tests IPAddress, a value holding an address family and its bytes, across every way of building
 * one: text, raw bytes with or without a family, in_addr and in6_addr, sockaddr structures, and
 * hexadecimal text in either byte order. It then covers the way back to text, the range tests such
 * as IsLoopback and IsPrivate, and equality and ordering. Most tests are tables of cases looped
 * under SCOPED_TRACE, so a failing row names its input. Each expected failure is given as the
 * reporting function's name plus the exact message text.
 */
#include "core/IPAddress.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/FailureText.h"

namespace {

using Framework::Network::AddressFamily;
using Framework::Network::ByteOrder;
using Framework::Network::IPAddress;
using QuorvTest::FailureTextIs;
using QuorvTest::ThrownText;
using testing::ElementsAre;
using testing::ElementsAreArray;

using Bytes = std::vector<uint8_t>;

// Builds a 16-byte IPv6 address: head fills from byte 0, the rest stay zero, and a nonzero last
// goes in byte 15, so V6({0xFE, 0x80}, 1) is the bytes of fe80::1.
Bytes V6(std::initializer_list<uint8_t> head, uint8_t last = 0) {
    Bytes bytes(16, 0);
    std::copy(head.begin(), head.end(), bytes.begin());
    // Skipping a zero last lets a full 16-byte head keep its own final byte, as in the
    // 2001:db8::8a2e:370:7334 row.
    if (last != 0) {
        bytes[15] = last;
    }
    return bytes;
}

// ---- Text ------------------------------------------------------------------------------

TEST(IPAddressText, ValidTextsGiveTheirFamilyBytesAndCanonicalText) {
    // Each row pairs an input text with the family, bytes and canonical ToString output it must
    // give; printed differs from text when the input uses uppercase or explicit zero groups, so
    // FE80:0:0::1 prints as fe80::1.
    const struct {
        std::string text;
        AddressFamily family;
        Bytes bytes;
        std::string printed;
    } cases[] = {
        {"192.168.1.20", AddressFamily::IPv4, {192, 168, 1, 20}, "192.168.1.20"},
        {"0.0.0.0", AddressFamily::IPv4, {0, 0, 0, 0}, "0.0.0.0"},
        {"255.255.255.255", AddressFamily::IPv4, {255, 255, 255, 255}, "255.255.255.255"},
        {"fe80::1", AddressFamily::IPv6, V6({0xFE, 0x80}, 1), "fe80::1"},
        {"FE80:0:0::1", AddressFamily::IPv6, V6({0xFE, 0x80}, 1), "fe80::1"},
        {"::", AddressFamily::IPv6, Bytes(16, 0), "::"},
        {"::1", AddressFamily::IPv6, V6({}, 1), "::1"},
        {"2001:db8::8a2e:370:7334", AddressFamily::IPv6,
         V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0x8a, 0x2e, 0x03, 0x70, 0x73, 0x34}),
         "2001:db8::8a2e:370:7334"},
        {"::ffff:10.0.0.1", AddressFamily::IPv6, V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}),
         "::ffff:10.0.0.1"},
        // inet_pton sees a C string: an embedded NUL ends the text.
        {std::string("10.1.2.3\0junk", 13), AddressFamily::IPv4, {10, 1, 2, 3}, "10.1.2.3"},
    };
    for (const auto& c : cases) {
        // PrintToString quotes and escapes the text, so the row with an embedded NUL shows
        // readably in a failure.
        SCOPED_TRACE(testing::PrintToString(c.text));
        const IPAddress address(c.text);
        EXPECT_EQ(address.Family(), c.family);
        EXPECT_EQ(address.Bytes(), c.bytes);
        EXPECT_EQ(address.ToString(), c.printed);
        EXPECT_TRUE(IPAddress::IsIPAddress(c.text));
        EXPECT_EQ(IPAddress::IsValidIPv4(c.text), c.family == AddressFamily::IPv4);
        EXPECT_EQ(IPAddress::IsValidIPv6(c.text), c.family == AddressFamily::IPv6);
    }
}

// Covers short and long dotted forms, surrounding spaces, a prefix suffix, a hex octet, a host
// name, a doubled ::, a scope suffix, an oversized group, a leading NUL, very long runs and
// non-ASCII bytes.
TEST(IPAddressText, InvalidTextsFailEveryParserAndTheConstructorNamesTheText) {
    const std::string cases[] = {
        "",
        "1.2.3",
        "256.1.1.1",
        "1.2.3.4.5",
        " 1.2.3.4",
        "1.2.3.4 ",
        "1.2.3.4/24",
        "0x7f.0.0.1",
        "localhost",
        ":::",
        "1::2::3",
        "fe80::1%eth0",
        "12345::",
        std::string("\0"
                    "1.2.3.4",
                    8),
        std::string(10000, '1'),
        std::string(10000, ':'),
        "\xff\xfe",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(IPAddress::IsValidIPv4(text));
        EXPECT_FALSE(IPAddress::IsValidIPv6(text));
        EXPECT_FALSE(IPAddress::IsIPAddress(text));
        // what() is a C string: a NUL in the text ends the message there.
        const std::string message = "Invalid IP address: '" + text + "'";
        // For the row that starts with a NUL, the expected message therefore stops right after the
        // opening quote, at "Invalid IP address: '".
        EXPECT_THAT(ThrownText([&] { IPAddress{text}; }),
                    FailureTextIs("IPAddress", message.substr(0, message.find('\0'))));
    }
}

// out starts as {9, 9} so any write by a failed parse would show; a text of the other family, such
// as ::1 given to TryParseIPv4, counts as a failure.
TEST(IPAddressText, TryParseReplacesTheOutputOnlyOnSuccess) {
    Bytes out = {9, 9};
    EXPECT_FALSE(IPAddress::TryParseIPv4("", out));
    EXPECT_FALSE(IPAddress::TryParseIPv4("::1", out));
    EXPECT_FALSE(IPAddress::TryParseIPv6("", out));
    EXPECT_FALSE(IPAddress::TryParseIPv6("10.0.0.1", out));
    EXPECT_THAT(out, ElementsAre(9, 9));

    // On success out is replaced wholly rather than appended to: it becomes 4 bytes here, then 16
    // bytes for ::2.
    EXPECT_TRUE(IPAddress::TryParseIPv4("10.0.0.1", out));
    EXPECT_THAT(out, ElementsAre(10, 0, 0, 1));
    EXPECT_TRUE(IPAddress::TryParseIPv6("::2", out));
    EXPECT_EQ(out, V6({}, 2));
}

// ---- Bytes -----------------------------------------------------------------------------

TEST(IPAddressBytes, TheSizeChoosesTheFamilyAndOtherSizesFail) {
    // Without a family, 4 bytes mean IPv4 and 16 mean IPv6, and the bytes are stored as given.
    EXPECT_EQ(IPAddress(Bytes{1, 2, 3, 4}).Family(), AddressFamily::IPv4);
    EXPECT_EQ(IPAddress(Bytes(16, 7)).Family(), AddressFamily::IPv6);
    EXPECT_EQ(IPAddress(Bytes(16, 7)).Bytes(), Bytes(16, 7));
    // Every other size, including 0 and the sizes either side of 4 and 16, throws with the size
    // printed in the message.
    for (const size_t size : {0, 1, 3, 5, 8, 15, 17, 1000}) {
        SCOPED_TRACE(size);
        EXPECT_THAT(
            ThrownText([&] { IPAddress{Bytes(size, 1)}; }),
            FailureTextIs("IPAddress",
                          "Invalid IP address byte array: expected 4 (IPv4) or 16 (IPv6) bytes, got " +
                              std::to_string(size)));
    }
}

TEST(IPAddressBytes, AGivenFamilyNeedsItsOwnSize) {
    // With an explicit family the size must match it; Unknown is refused whatever the size, even
    // for 0 bytes, and a value outside the enum is reported by its number.
    const struct {
        size_t size;
        AddressFamily family;
        std::optional<std::string> failure;
    } cases[] = {
        {4, AddressFamily::IPv4, std::nullopt},
        {16, AddressFamily::IPv6, std::nullopt},
        {16, AddressFamily::IPv4, "Invalid IPv4 address: expected 4 bytes, got 16"},
        {0, AddressFamily::IPv4, "Invalid IPv4 address: expected 4 bytes, got 0"},
        {4, AddressFamily::IPv6, "Invalid IPv6 address: expected 16 bytes, got 4"},
        {17, AddressFamily::IPv6, "Invalid IPv6 address: expected 16 bytes, got 17"},
        {4, AddressFamily::Unknown, "Cannot create IPAddress with Unknown address family"},
        {16, AddressFamily::Unknown, "Cannot create IPAddress with Unknown address family"},
        {0, AddressFamily::Unknown, "Cannot create IPAddress with Unknown address family"},
        {4, static_cast<AddressFamily>(7), "Cannot create IPAddress with invalid address family 7"},
    };
    for (const auto& c : cases) {
        // The cast makes the trace show the family as a number, which matters for the out-of-enum
        // value 7.
        SCOPED_TRACE(testing::Message() << c.size << " bytes, family " << static_cast<int>(c.family));
        // The 0x42 filler means a successful build must hand back these exact bytes, not a default
        // address.
        const Bytes bytes(c.size, 0x42);
        if (c.failure) {
            EXPECT_THAT(ThrownText([&] { IPAddress(bytes, c.family); }),
                        FailureTextIs("IPAddress", *c.failure));
        } else {
            const IPAddress address(bytes, c.family);
            EXPECT_EQ(address.Family(), c.family);
            EXPECT_EQ(address.Bytes(), bytes);
        }
    }
}

TEST(IPAddressBytes, ByteFactoriesCheckTheSizeUnderTheirOwnName) {
    // The named factories check only their own size and report under their own name rather than
    // the constructor's; an empty list reaches FromIPv6Bytes as 0 bytes.
    EXPECT_EQ(IPAddress::FromIPv4Bytes({10, 0, 0, 1}).ToString(), "10.0.0.1");
    EXPECT_EQ(IPAddress::FromIPv6Bytes(V6({}, 1)).ToString(), "::1");
    EXPECT_THAT(ThrownText([] { IPAddress::FromIPv4Bytes(Bytes(16, 0)); }),
                FailureTextIs("FromIPv4Bytes", "Invalid IPv4 address: expected 4 bytes, got 16"));
    EXPECT_THAT(ThrownText([] { IPAddress::FromIPv6Bytes(Bytes(4, 0)); }),
                FailureTextIs("FromIPv6Bytes", "Invalid IPv6 address: expected 16 bytes, got 4"));
    EXPECT_THAT(ThrownText([] { IPAddress::FromIPv6Bytes({}); }),
                FailureTextIs("FromIPv6Bytes", "Invalid IPv6 address: expected 16 bytes, got 0"));
}

TEST(IPAddressBytes, IntegersAreTakenInNetworkOrderAsSAddrHoldsThem) {
    in_addr addr{};
    ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &addr), 1);
    EXPECT_THAT(IPAddress::IPv4ToBytes(addr.s_addr), ElementsAre(127, 0, 0, 1));
    EXPECT_EQ(IPAddress::FromIPv4(addr.s_addr).ToString(), "127.0.0.1");
    EXPECT_EQ(IPAddress(addr).ToString(), "127.0.0.1");
    // A host-order constant has to go through htonl first: 0xC0A80001 becomes 192.168.0.1.
    EXPECT_EQ(IPAddress::FromIPv4(htonl(0xC0A80001)).ToString(), "192.168.0.1");

    in6_addr addr6{};
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::5", &addr6), 1);
    // The in6_addr constructor, both FromIPv6 pointer overloads and IPv6ToBytes read the same 16
    // bytes, so all of them agree.
    EXPECT_EQ(IPAddress(addr6).ToString(), "2001:db8::5");
    EXPECT_EQ(IPAddress::FromIPv6(addr6.s6_addr).ToString(), "2001:db8::5");
    EXPECT_EQ(IPAddress::FromIPv6(static_cast<const void*>(&addr6)).ToString(), "2001:db8::5");
    EXPECT_EQ(IPAddress::IPv6ToBytes(&addr6), IPAddress(addr6).Bytes());
}

// Each pointer entry point rejects null before reading and names itself in the message; the two
// FromIPv6 overloads share one text.
TEST(IPAddressBytes, NullPointersFailWithTheirOwnTexts) {
    // The cast picks one of the two FromIPv6 pointer overloads, since a bare nullptr converts
    // equally well to both.
    EXPECT_THAT(ThrownText([] { IPAddress::FromIPv6(static_cast<const unsigned char*>(nullptr)); }),
                FailureTextIs("FromIPv6", "FromIPv6: addr cannot be null"));
    EXPECT_THAT(ThrownText([] { IPAddress::FromIPv6(static_cast<const void*>(nullptr)); }),
                FailureTextIs("FromIPv6", "FromIPv6: addr cannot be null"));
    EXPECT_THAT(ThrownText([] { IPAddress::IPv6ToBytes(nullptr); }),
                FailureTextIs("IPv6ToBytes", "IPv6ToBytes: addr cannot be null"));
    EXPECT_THAT(ThrownText([] { IPAddress::FromSockAddr(static_cast<const sockaddr*>(nullptr)); }),
                FailureTextIs("FromSockAddr", "FromSockAddr: addr cannot be null"));
}

// ---- Socket addresses -----------------------------------------------------------------

TEST(IPAddressSockAddr, OnlyTheAddressPartIsRead) {
    // Port, flow info and scope id are set to nonzero values to show they play no part in the
    // result; fe80::abcd prints without any scope even though sin6_scope_id is 3.
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(8080);
    ASSERT_EQ(inet_pton(AF_INET, "10.20.30.40", &in4.sin_addr), 1);

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(443);
    in6.sin6_flowinfo = 0x12345;
    in6.sin6_scope_id = 3;
    ASSERT_EQ(inet_pton(AF_INET6, "fe80::abcd", &in6.sin6_addr), 1);

    EXPECT_EQ(IPAddress::FromSockAddr(in4).ToString(), "10.20.30.40");
    EXPECT_EQ(IPAddress::FromSockAddr(in6).ToString(), "fe80::abcd");
    // The same structures passed as a generic sockaddr, by reference or by pointer, are dispatched
    // on their family field and give equal addresses.
    EXPECT_EQ(IPAddress::FromSockAddr(reinterpret_cast<const sockaddr&>(in4)), IPAddress("10.20.30.40"));
    EXPECT_EQ(IPAddress::FromSockAddr(reinterpret_cast<const sockaddr&>(in6)), IPAddress("fe80::abcd"));
    EXPECT_EQ(IPAddress::FromSockAddr(reinterpret_cast<const sockaddr*>(&in6)), IPAddress("fe80::abcd"));
}

TEST(IPAddressSockAddr, OtherFamiliesFailWithTheirNumber) {
    // Any family other than AF_INET and AF_INET6 is refused, including AF_UNSPEC and 0xFFFF, and
    // the message prints the family as a decimal number.
    const sa_family_t families[] = {AF_UNIX, AF_UNSPEC, AF_PACKET, 0xFFFF};
    for (const sa_family_t family : families) {
        // sockaddr_storage is large and aligned enough for any family, so reading it through a
        // sockaddr reference stays within its memory.
        sockaddr_storage storage{};
        storage.ss_family = family;
        const auto& sa = reinterpret_cast<const sockaddr&>(storage);
        EXPECT_THAT(ThrownText([&] { IPAddress::FromSockAddr(sa); }),
                    FailureTextIs("FromSockAddr", "Unsupported address family: " + std::to_string(family)));
        EXPECT_THAT(ThrownText([&] { IPAddress::FromSockAddr(&sa); }),
                    FailureTextIs("FromSockAddr", "Unsupported address family: " + std::to_string(family)));
    }
}

// ---- Hexadecimal text -----------------------------------------------------------------

TEST(IPAddressHex, IPv4HexTextInBothByteOrders) {
    const struct {
        std::string hex;
        ByteOrder order;
        std::string address;
    } cases[] = {
        {"0100007F", ByteOrder::LittleEndian, "127.0.0.1"},
        {"0100007F", ByteOrder::BigEndian, "1.0.0.127"},
        {"7F000001", ByteOrder::BigEndian, "127.0.0.1"},
        // The '0' that fills an odd length stands at the front of the text.
        {"100007F", ByteOrder::LittleEndian, "127.0.0.1"},
        {"100007F", ByteOrder::BigEndian, "1.0.0.127"},
        {"0a0B0c0D", ByteOrder::BigEndian, "10.11.12.13"},
        {"0A0b0C0d", ByteOrder::BigEndian, "10.11.12.13"},
        {"ffffffff", ByteOrder::LittleEndian, "255.255.255.255"},
        // Any order but LittleEndian reads the text in order.
        {"7F000001", static_cast<ByteOrder>(9), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex + " order " + std::to_string(static_cast<int>(c.order)));
        const IPAddress address = IPAddress::FromIPv4Hex(c.hex, c.order);
        EXPECT_EQ(address.Family(), AddressFamily::IPv4);
        EXPECT_EQ(address.ToString(), c.address);
        // IPv4HexToBytes must give exactly the bytes FromIPv4Hex stores, so the factory adds
        // nothing beyond the conversion.
        EXPECT_EQ(IPAddress::IPv4HexToBytes(c.hex, c.order), address.Bytes());
    }
}

// For IPv6, LittleEndian reverses the whole 16-byte array rather than each group, as the expected
// bytes show.
TEST(IPAddressHex, IPv6LittleEndianReversesAllSixteenBytes) {
    const std::string hex = "20010db8000000000000000000000001";
    EXPECT_EQ(IPAddress::FromIPv6Hex(hex, ByteOrder::BigEndian).ToString(), "2001:db8::1");
    const Bytes reversed = IPAddress::IPv6HexToBytes(hex, ByteOrder::LittleEndian);
    EXPECT_THAT(reversed, ElementsAre(0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xb8, 0x0d, 0x01, 0x20));
    EXPECT_EQ(IPAddress::FromIPv6Hex(hex, ByteOrder::LittleEndian).Bytes(), reversed);
    // Thirty-one F characters are padded with a leading 0, so the first group prints as fff.
    EXPECT_EQ(IPAddress::FromIPv6Hex(std::string(31, 'F'), ByteOrder::BigEndian).ToString(),
              "fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
}

// Odd text is padded before its length is checked, so 9 characters are reported as 10.
// LittleEndian converts the byte pairs from the end: in x100007y it meets the pair 7y first, while
// BigEndian meets x first.
TEST(IPAddressHex, BadHexTextFailsWithLengthOrCharacter) {
    const struct {
        std::string hex;
        ByteOrder order;
        bool v6;
        std::string function;
        std::string message;
    } cases[] = {
        {"7F", ByteOrder::LittleEndian, false, "HexToBytes",
         "Invalid hex string length: expected 8 characters, got 2"},
        {"", ByteOrder::BigEndian, false, "HexToBytes",
         "Invalid hex string length: expected 8 characters, got 0"},
        {"0100007F0", ByteOrder::BigEndian, false, "HexToBytes",
         "Invalid hex string length: expected 8 characters, got 10"},
        {"0100007F", ByteOrder::BigEndian, true, "HexToBytes",
         "Invalid hex string length: expected 32 characters, got 8"},
        {std::string(100000, '0'), ByteOrder::LittleEndian, true, "HexToBytes",
         "Invalid hex string length: expected 32 characters, got 100000"},
        {"0100007G", ByteOrder::LittleEndian, false, "HexCharToByte", "Invalid hex character: 'G'"},
        {"0100007G", ByteOrder::BigEndian, false, "HexCharToByte", "Invalid hex character: 'G'"},
        // The first bad character in reading order is reported.
        {"x100007y", ByteOrder::LittleEndian, false, "HexCharToByte", "Invalid hex character: 'y'"},
        {"x100007y", ByteOrder::BigEndian, false, "HexCharToByte", "Invalid hex character: 'x'"},
        {"0x7F0001", ByteOrder::BigEndian, false, "HexCharToByte", "Invalid hex character: 'x'"},
        {"7F 00 01", ByteOrder::BigEndian, false, "HexCharToByte", "Invalid hex character: ' '"},
        {"7F:0:0:1", ByteOrder::BigEndian, false, "HexCharToByte", "Invalid hex character: ':'"},
    };
    // The factory and the bare conversion must fail with the same function name and text, so the
    // failure comes from the helpers named in the row.
    for (const auto& c : cases) {
        // The substring keeps the trace short for the 100000-character row.
        SCOPED_TRACE(c.hex.substr(0, 40));
        if (c.v6) {
            EXPECT_THAT(ThrownText([&] { IPAddress::FromIPv6Hex(c.hex, c.order); }),
                        FailureTextIs(c.function, c.message));
            EXPECT_THAT(ThrownText([&] { IPAddress::IPv6HexToBytes(c.hex, c.order); }),
                        FailureTextIs(c.function, c.message));
        } else {
            EXPECT_THAT(ThrownText([&] { IPAddress::FromIPv4Hex(c.hex, c.order); }),
                        FailureTextIs(c.function, c.message));
            EXPECT_THAT(ThrownText([&] { IPAddress::IPv4HexToBytes(c.hex, c.order); }),
                        FailureTextIs(c.function, c.message));
        }
    }
}

// ---- Text output -----------------------------------------------------------------------

TEST(IPAddressOutput, ByteTextsNeedTheirExactSize) {
    // Each byte-to-text helper demands exactly its own size; IPv6 output is lowercase and
    // compresses zero runs to ::.
    EXPECT_EQ(IPAddress::IPv4BytesToString({0, 10, 100, 255}), "0.10.100.255");
    EXPECT_EQ(IPAddress::IPv6BytesToString(V6({0xFE, 0x80}, 1)), "fe80::1");
    EXPECT_EQ(IPAddress::IPv6BytesToString(Bytes(16, 0xFF)), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    // 16 bytes given to the IPv4 form fail rather than being cut down to 4.
    for (const size_t size : {0, 3, 5, 16}) {
        EXPECT_THAT(ThrownText([&] { IPAddress::IPv4BytesToString(Bytes(size, 1)); }),
                    FailureTextIs("IPv4BytesToString",
                                  "IPv4BytesToString: expected 4 bytes, got " + std::to_string(size)));
    }
    for (const size_t size : {0, 4, 15, 17}) {
        EXPECT_THAT(ThrownText([&] { IPAddress::IPv6BytesToString(Bytes(size, 1)); }),
                    FailureTextIs("IPv6BytesToString",
                                  "IPv6BytesToString: expected 16 bytes, got " + std::to_string(size)));
    }
}

// ---- Classification --------------------------------------------------------------------

TEST(IPAddressClassification, RangesOfEachTest) {
    const struct {
        std::string text;
        bool loopback, linkLocal, multicast, broadcast, cgnat, isPrivate, unspecified;
    } cases[] = {
        // clang-format off
        // text                 loop   link   multi  bcast  cgnat  priv   unspec
        {"127.0.0.1",           true,  false, false, false, false, false, false},
        {"127.255.255.254",     true,  false, false, false, false, false, false},
        {"126.255.255.255",     false, false, false, false, false, false, false},
        {"169.254.0.1",         false, true,  false, false, false, false, false},
        {"169.255.0.1",         false, false, false, false, false, false, false},
        {"169.253.255.255",     false, false, false, false, false, false, false},
        {"224.0.0.1",           false, false, true,  false, false, false, false},
        {"239.255.255.255",     false, false, true,  false, false, false, false},
        {"240.0.0.1",           false, false, false, false, false, false, false},
        {"223.255.255.255",     false, false, false, false, false, false, false},
        {"255.255.255.255",     false, false, false, true,  false, false, false},
        {"255.255.255.254",     false, false, false, false, false, false, false},
        {"100.64.0.0",          false, false, false, false, true,  true,  false},
        {"100.127.255.255",     false, false, false, false, true,  true,  false},
        {"100.128.0.1",         false, false, false, false, false, false, false},
        {"100.63.255.255",      false, false, false, false, false, false, false},
        {"10.255.255.255",      false, false, false, false, false, true,  false},
        {"11.0.0.1",            false, false, false, false, false, false, false},
        {"172.16.0.0",          false, false, false, false, false, true,  false},
        {"172.31.0.1",          false, false, false, false, false, true,  false},
        {"172.15.255.255",      false, false, false, false, false, false, false},
        {"172.32.0.1",          false, false, false, false, false, false, false},
        {"192.168.0.0",         false, false, false, false, false, true,  false},
        {"192.169.0.0",         false, false, false, false, false, false, false},
        {"198.18.0.0",          false, false, false, false, false, true,  false},
        {"198.19.0.1",          false, false, false, false, false, true,  false},
        {"198.20.0.1",          false, false, false, false, false, false, false},
        {"198.17.255.255",      false, false, false, false, false, false, false},
        {"0.0.0.0",             false, false, false, false, false, false, true},
        {"0.0.0.1",             false, false, false, false, false, false, false},
        {"::1",                 true,  false, false, false, false, false, false},
        {"::2",                 false, false, false, false, false, false, false},
        {"::",                  false, false, false, false, false, false, true},
        {"fe80::1",             false, true,  false, false, false, false, false},
        {"febf::1",             false, true,  false, false, false, false, false},
        {"fec0::1",             false, false, false, false, false, false, false},
        {"fe7f::1",             false, false, false, false, false, false, false},
        {"ff02::1",             false, false, true,  false, false, false, false},
        {"fe00::1",             false, false, false, false, false, false, false},
        {"fc00::",              false, false, false, false, false, true,  false},
        {"fd12::1",             false, false, false, false, false, true,  false},
        {"fb00::1",             false, false, false, false, false, false, false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false, true, false, false, false, false},
        // IPv4-mapped addresses are IPv6 to every test.
        {"::ffff:127.0.0.1",    false, false, false, false, false, false, false},
        {"::ffff:10.0.0.1",     false, false, false, false, false, false, false},
        {"::ffff:255.255.255.255", false, false, false, false, false, false, false},
        {"::ffff:0.0.0.0",      false, false, false, false, false, false, false},
        // clang-format on
    };
    // For link-local IPv6 only the top ten bits matter: febf is 1111111010111111 and matches fe80
    // in those bits, while fec0 and fe7f differ at the tenth bit. fc and fd count as private, fb
    // does not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const IPAddress address(c.text);
        EXPECT_EQ(address.IsLoopback(), c.loopback);
        EXPECT_EQ(address.IsLinkLocal(), c.linkLocal);
        EXPECT_EQ(address.IsMulticast(), c.multicast);
        EXPECT_EQ(address.IsBroadcast(), c.broadcast);
        EXPECT_EQ(address.IsCGNAT(), c.cgnat);
        EXPECT_EQ(address.IsPrivate(), c.isPrivate);
        EXPECT_EQ(address.IsUnspecified(), c.unspecified);
    }
}

// After the move the source holds no bytes but still formats as IPv4; every range test must return
// false on the empty vector instead of indexing it, and ToString reaches IPv4BytesToString, whose
// size check throws.
TEST(IPAddressClassification, AMovedFromAddressIsNothingAndNeverReadsPastItsBytes) {
    IPAddress loopback("127.0.0.1");
    IPAddress taken(std::move(loopback));
    EXPECT_TRUE(taken.IsLoopback());
    // A moved-from vector is empty; the tests must not trust the family alone.
    ASSERT_TRUE(loopback.Bytes().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(loopback.IsLoopback());
    EXPECT_FALSE(loopback.IsLinkLocal());
    EXPECT_FALSE(loopback.IsMulticast());
    EXPECT_FALSE(loopback.IsBroadcast());
    EXPECT_FALSE(loopback.IsCGNAT());
    EXPECT_FALSE(loopback.IsPrivate());
    EXPECT_FALSE(loopback.IsUnspecified());
    // Equality compares the bytes, so the empty source differs from the address that took its
    // bytes.
    EXPECT_NE(loopback, taken);
    EXPECT_THAT(ThrownText([&] { (void)loopback.ToString(); }),
                FailureTextIs("IPv4BytesToString", "IPv4BytesToString: expected 4 bytes, got 0"));
}

// ---- Equality and order ----------------------------------------------------------------

TEST(IPAddressOrder, FamilyFirstThenNumericOrder) {
    // Ascending.
    const std::vector<std::string> sorted = {
        "0.0.0.0",         "10.0.0.2",        "10.0.0.9", "10.0.0.10", "10.0.1.0",
        "192.168.0.1",     "255.255.255.255", "::",       "::1",       "::ffff:0.0.0.0",
        "::ffff:10.0.0.1", "fe80::1",         "ff02::1",
    };
    for (size_t i = 0; i < sorted.size(); ++i) {
        for (size_t j = 0; j < sorted.size(); ++j) {
            SCOPED_TRACE(sorted[i] + " vs " + sorted[j]);
            const IPAddress a(sorted[i]);
            const IPAddress b(sorted[j]);
            // Checking every ordered pair, including i equal to j, shows < is irreflexive and
            // consistent with == and !=.
            EXPECT_EQ(a < b, i < j);
            EXPECT_EQ(a == b, i == j);
            EXPECT_EQ(a != b, i != j);
        }
    }
}

TEST(IPAddressOrder, EqualityNeedsFamilyAndBytes) {
    // Equality ignores how an address was built but not its family.
    EXPECT_EQ(IPAddress("10.0.0.1"), IPAddress(Bytes{10, 0, 0, 1}));
    // Thirty-one zeros and a final 1 make the 32 hex characters of the ::1 bytes.
    EXPECT_EQ(IPAddress("::1"), IPAddress::FromIPv6Hex(std::string(31, '0') + "1", ByteOrder::BigEndian));
    EXPECT_NE(IPAddress("10.0.0.1"), IPAddress("::ffff:10.0.0.1"));
    EXPECT_NE(IPAddress("0.0.0.0"), IPAddress("::"));
    // Family ranks before the bytes, so the IPv6-mapped address is not less than the IPv4 one even
    // though its bytes start with zeros.
    EXPECT_FALSE(IPAddress("::ffff:10.0.0.1") < IPAddress("10.0.0.1"));
}

TEST(IPAddressOrder, CopiesAndAssignmentsAreIndependentValues) {
    IPAddress a("10.0.0.1");
    const IPAddress b = a;
    // Assigning an address of another family replaces both family and bytes, while the earlier
    // copy b keeps its own value.
    a = IPAddress("fe80::1");
    EXPECT_EQ(b.ToString(), "10.0.0.1");
    EXPECT_EQ(a.ToString(), "fe80::1");
    EXPECT_EQ(a.Family(), AddressFamily::IPv6);
}

}  // namespace
