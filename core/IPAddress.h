#pragma once
// IPv4 and IPv6 addresses (IPAddress) and address blocks (IPPrefix) as plain
// values: built from bytes, text, socket address structures or hexadecimal text,
// classified, compared and printed. Library surface; Misc's byte helpers forward
// their IP texts here. No shared state, no logging; failures throw
// std::runtime_error with the framework's failure text.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Framework::Network {

// The numeric values order addresses of different families (IPv4 first).
enum class AddressFamily : uint32_t { IPv4 = 0, IPv6 = 1, Unknown = 2 };

// How hexadecimal address text maps to address bytes. LittleEndian takes the
// byte pairs from the end of the text (0100007F is 127.0.0.1, as in
// /proc/net/tcp); every other value reads the pairs in text order.
enum class ByteOrder : uint32_t { LittleEndian = 0, BigEndian = 1 };

class IPPrefix;

class IPAddress {
public:
    // The family follows from the size: 4 bytes IPv4, 16 bytes IPv6.
    explicit IPAddress(const std::vector<uint8_t>& bytes);
    // IPv4 needs exactly 4 bytes, IPv6 exactly 16; no address has family Unknown.
    IPAddress(const std::vector<uint8_t>& bytes, AddressFamily family);
    // Dotted-decimal IPv4 text first, else IPv6 text, as inet_pton reads them.
    explicit IPAddress(const std::string& text);
    explicit IPAddress(const in_addr& addr);
    explicit IPAddress(const in6_addr& addr);

    static IPAddress FromIPv4Bytes(const std::vector<uint8_t>& bytes);
    static IPAddress FromIPv6Bytes(const std::vector<uint8_t>& bytes);
    // The address part only: port, flow information and scope are ignored.
    static IPAddress FromSockAddr(const sockaddr_in& sa);
    static IPAddress FromSockAddr(const sockaddr_in6& sa);
    // Dispatches on sa_family; the structure must really be a sockaddr_in or
    // sockaddr_in6 of that family (it is read as one).
    static IPAddress FromSockAddr(const sockaddr& sa);
    static IPAddress FromSockAddr(const sockaddr* sa);
    // `value` in network byte order, as in_addr::s_addr holds it.
    static IPAddress FromIPv4(unsigned int value);
    // The 16 bytes at `p`.
    static IPAddress FromIPv6(const unsigned char* p);
    static IPAddress FromIPv6(const void* p);
    static IPAddress FromIPv4Hex(const std::string& hex, ByteOrder order);
    static IPAddress FromIPv6Hex(const std::string& hex, ByteOrder order);

    // The 4 bytes of `value` in memory order (network order for an s_addr).
    static std::vector<uint8_t> IPv4ToBytes(unsigned int value);
    // The 16 bytes at `p`.
    static std::vector<uint8_t> IPv6ToBytes(const void* p);
    // Exactly 8 (32) hexadecimal digits, or one fewer with a '0' put in front.
    static std::vector<uint8_t> IPv4HexToBytes(const std::string& hex, ByteOrder order);
    static std::vector<uint8_t> IPv6HexToBytes(const std::string& hex, ByteOrder order);

    // Never throw; `out` is replaced only on success. The text ends at its
    // first NUL, as inet_pton sees it.
    static bool TryParseIPv4(const std::string& text, std::vector<uint8_t>& out);
    static bool TryParseIPv6(const std::string& text, std::vector<uint8_t>& out);
    static bool IsValidIPv4(const std::string& text);
    static bool IsValidIPv6(const std::string& text);
    static bool IsIPAddress(const std::string& text);

    // "192.168.0.1" of exactly 4 bytes.
    static std::string IPv4BytesToString(const std::vector<uint8_t>& bytes);
    // inet_ntop's text of exactly 16 bytes ("fe80::1", "::ffff:10.0.0.1").
    static std::string IPv6BytesToString(const std::vector<uint8_t>& bytes);

