/*
 * Implements IPAddress and IPPrefix on one representation: a byte vector in network order plus a
 * family tag. Text goes in through inet_pton and out through fmt or inet_ntop, and hexadecimal
 * text goes through a local digit-pair reader. The classification tests check family and byte
 * count together through Is(), so a moved-from address with no bytes answers false instead of
 * indexing an empty vector. IPPrefix keeps its address with host bits untouched and derives
 * network and broadcast addresses by clearing or setting bits from the prefix length onward. Every
 * failure is a std::runtime_error raised through QUORV_THROW.
 */
#include "core/IPAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/Exception.h"
#include "core/HexDigit.h"

namespace Framework::Network {

namespace {

// Byte counts of the two families; they also fix the expected hex text length (twice these) and
// the inet_pton buffer size.
constexpr size_t kIPv4Size = 4;
constexpr size_t kIPv6Size = 16;

// Turns one hex character into 0..15 and throws with that character in the message for anything
// else.
uint8_t HexCharToByte(char c) {
    const int value = Misc::StringUtils::HexDigitValue(c);
    if (value < 0) {
        QUORV_THROW(std::runtime_error, "Invalid hex character: '{}'", c);
    }
    return static_cast<uint8_t>(value);
}

// Reads count byte pairs from hexadecimal text. BigEndian "7F000001" gives 7F 00 00 01, which is
// 127.0.0.1. LittleEndian "100007F" is first padded to "0100007F". Then i=0 takes pair 3 ("7F"),
// i=1 pair 2, i=2 pair 1 and i=3 pair 0 ("01"), which also gives 127.0.0.1.
std::vector<uint8_t> HexToBytes(const std::string& hex, size_t count, ByteOrder order) {
    std::string text = hex;
    // An odd digit count is taken as one leading zero left out, so 7 IPv4 digits become 8; 9
    // become 10 and then fail the length test.
    if (text.size() % 2 != 0) {
        text.insert(text.begin(), '0');
    }
    if (text.size() != 2 * count) {
        QUORV_THROW(std::runtime_error, "Invalid hex string length: expected {} characters, got {}",
                    2 * count, text.size());
    }
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        // LittleEndian walks the pairs from the end of the text; any other order walks them front
        // to back.
        const size_t pair = order == ByteOrder::LittleEndian ? count - 1 - i : i;
        const uint8_t high = HexCharToByte(text[2 * pair]);
        const uint8_t low = HexCharToByte(text[2 * pair + 1]);
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

// The byte count inet_pton writes for the family.
template <size_t Size>
bool TryParse(int family, const std::string& text, std::vector<uint8_t>& out) {
    // Empty text is rejected before inet_pton is called.
    if (text.empty()) {
        return false;
    }
    std::array<uint8_t, Size> buffer{};
    // inet_pton returns 1 only on success; 0 means the text is not an address of that family.
    if (inet_pton(family, text.c_str(), buffer.data()) != 1) {
        return false;
    }
    // Assigning only after success is what leaves `out` untouched on failure.
    out.assign(buffer.begin(), buffer.end());
    return true;
}

// Bit position p (0 = most significant) lies in byte p / 8 under this mask.
constexpr uint8_t BitMask(unsigned int position) { return static_cast<uint8_t>(0x80u >> (position % 8)); }

}  // namespace

// ---- IPAddress ---------------------------------------------------------------------

IPAddress::IPAddress(const std::vector<uint8_t>& bytes) : addressBytes(bytes) {
    // The family follows from the size alone: 4 bytes give IPv4, 16 give IPv6, and any other
    // count, such as 5 or 0, throws.
    if (bytes.size() == kIPv4Size) {
        addressFamily = AddressFamily::IPv4;
    } else if (bytes.size() == kIPv6Size) {
        addressFamily = AddressFamily::IPv6;
    } else {
        QUORV_THROW(std::runtime_error,
                    "Invalid IP address byte array: expected {} (IPv4) or {} (IPv6) bytes, got {}", kIPv4Size,
                    kIPv6Size, bytes.size());
    }
}

IPAddress::IPAddress(const std::vector<uint8_t>& bytes, AddressFamily family)
    : addressBytes(bytes), addressFamily(family) {
    // Each family case returns after its size check, so control goes past the switch only for a
    // value outside the enum.
    switch (family) {
        case AddressFamily::IPv4:
            if (bytes.size() != kIPv4Size) {
                QUORV_THROW(std::runtime_error, "Invalid IPv4 address: expected {} bytes, got {}", kIPv4Size,
                            bytes.size());
            }
            return;
        case AddressFamily::IPv6:
            if (bytes.size() != kIPv6Size) {
                QUORV_THROW(std::runtime_error, "Invalid IPv6 address: expected {} bytes, got {}", kIPv6Size,
                            bytes.size());
            }
            return;
        case AddressFamily::Unknown:
            QUORV_THROW(std::runtime_error, "Cannot create IPAddress with Unknown address family");
    }
    // Only a cast makes any other value; no address can be built with it.
    QUORV_THROW(std::runtime_error, "Cannot create IPAddress with invalid address family {}",
                static_cast<uint32_t>(family));
}

// Tries IPv4 first, then IPv6. Each TryParse writes addressBytes only on success, so the bytes
// always match the family set beside them.
IPAddress::IPAddress(const std::string& text) {
    if (TryParseIPv4(text, addressBytes)) {
        addressFamily = AddressFamily::IPv4;
    } else if (TryParseIPv6(text, addressBytes)) {
        addressFamily = AddressFamily::IPv6;
    } else {
        QUORV_THROW(std::runtime_error, "Invalid IP address: '{}'", text);
    }
}

// s_addr holds the address in network order, and FromIPv4 copies it in memory order, so the bytes
// come out in network order.
IPAddress::IPAddress(const in_addr& addr) : IPAddress(FromIPv4(addr.s_addr)) {}

IPAddress::IPAddress(const in6_addr& addr) : IPAddress(FromIPv6(addr.s6_addr)) {}

IPAddress IPAddress::FromIPv4Bytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != kIPv4Size) {
        QUORV_THROW(std::runtime_error, "Invalid IPv4 address: expected {} bytes, got {}", kIPv4Size,
                    bytes.size());
    }
    return IPAddress(bytes, AddressFamily::IPv4);
}

