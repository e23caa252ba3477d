/*
 * Tests IPPrefix, an IP address paired with a prefix length, through CIDR parsing, construction
 * limits, network and broadcast addresses, membership, subnet-mask conversion and equality. A
 * prefix stores its address as written, host bits included; NetworkAddress and Contains apply the
 * length only when asked. Two helpers build inputs bit by bit, numbering bits from the most
 * significant bit of byte 0, so loops can check every length and every bit position of an IPv4 and
 * an IPv6 address.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/IPAddress.h"
#include "testsupport/FailureText.h"

namespace {

using Framework::Network::AddressFamily;
using Framework::Network::IPAddress;
using Framework::Network::IPPrefix;
using QuorvTest::FailureTextIs;
using QuorvTest::ThrownText;

using Bytes = std::vector<uint8_t>;

// The address with bit position p (0 = most significant) inverted.
IPAddress FlipBit(const IPAddress& address, unsigned int position) {
    Bytes bytes = address.Bytes();
    // Byte position / 8 holds the bit and 0x80 >> (position % 8) selects it, so position 9 toggles
    // 0x40 in byte 1; position must be below eight times the byte count.
    bytes[position / 8] ^= static_cast<uint8_t>(0x80u >> (position % 8));
    // The family is passed on so the flipped bytes stay in the family of the original address.
    return IPAddress(bytes, address.Family());
}

// A contiguous mask of `size` bytes with `ones` leading 1-bits.
Bytes ContiguousMask(size_t size, unsigned int ones) {
    Bytes mask(size, 0);
    for (unsigned int position = 0; position < ones; ++position) {
        // Uses the same bit numbering as FlipBit: ones = 12 gives 0xFF, 0xF0 and then zero bytes.
        mask[position / 8] |= static_cast<uint8_t>(0x80u >> (position % 8));
    }
    return mask;
}

// ---- CIDR text -------------------------------------------------------------------------

TEST(IPPrefixCIDR, ValidTextsKeepTheAddressAsWritten) {
    const struct {
        std::string cidr;
        std::string address;
        unsigned int length;
    } cases[] = {
        {"192.168.1.77/24", "192.168.1.77", 24},
        {"0.0.0.0/0", "0.0.0.0", 0},
        {"10.0.0.1/32", "10.0.0.1", 32},
        {"2001:db8::1/64", "2001:db8::1", 64},
        {"::/128", "::", 128},
        // The length is read as std::stoul reads it.
        {"10.0.0.0/24abc", "10.0.0.0", 24},
        {"10.0.0.0/  24", "10.0.0.0", 24},
        {"10.0.0.0/\t\n24", "10.0.0.0", 24},
        {"10.0.0.0/+8", "10.0.0.0", 8},
        {"10.0.0.0/-0", "10.0.0.0", 0},
        {"10.0.0.0/00032", "10.0.0.0", 32},
        {"10.0.0.0/0x10", "10.0.0.0", 0},
        {"10.0.0.0/8/9", "10.0.0.0", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidr);
        const IPPrefix::ParsedCIDR parsed = IPPrefix::ParseCIDRNotation(c.cidr);
        EXPECT_EQ(parsed.address, IPAddress(c.address));
        EXPECT_EQ(parsed.prefixLength, c.length);
        const IPPrefix prefix(c.cidr);
        EXPECT_EQ(prefix.Address(), IPAddress(c.address));
        EXPECT_EQ(prefix.PrefixLength(), c.length);
        // ToString prints the length in plain decimal, so /00032 comes back as /32.
        EXPECT_EQ(prefix.ToString(), c.address + "/" + std::to_string(c.length));
    }
}

// Faults are reported in this order: empty text, missing '/', the address, the length text, then
// its range for the address family.
TEST(IPPrefixCIDR, BadTextsFailWithTheFirstFaultFound) {
    const struct {
        std::string cidr;
        std::string function;
        std::string message;
    } cases[] = {
        {"", "ParseCIDRNotation", "Invalid CIDR notation: empty string"},
        {"10.0.0.0", "ParseCIDRNotation", "Invalid CIDR notation: missing '/' in '10.0.0.0'"},
        {"10.0.0.0/", "ParseCIDRNotation", "Invalid prefix length in CIDR: ''"},
        {"10.0.0.0/abc", "ParseCIDRNotation", "Invalid prefix length in CIDR: 'abc'"},
        {"10.0.0.0/ ", "ParseCIDRNotation", "Invalid prefix length in CIDR: ' '"},
        {"10.0.0.0/-", "ParseCIDRNotation", "Invalid prefix length in CIDR: '-'"},
        {"10.0.0.0/99999999999999999999", "ParseCIDRNotation",
         "Invalid prefix length in CIDR: '99999999999999999999'"},
        {"10.0.0.0/-99999999999999999999", "ParseCIDRNotation",
         "Invalid prefix length in CIDR: '-99999999999999999999'"},
        {"10.0.0.0/33", "ParseCIDRNotation", "Invalid prefix length 33 for IPv4 address (max 32)"},
        {"::/129", "ParseCIDRNotation", "Invalid prefix length 129 for IPv6 address (max 128)"},
        // The full 64-bit value is tested: these must not wrap into range.
        {"10.0.0.0/-1", "ParseCIDRNotation",
         "Invalid prefix length 18446744073709551615 for IPv4 address (max 32)"},
        {"10.0.0.0/4294967297", "ParseCIDRNotation",
         "Invalid prefix length 4294967297 for IPv4 address (max 32)"},
        {"::/4294967424", "ParseCIDRNotation", "Invalid prefix length 4294967424 for IPv6 address (max 128)"},
        // The address is parsed before the length.
        {"foo/8", "IPAddress", "Invalid IP address: 'foo'"},
        {"foo/bar", "IPAddress", "Invalid IP address: 'foo'"},
        {"/8", "IPAddress", "Invalid IP address: ''"},
        {"10.0.0.0 /8", "IPAddress", "Invalid IP address: '10.0.0.0 '"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidr);
        // For -1, stoul negates to 18446744073709551615; 4294967297 is 2^32 + 1 and 4294967424 is
        // 2^32 + 128, which would fall within range if cut to 32 bits, so the range check has to
        // see the full value.
        EXPECT_THAT(ThrownText([&] { IPPrefix::ParseCIDRNotation(c.cidr); }),
                    FailureTextIs(c.function, c.message));
        // The constructor must fail exactly as the parser does, under the parser's or IPAddress's
        // name rather than its own.
        EXPECT_THAT(ThrownText([&] { IPPrefix{c.cidr}; }), FailureTextIs(c.function, c.message));
    }
}

// ---- Construction ----------------------------------------------------------------------

TEST(IPPrefixConstruction, TheLengthIsLimitedByTheFamily) {
    // The limit follows the address family, 32 for IPv4 and 128 for IPv6; an IPv4-mapped address
    // is IPv6, so /100 is allowed. UINT_MAX shows the message prints the length unreduced.
    const struct {
        std::string address;
        unsigned int length;
        std::optional<std::string> failure;
    } cases[] = {
        {"10.0.0.0", 0, std::nullopt},
        {"10.0.0.0", 32, std::nullopt},
        {"10.0.0.0", 33, "Invalid prefix length 33 for IPv4 address (max 32)"},
        {"10.0.0.0", UINT_MAX, "Invalid prefix length 4294967295 for IPv4 address (max 32)"},
        {"::", 128, std::nullopt},
        {"::", 129, "Invalid prefix length 129 for IPv6 address (max 128)"},
        {"::ffff:10.0.0.0", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " /" + std::to_string(c.length));
        const IPAddress address(c.address);
        if (c.failure) {
            EXPECT_THAT(ThrownText([&] { IPPrefix(address, c.length); }),
                        FailureTextIs("IPPrefix", *c.failure));
            // A hand-made ParsedCIDR is held to the same limit.
            EXPECT_THAT(ThrownText([&] {
                            IPPrefix(IPPrefix::ParsedCIDR{address, c.length});
                        }),
                        FailureTextIs("IPPrefix", *c.failure));
        } else {
            const IPPrefix prefix(address, c.length);
            EXPECT_EQ(prefix.Address(), address);
            EXPECT_EQ(prefix.PrefixLength(), c.length);
            // A prefix built from a ParsedCIDR equals the one built from its two fields.
            EXPECT_EQ(IPPrefix(IPPrefix::ParsedCIDR{address, c.length}), prefix);
        }
    }
}

// ---- Network and broadcast addresses ----------------------------------------------------

TEST(IPPrefixAddresses, NetworkClearsAndBroadcastSetsTheHostBits) {
    const struct {
        std::string cidr;
        std::string network;
        std::optional<std::string> broadcast;  // else the failure message
        std::string broadcastFailure;
    } cases[] = {
        {"192.168.1.77/24", "192.168.1.0", "192.168.1.255", ""},
        {"0.0.0.0/0", "0.0.0.0", "255.255.255.255", ""},
        {"10.1.2.3/0", "0.0.0.0", "255.255.255.255", ""},
        {"10.0.0.0/30", "10.0.0.0", "10.0.0.3", ""},
        {"10.0.0.5/30", "10.0.0.4", "10.0.0.7", ""},
        {"172.20.5.9/12", "172.16.0.0", "172.31.255.255", ""},
        {"10.200.3.4/9", "10.128.0.0", "10.255.255.255", ""},
        {"10.0.0.0/31", "10.0.0.0", std::nullopt, "No broadcast address for /31 prefix (RFC 3021)"},
        {"10.0.0.1/32", "10.0.0.1", std::nullopt, "No broadcast address for /32 prefix (RFC 3021)"},
        {"2001:db8::1/64", "2001:db8::", std::nullopt, "Broadcast address is only valid for IPv4, not IPv6"},
        {"2001:db8::1/128", "2001:db8::1", std::nullopt,
         "Broadcast address is only valid for IPv4, not IPv6"},
        {"fe80::1:2:3:4/100", "fe80::1:2:0:0", std::nullopt,
         "Broadcast address is only valid for IPv4, not IPv6"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/0", "::", std::nullopt,
         "Broadcast address is only valid for IPv4, not IPv6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cidr);
        const IPPrefix prefix(c.cidr);
        const IPAddress network = prefix.NetworkAddress();
        EXPECT_EQ(network.ToString(), c.network);
        EXPECT_EQ(network.Family(), prefix.Address().Family());
        if (c.broadcast) {
            EXPECT_EQ(prefix.BroadcastAddress().ToString(), *c.broadcast);
            // The expected broadcast text must also satisfy IsBroadcast for the same prefix, so
            // both routes agree.
            EXPECT_TRUE(IPAddress(*c.broadcast).IsBroadcast(prefix));
        } else {
            EXPECT_THAT(ThrownText([&] { prefix.BroadcastAddress(); }),
                        FailureTextIs("BroadcastAddress", c.broadcastFailure));
        }
    }
}

// IsBroadcast with a prefix returns false wherever BroadcastAddress would throw: /31, /32, an IPv6
// prefix, or an address whose family differs from the prefix.
TEST(IPPrefixAddresses, IsBroadcastWithAPrefixNeverThrows) {
    const struct {
        std::string address;
        std::string cidr;
        bool broadcast;
    } cases[] = {
        {"10.0.0.3", "10.0.0.0/30", true},
        {"10.0.0.2", "10.0.0.0/30", false},
        {"192.168.1.255", "192.168.1.77/24", true},
        {"255.255.255.255", "0.0.0.0/0", true},
        {"10.0.0.1", "10.0.0.0/31", false},
        {"10.0.0.1", "10.0.0.1/32", false},
        {"10.0.0.3", "::/0", false},
        {"::ffff:10.0.0.3", "10.0.0.0/30", false},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " in " + c.cidr);
        EXPECT_EQ(IPAddress(c.address).IsBroadcast(IPPrefix(c.cidr)), c.broadcast);
    }
}

// ---- Membership ------------------------------------------------------------------------

TEST(IPPrefixContains, OnlyThePrefixBitsAndTheFamilyCount) {
    const struct {
        std::string cidr;
        std::string address;
        bool contained;
    } cases[] = {
        {"10.0.0.0/12", "10.15.255.255", true},
        {"10.0.0.0/12", "10.16.0.0", false},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.99.99.99/8", "10.0.0.1", true},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"0.0.0.0/0", "::", false},
        {"10.0.0.1/32", "10.0.0.1", true},
        {"10.0.0.1/32", "10.0.0.0", false},
        {"2001:db8::1/64", "2001:db8::ffff", true},
        {"2001:db8::1/64", "2001:db9::", false},
        {"::/0", "ffff::1", true},
        {"::/0", "0.0.0.0", false},
        {"::ffff:10.0.0.0/104", "10.0.0.1", false},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " in " + c.cidr);
        EXPECT_EQ(IPPrefix(c.cidr).Contains(IPAddress(c.address)), c.contained);
    }
}

// Checks every bit position against every length for one IPv4 and one IPv6 address, including
// lengths that end within a byte and at byte boundaries.
TEST(IPPrefixContains, AnAddressDifferingInOneBitIsInsideExactlyWhenTheBitIsAHostBit) {
    for (const std::string text : {"172.31.200.5", "2001:db8:1234:5678:9abc:def0:1357:2468"}) {
        const IPAddress address(text);
        const unsigned int maximum = address.Family() == AddressFamily::IPv4 ? 32 : 128;
        for (unsigned int length = 0; length <= maximum; ++length) {
            const IPPrefix prefix(address, length);
            // An address and its network address are always inside its prefix, whatever the
            // length.
            ASSERT_TRUE(prefix.Contains(address));
            ASSERT_TRUE(prefix.Contains(prefix.NetworkAddress()));
            for (unsigned int position = 0; position < maximum; ++position) {
                // Bits before the length are prefix bits, so flipping one must take the address
                // outside; bits at or past it are host bits and leave it inside.
                ASSERT_EQ(prefix.Contains(FlipBit(address, position)), position >= length)
                    << text << "/" << length << " bit " << position;
            }
        }
    }
}

// ---- Masks -----------------------------------------------------------------------------

TEST(IPPrefixMasks, ContiguousMasksGiveTheirLength) {
    const struct {
        std::string mask;
        unsigned int length;
    } cases[] = {
        {"255.255.255.0", 24},
        {"0.0.0.0", 0},
        {"255.255.255.255", 32},
        {"255.255.254.0", 23},
        {"128.0.0.0", 1},
        {"ffff:ffff:ffff:ffff::", 64},
        {"ff80::", 9},
        {"::", 0},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        // Masks are written as address text, but only their bytes reach MaskToPrefixLength.
        EXPECT_EQ(IPPrefix::MaskToPrefixLength(IPAddress(c.mask).Bytes()), c.length);
    }
}

// Each length from 0 to the maximum must round-trip through ContiguousMask, and through both the
// generic form and the family form.
TEST(IPPrefixMasks, EveryLengthRoundTripsAndEveryHoleFails) {
    for (const size_t size : {size_t{4}, size_t{16}}) {
        const unsigned int maximum = static_cast<unsigned int>(size * 8);
        for (unsigned int ones = 0; ones <= maximum; ++ones) {
            const Bytes mask = ContiguousMask(size, ones);
            ASSERT_EQ(IPPrefix::MaskToPrefixLength(mask), ones);
            ASSERT_EQ(
                size == 4 ? IPPrefix::IPv4MaskToPrefixLength(mask) : IPPrefix::IPv6MaskToPrefixLength(mask),
                ones);
            // A 1-bit after a gap, or a 0-bit among the leading ones; flipping
            // the bit on either side of the edge only moves the edge.
            for (unsigned int position = 0; position < maximum; ++position) {
                // With ones = 3, flipping bit 3 gives four leading ones and flipping bit 2 gives
                // two, both still contiguous, so these two positions are skipped.
                if (position == ones || position + 1 == ones) {
                    continue;
                }
                Bytes broken = mask;
                broken[position / 8] ^= static_cast<uint8_t>(0x80u >> (position % 8));
                // The generic form passes 4- and 16-byte masks to the family checks, so the
                // failure carries the family function's name.
                const std::string text = ThrownText([&] { IPPrefix::MaskToPrefixLength(broken); });
                if (size == 4) {
                    // The IPv4 message includes the broken mask in dotted text, while the IPv6
                    // message does not.
                    ASSERT_THAT(text, FailureTextIs("IPv4MaskToPrefixLength",
                                                    "Invalid subnet mask: non-contiguous 1-bits in mask " +
                                                        IPAddress(broken).ToString()))
                        << ones << " " << position;
                } else {
                    ASSERT_THAT(text, FailureTextIs("IPv6MaskToPrefixLength",
                                                    "Invalid IPv6 subnet mask: non-contiguous 1-bits"))
                        << ones << " " << position;
                }
            }
        }
    }
}

TEST(IPPrefixMasks, BadMasksFail) {
    const struct {
        Bytes mask;
        // The generic form reports under its own name only for sizes other than 4 or 16; the
        // family forms refuse any size but their own.
        int which;  // 0 MaskToPrefixLength, 4 the IPv4 form, 6 the IPv6 form
        std::string function;
        std::string message;
    } cases[] = {
        {IPAddress("255.0.255.0").Bytes(), 0, "IPv4MaskToPrefixLength",
         "Invalid subnet mask: non-contiguous 1-bits in mask 255.0.255.0"},
        {IPAddress("ff00:ff00::").Bytes(), 0, "IPv6MaskToPrefixLength",
         "Invalid IPv6 subnet mask: non-contiguous 1-bits"},
        {IPAddress("7f00::").Bytes(), 0, "IPv6MaskToPrefixLength",
         "Invalid IPv6 subnet mask: non-contiguous 1-bits"},
        {IPAddress("ffff:ff7f::").Bytes(), 0, "IPv6MaskToPrefixLength",
         "Invalid IPv6 subnet mask: non-contiguous 1-bits"},
        {Bytes(5, 0xFF), 0, "MaskToPrefixLength", "Invalid mask size: expected 4 or 16 bytes, got 5"},
        {Bytes(), 0, "MaskToPrefixLength", "Invalid mask size: expected 4 or 16 bytes, got 0"},
        {Bytes(16, 0xFF), 4, "IPv4MaskToPrefixLength", "Invalid IPv4 mask: expected exactly 4 bytes, got 16"},
        {Bytes(3, 0xFF), 4, "IPv4MaskToPrefixLength", "Invalid IPv4 mask: expected exactly 4 bytes, got 3"},
        {Bytes(4, 0xFF), 6, "IPv6MaskToPrefixLength", "Invalid IPv6 mask: expected exactly 16 bytes, got 4"},
        {Bytes(17, 0xFF), 6, "IPv6MaskToPrefixLength",
         "Invalid IPv6 mask: expected exactly 16 bytes, got 17"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string text = ThrownText([&] {
            if (c.which == 4) {
                IPPrefix::IPv4MaskToPrefixLength(c.mask);
            } else if (c.which == 6) {
                IPPrefix::IPv6MaskToPrefixLength(c.mask);
            } else {
                IPPrefix::MaskToPrefixLength(c.mask);
            }
        });
        EXPECT_THAT(text, FailureTextIs(c.function, c.message));
    }
}

TEST(IPPrefixMasks, FromAddressAndMaskKeepsTheHostBits) {
    const IPPrefix v4 = IPPrefix::FromAddressAndMask(IPAddress("10.1.2.3"), IPAddress("255.255.0.0"));
    EXPECT_EQ(v4.ToString(), "10.1.2.3/16");
    EXPECT_EQ(v4.NetworkAddress().ToString(), "10.1.0.0");
    EXPECT_EQ(IPPrefix::FromAddressAndMask(IPAddress("2001:db8::1"), IPAddress("ffff:ffff::")).ToString(),
              "2001:db8::1/32");

    // An address and mask of different families are refused in either direction.
    EXPECT_THAT(ThrownText([] { IPPrefix::FromAddressAndMask(IPAddress("10.1.2.3"), IPAddress("ffff::")); }),
                FailureTextIs("FromAddressAndMask", "Address and mask must be of the same family"));
    EXPECT_THAT(ThrownText([] { IPPrefix::FromAddressAndMask(IPAddress("::1"), IPAddress("255.0.0.0")); }),
                FailureTextIs("FromAddressAndMask", "Address and mask must be of the same family"));
    // A non-contiguous mask fails inside IPv4MaskToPrefixLength, so the failure carries that name
    // rather than FromAddressAndMask.
    EXPECT_THAT(
        ThrownText([] { IPPrefix::FromAddressAndMask(IPAddress("10.1.2.3"), IPAddress("0.255.0.0")); }),
        FailureTextIs("IPv4MaskToPrefixLength",
                      "Invalid subnet mask: non-contiguous 1-bits in mask 0.255.0.0"));
}

// ---- Equality --------------------------------------------------------------------------

TEST(IPPrefixEquality, AddressAndLengthAsGivenWithoutNormalising) {
    const struct {
        std::string a;
        std::string b;
        bool equal;
    } cases[] = {
        {"10.0.0.0/8", "10.0.0.0/8", true},  {"10.0.0.1/8", "10.0.0.0/8", false},
        {"10.0.0.0/8", "10.0.0.0/9", false}, {"2001:db8::/32", "2001:0db8:0::/32", true},
        {"0.0.0.0/0", "::/0", false},        {"10.0.0.0/8", "::ffff:10.0.0.0/8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        EXPECT_EQ(IPPrefix(c.a) == IPPrefix(c.b), c.equal);
        EXPECT_EQ(IPPrefix(c.a) != IPPrefix(c.b), !c.equal);
    }
    // A prefix built from an address and a length equals the one parsed from the same CIDR text.
    EXPECT_EQ(IPPrefix(IPAddress("10.0.0.0"), 8), IPPrefix("10.0.0.0/8"));
}

}  // namespace