    AddressFamily Family() const;
    // In network order: byte 0 is the first dotted-decimal part or the high byte
    // of the first IPv6 group.
    const std::vector<uint8_t>& Bytes() const;

    // Each is false for a family its range does not name; an IPv4-mapped IPv6
    // address is an IPv6 address to all of them.
    bool IsLoopback() const;     // 127.0.0.0/8, ::1
    bool IsLinkLocal() const;    // 169.254.0.0/16, fe80::/10
    bool IsMulticast() const;    // 224.0.0.0/4, ff00::/8
    bool IsBroadcast() const;    // 255.255.255.255 only
    bool IsCGNAT() const;        // 100.64.0.0/10
    bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, 100.64/10, 198.18/15, fc00::/7
    bool IsUnspecified() const;  // 0.0.0.0, ::
    // Whether this is the broadcast address of an IPv4 block of length 30 or
    // less; false otherwise, never throws.
    bool IsBroadcast(const IPPrefix& prefix) const;

    bool operator==(const IPAddress& other) const;
    bool operator!=(const IPAddress& other) const;
    // Family first (every IPv4 address before every IPv6 one), then the numeric
    // order of the bytes.
    bool operator<(const IPAddress& other) const;

    std::string ToString() const;

private:
    // Whether the address has the given family and that family's byte count.
    // A moved-from address keeps its family but may have lost its bytes; the
    // tests below use this rather than trusting the family alone.
    bool Is(AddressFamily family, size_t size) const;

    std::vector<uint8_t> addressBytes;
    AddressFamily addressFamily = AddressFamily::Unknown;
};

// An address with a prefix length: the address keeps its host bits as given.
class IPPrefix {
public:
    // What ParseCIDRNotation read, already tested against the family's maximum.
    struct ParsedCIDR {
        IPAddress address;
        unsigned int prefixLength;
    };

    // The length may be at most 32 for IPv4 and 128 for IPv6.
    IPPrefix(const IPAddress& address, unsigned int prefixLength);
    // Tests the length like the constructor above: a ParsedCIDR can be built
    // by anyone, and the members rely on the length being in range.
    explicit IPPrefix(ParsedCIDR parsed);
    // "address/length"; see ParseCIDRNotation.
    explicit IPPrefix(const std::string& cidr);

    // The text up to the first '/' is the address; the rest is read as
    // std::stoul reads it (leading blanks, a sign, digits, anything after the
    // digits ignored), then tested against the family's maximum.
    static ParsedCIDR ParseCIDRNotation(const std::string& cidr);
    // The length a contiguous mask of 4 (16) bytes stands for.
    static unsigned int IPv4MaskToPrefixLength(const std::vector<uint8_t>& mask);
    static unsigned int IPv6MaskToPrefixLength(const std::vector<uint8_t>& mask);
    // By size: 4 bytes IPv4, 16 bytes IPv6.
    static unsigned int MaskToPrefixLength(const std::vector<uint8_t>& mask);
    // Same families required; the address keeps its host bits.
    static IPPrefix FromAddressAndMask(const IPAddress& address, const IPAddress& mask);

    const IPAddress& Address() const;
    unsigned int PrefixLength() const;

    // The first address of the block (host bits cleared).
    IPAddress NetworkAddress() const;
    // The last address of an IPv4 block of length 30 or less (host bits set);
    // throws for IPv6 and for /31 and /32 blocks, which have none (RFC 3021).
    IPAddress BroadcastAddress() const;
    // Whether the address has the prefix bits of the block; other families never.
    bool Contains(const IPAddress& address) const;

    // Address and length as given: 10.0.0.1/8 and 10.0.0.0/8 differ.
    bool operator==(const IPPrefix& other) const;
    bool operator!=(const IPPrefix& other) const;

    // "192.168.1.77/24".
    std::string ToString() const;

private:
    IPAddress prefixAddress;
    unsigned int length;
};

}  // namespace Framework::Network