IPAddress IPAddress::FromIPv6Bytes(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != kIPv6Size) {
        QUORV_THROW(std::runtime_error, "Invalid IPv6 address: expected {} bytes, got {}", kIPv6Size,
                    bytes.size());
    }
    return IPAddress(bytes, AddressFamily::IPv6);
}

// sin_addr is read byte by byte in memory order, which for this structure is network order.
IPAddress IPAddress::FromSockAddr(const sockaddr_in& sa) {
    const auto* p = reinterpret_cast<const uint8_t*>(&sa.sin_addr);
    return IPAddress(std::vector<uint8_t>(p, p + kIPv4Size), AddressFamily::IPv4);
}

IPAddress IPAddress::FromSockAddr(const sockaddr_in6& sa) { return FromIPv6(sa.sin6_addr.s6_addr); }

IPAddress IPAddress::FromSockAddr(const sockaddr& sa) {
    // Byte reads at the field offsets: the object is really the larger structure
    // its family names, and char access may read any object.
    const auto* raw = reinterpret_cast<const uint8_t*>(&sa);
    switch (sa.sa_family) {
        case AF_INET: {
            const uint8_t* p = raw + offsetof(sockaddr_in, sin_addr);
            return IPAddress(std::vector<uint8_t>(p, p + kIPv4Size), AddressFamily::IPv4);
        }
        case AF_INET6:
            return FromIPv6(raw + offsetof(sockaddr_in6, sin6_addr));
        default:
            // Any family other than AF_INET and AF_INET6 throws, with the family's number in the
            // message.
            QUORV_THROW(std::runtime_error, "Unsupported address family: {}",
                        static_cast<unsigned>(sa.sa_family));
    }
}

IPAddress IPAddress::FromSockAddr(const sockaddr* sa) {
    if (sa == nullptr) {
        QUORV_THROW(std::runtime_error, "FromSockAddr: addr cannot be null");
    }
    return FromSockAddr(*sa);
}

IPAddress IPAddress::FromIPv4(unsigned int value) {
    return IPAddress(IPv4ToBytes(value), AddressFamily::IPv4);
}

// Copies exactly 16 bytes from p, so the caller must supply at least that many.
IPAddress IPAddress::FromIPv6(const unsigned char* p) {
    if (p == nullptr) {
        QUORV_THROW(std::runtime_error, "FromIPv6: addr cannot be null");
    }
    return IPAddress(std::vector<uint8_t>(p, p + kIPv6Size), AddressFamily::IPv6);
}

IPAddress IPAddress::FromIPv6(const void* p) {
    if (p == nullptr) {
        QUORV_THROW(std::runtime_error, "FromIPv6: addr cannot be null");
    }
    return FromIPv6(static_cast<const unsigned char*>(p));
}

// Length and digit errors are thrown from HexToBytes before any address is built.
IPAddress IPAddress::FromIPv4Hex(const std::string& hex, ByteOrder order) {
    return IPAddress(IPv4HexToBytes(hex, order), AddressFamily::IPv4);
}

IPAddress IPAddress::FromIPv6Hex(const std::string& hex, ByteOrder order) {
    return IPAddress(IPv6HexToBytes(hex, order), AddressFamily::IPv6);
}

// The static_assert ties the copy to a 4-byte unsigned int, so the copy can never read past
// `value`.
std::vector<uint8_t> IPAddress::IPv4ToBytes(unsigned int value) {
    static_assert(sizeof(value) == kIPv4Size);
    std::vector<uint8_t> bytes(kIPv4Size);
    std::memcpy(bytes.data(), &value, kIPv4Size);
    return bytes;
}

std::vector<uint8_t> IPAddress::IPv6ToBytes(const void* p) {
    if (p == nullptr) {
        QUORV_THROW(std::runtime_error, "IPv6ToBytes: addr cannot be null");
    }
    const auto* bytes = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(bytes, bytes + kIPv6Size);
}

std::vector<uint8_t> IPAddress::IPv4HexToBytes(const std::string& hex, ByteOrder order) {
    return HexToBytes(hex, kIPv4Size, order);
}

std::vector<uint8_t> IPAddress::IPv6HexToBytes(const std::string& hex, ByteOrder order) {
    return HexToBytes(hex, kIPv6Size, order);
}

bool IPAddress::TryParseIPv4(const std::string& text, std::vector<uint8_t>& out) {
    return TryParse<kIPv4Size>(AF_INET, text, out);
}

bool IPAddress::TryParseIPv6(const std::string& text, std::vector<uint8_t>& out) {
    return TryParse<kIPv6Size>(AF_INET6, text, out);
}

// The parsed bytes go to a scratch vector and are dropped; only success counts.
bool IPAddress::IsValidIPv4(const std::string& text) {
    std::vector<uint8_t> scratch;
    return TryParseIPv4(text, scratch);
}

bool IPAddress::IsValidIPv6(const std::string& text) {
    std::vector<uint8_t> scratch;
    return TryParseIPv6(text, scratch);
}

bool IPAddress::IsIPAddress(const std::string& text) { return IsValidIPv4(text) || IsValidIPv6(text); }

std::string IPAddress::IPv4BytesToString(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != kIPv4Size) {
        QUORV_THROW(std::runtime_error, "IPv4BytesToString: expected {} bytes, got {}", kIPv4Size,
                    bytes.size());
    }
    return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string IPAddress::IPv6BytesToString(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != kIPv6Size) {
        QUORV_THROW(std::runtime_error, "IPv6BytesToString: expected {} bytes, got {}", kIPv6Size,
                    bytes.size());
    }
    // INET6_ADDRSTRLEN fits the longest IPv6 text with its NUL, and the zeroed array keeps the
    // result terminated.
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET6, bytes.data(), text.data(), text.size()) == nullptr) {
        // errno is saved at once so that nothing run while the exception is built can change it.
        const int error = errno;
        QUORV_THROW(std::runtime_error, "inet_ntop failed: {}", error);
    }
    return std::string(text.data());
}

AddressFamily IPAddress::Family() const { return addressFamily; }

const std::vector<uint8_t>& IPAddress::Bytes() const { return addressBytes; }

bool IPAddress::Is(AddressFamily family, size_t size) const {
    return addressFamily == family && addressBytes.size() == size;
}

bool IPAddress::IsLoopback() const {
    static const std::vector<uint8_t> loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (Is(AddressFamily::IPv4, kIPv4Size)) {
        return addressBytes[0] == 127;
    }
    return Is(AddressFamily::IPv6, kIPv6Size) && addressBytes == loopback;
}

bool IPAddress::IsLinkLocal() const {
    const std::vector<uint8_t>& b = addressBytes;
    if (Is(AddressFamily::IPv4, kIPv4Size)) {
        return b[0] == 169 && b[1] == 254;
    }
    // Masking the second byte with 0xC0 keeps its top two bits, so fe80 through febf match. For
    // fe9a: 0x9A & 0xC0 is 0x80.
    return Is(AddressFamily::IPv6, kIPv6Size) && b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
}

bool IPAddress::IsMulticast() const {
    const std::vector<uint8_t>& b = addressBytes;
    if (Is(AddressFamily::IPv4, kIPv4Size)) {
        // The top four bits 1110 select 224 through 239. For 239: 0xEF & 0xF0 is 0xE0.
        return (b[0] & 0xF0) == 0xE0;
    }
    return Is(AddressFamily::IPv6, kIPv6Size) && b[0] == 0xFF;
}

bool IPAddress::IsBroadcast() const {
    return Is(AddressFamily::IPv4, kIPv4Size) &&
           std::all_of(addressBytes.begin(), addressBytes.end(), [](uint8_t b) { return b == 0xFF; });
}

bool IPAddress::IsCGNAT() const {
    const std::vector<uint8_t>& b = addressBytes;
    // The top two bits of the second byte must be 01, which covers 100.64 to 100.127. For 100.127:
    // 0x7F & 0xC0 is 0x40; 100.128 gives 0x80 and fails.
    return Is(AddressFamily::IPv4, kIPv4Size) && b[0] == 100 && (b[1] & 0xC0) == 0x40;
}

bool IPAddress::IsPrivate() const {
    const std::vector<uint8_t>& b = addressBytes;
    if (Is(AddressFamily::IPv4, kIPv4Size)) {
        // (b[1] & 0xF0) == 16 covers second bytes 16 to 31; (b[1] & 0xFE) == 18 covers 18 and 19.
        return b[0] == 10 ||                            // 10.0.0.0/8
               (b[0] == 172 && (b[1] & 0xF0) == 16) ||  // 172.16.0.0/12
               (b[0] == 192 && b[1] == 168) ||          // 192.168.0.0/16
               IsCGNAT() ||                             // 100.64.0.0/10
               (b[0] == 198 && (b[1] & 0xFE) == 18);    // 198.18.0.0/15
    }
    // fc00::/7 means a first byte of 0xFC or 0xFD.
    return Is(AddressFamily::IPv6, kIPv6Size) && (b[0] == 0xFC || b[0] == 0xFD);
}

bool IPAddress::IsUnspecified() const {
    // all_of is true on an empty vector, so the Is() test on the next line is what keeps a
    // moved-from address from counting as unspecified.
    const bool allZero =
        std::all_of(addressBytes.begin(), addressBytes.end(), [](uint8_t b) { return b == 0; });
    return (Is(AddressFamily::IPv4, kIPv4Size) || Is(AddressFamily::IPv6, kIPv6Size)) && allZero;
}

bool IPAddress::IsBroadcast(const IPPrefix& prefix) const {
    // These tests match BroadcastAddress's throwing cases, so IPv6 and /31 or /32 give false
    // rather than an exception.
    if (addressFamily != AddressFamily::IPv4 || prefix.Address().Family() != AddressFamily::IPv4 ||
        prefix.PrefixLength() > 30) {
        return false;
    }
    try {
        return *this == prefix.BroadcastAddress();
    } catch (const std::exception&) {
        // Only a moved-from prefix, without its bytes, gets here.
        return false;
    }
}

bool IPAddress::operator==(const IPAddress& other) const {
    return addressFamily == other.addressFamily && addressBytes == other.addressBytes;
}

bool IPAddress::operator!=(const IPAddress& other) const { return !(*this == other); }

bool IPAddress::operator<(const IPAddress& other) const {
    if (addressFamily != other.addressFamily) {
        return static_cast<uint32_t>(addressFamily) < static_cast<uint32_t>(other.addressFamily);
    }
    return std::lexicographical_compare(addressBytes.begin(), addressBytes.end(), other.addressBytes.begin(),
                                        other.addressBytes.end());
}

std::string IPAddress::ToString() const {
    switch (addressFamily) {
        case AddressFamily::IPv4:
            return IPv4BytesToString(addressBytes);
        case AddressFamily::IPv6:
            return IPv6BytesToString(addressBytes);
        // An address with family Unknown prints as an empty string.
        default:
            return std::string();
    }
}

// ---- IPPrefix ----------------------------------------------------------------------

namespace {

// Any family other than IPv4 is given 128.
unsigned int MaximumPrefixLength(const IPAddress& address) {
    return address.Family() == AddressFamily::IPv4 ? 32 : 128;
}

const char* FamilyName(const IPAddress& address) {
    return address.Family() == AddressFamily::IPv4 ? "IPv4" : "IPv6";
}

}  // namespace

// The members are set before the check, but a throw leaves no object behind. A length of 33 on an
// IPv4 address throws; 32 is accepted.
IPPrefix::IPPrefix(const IPAddress& address, unsigned int prefixLength)
    : prefixAddress(address), length(prefixLength) {
    const unsigned int maximum = MaximumPrefixLength(address);
    if (prefixLength > maximum) {
        QUORV_THROW(std::runtime_error, "Invalid prefix length {} for {} address (max {})", prefixLength,
                    FamilyName(address), maximum);
    }
}

IPPrefix::IPPrefix(ParsedCIDR parsed) : IPPrefix(parsed.address, parsed.prefixLength) {}

IPPrefix::IPPrefix(const std::string& cidr) : IPPrefix(ParseCIDRNotation(cidr)) {}

IPPrefix::ParsedCIDR IPPrefix::ParseCIDRNotation(const std::string& cidr) {
    if (cidr.empty()) {
        QUORV_THROW(std::runtime_error, "Invalid CIDR notation: empty string");
    }
    const size_t slash = cidr.find('/');
    if (slash == std::string::npos) {
        QUORV_THROW(std::runtime_error, "Invalid CIDR notation: missing '/' in '{}'", cidr);
    }
    const std::string lengthText = cidr.substr(slash + 1);
    IPAddress address(cidr.substr(0, slash));

    unsigned long value = 0;
    try {
        value = std::stoul(lengthText, nullptr, 10);
    } catch (const std::exception&) {
        QUORV_THROW(std::runtime_error, "Invalid prefix length in CIDR: '{}'", lengthText);
    }
    // Tested in full width: a value such as 2^32 + 1 must not pass as 1.
    const unsigned int maximum = MaximumPrefixLength(address);
    if (value > maximum) {
        QUORV_THROW(std::runtime_error, "Invalid prefix length {} for {} address (max {})", value,
                    FamilyName(address), maximum);
    }
    return ParsedCIDR{std::move(address), static_cast<unsigned int>(value)};
}

unsigned int IPPrefix::IPv4MaskToPrefixLength(const std::vector<uint8_t>& mask) {
    if (mask.size() != kIPv4Size) {
        QUORV_THROW(std::runtime_error, "Invalid IPv4 mask: expected exactly {} bytes, got {}", kIPv4Size,
                    mask.size());
    }
    const uint32_t value =
        (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | uint32_t{mask[3]};
    unsigned int ones = 0;
    // The bound stops at 32 for an all-ones mask, so the shift amount never reaches 32.
    while (ones < 32 && (value & (0x80000000u >> ones)) != 0) {
        ++ones;
    }
    // Shifting a 32-bit value by 32 is undefined: /0 is spelled out.
    const uint32_t contiguous = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
    if (value != contiguous) {
        QUORV_THROW(std::runtime_error, "Invalid subnet mask: non-contiguous 1-bits in mask {}.{}.{}.{}",
                    mask[0], mask[1], mask[2], mask[3]);
    }
    return ones;
}

// Counts whole 0xFF bytes until the first other byte, which must itself be leading ones. After
// that byte every byte must be zero. Six 0xFF bytes, then 0xE0, then zeros give 48 + 3 = 51.
unsigned int IPPrefix::IPv6MaskToPrefixLength(const std::vector<uint8_t>& mask) {
    if (mask.size() != kIPv6Size) {
        QUORV_THROW(std::runtime_error, "Invalid IPv6 mask: expected exactly {} bytes, got {}", kIPv6Size,
                    mask.size());
    }
    unsigned int count = 0;
    bool ended = false;
    for (const uint8_t byte : mask) {
        if (ended) {
            if (byte != 0) {
                QUORV_THROW(std::runtime_error, "Invalid IPv6 subnet mask: non-contiguous 1-bits");
            }
            continue;
        }
        if (byte == 0xFF) {
            count += 8;
            continue;
        }
        ended = true;
        unsigned int ones = 0;
        while (ones < 8 && (byte & (0x80u >> ones)) != 0) {
            ++ones;
        }
        // 0xFF00 shifted right by `ones` and cast keeps `ones` leading ones: 3 gives 0x1FE0, then
        // 0xE0. A zero byte gives 0 ones and 0x00, so it passes.
        if (byte != static_cast<uint8_t>(0xFF00u >> ones)) {
            QUORV_THROW(std::runtime_error, "Invalid IPv6 subnet mask: non-contiguous 1-bits");
        }
        count += ones;
    }
    return count;
}

unsigned int IPPrefix::MaskToPrefixLength(const std::vector<uint8_t>& mask) {
    if (mask.size() == kIPv4Size) {
        return IPv4MaskToPrefixLength(mask);
    }
    if (mask.size() == kIPv6Size) {
        return IPv6MaskToPrefixLength(mask);
    }
    QUORV_THROW(std::runtime_error, "Invalid mask size: expected {} or {} bytes, got {}", kIPv4Size,
                kIPv6Size, mask.size());
}

// The mask's size picks the 4- or 16-byte reader, and the constructor then checks the length
// against the address's family.
IPPrefix IPPrefix::FromAddressAndMask(const IPAddress& address, const IPAddress& mask) {
    if (address.Family() != mask.Family()) {
        QUORV_THROW(std::runtime_error, "Address and mask must be of the same family");
    }
    return IPPrefix(address, MaskToPrefixLength(mask.Bytes()));
}

const IPAddress& IPPrefix::Address() const { return prefixAddress; }

unsigned int IPPrefix::PrefixLength() const { return length; }

IPAddress IPPrefix::NetworkAddress() const {
    std::vector<uint8_t> bytes = prefixAddress.Bytes();
    const unsigned int maximum = std::min<size_t>(MaximumPrefixLength(prefixAddress), bytes.size() * 8);
    for (unsigned int position = length; position < maximum; ++position) {
        bytes[position / 8] &= static_cast<uint8_t>(~BitMask(position));
    }
    return prefixAddress.Family() == AddressFamily::IPv4 ? IPAddress::FromIPv4Bytes(bytes)
                                                         : IPAddress::FromIPv6Bytes(bytes);
}

IPAddress IPPrefix::BroadcastAddress() const {
    if (prefixAddress.Family() != AddressFamily::IPv4) {
        QUORV_THROW(std::runtime_error, "Broadcast address is only valid for IPv4, not IPv6");
    }
    if (length > 30) {
        QUORV_THROW(std::runtime_error, "No broadcast address for /{} prefix (RFC 3021)", length);
    }
    std::vector<uint8_t> bytes = prefixAddress.Bytes();
    const unsigned int maximum = std::min<size_t>(32, bytes.size() * 8);
    for (unsigned int position = length; position < maximum; ++position) {
        bytes[position / 8] |= BitMask(position);
    }
    return IPAddress::FromIPv4Bytes(bytes);
}

bool IPPrefix::Contains(const IPAddress& address) const {
    const std::vector<uint8_t>& mine = prefixAddress.Bytes();
    const std::vector<uint8_t>& theirs = address.Bytes();
    // Equal sizes hold for two addresses of one family; only a moved-from
    // address lacks its bytes, and it contains nothing.
    if (prefixAddress.Family() != address.Family() || mine.size() != theirs.size()) {
        return false;
    }
    const size_t whole = length / 8;
    const unsigned int rest = length % 8;
    // Keeps the byte compare inside the vectors when the length asks for more bytes than they
    // hold.
    if (whole > mine.size()) {
        return false;
    }
    if (!std::equal(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(whole), theirs.begin())) {
        return false;
    }
    // With no partial byte left, or with every byte already compared (/32, /128), the whole-byte
    // match settles the answer.
    if (rest == 0 || whole >= mine.size()) {
        return true;
    }
    // 0xFF shifted left by 8 - rest and cast to a byte keeps the top `rest` bits: rest 4 gives
    // 0xFF0, then 0xF0.
    const auto topBits = static_cast<uint8_t>(0xFFu << (8 - rest));
    return ((mine[whole] ^ theirs[whole]) & topBits) == 0;
}

bool IPPrefix::operator==(const IPPrefix& other) const {
    return prefixAddress == other.prefixAddress && length == other.length;
}

bool IPPrefix::operator!=(const IPPrefix& other) const { return !(*this == other); }

std::string IPPrefix::ToString() const { return prefixAddress.ToString() + fmt::format("/{}", length); }

}  // namespace Framework::Network
