/*
 * Converts between byte sequences, numbers and text: hex digits and hex strings, MAC and IPv4/IPv6
 * addresses, Base64, big- and little-endian integers and wide strings, plus byte swaps and a
 * shared random source. All hex readers go through one template that pads odd-length text and
 * walks digit pairs from either end, checking each digit with HexCharToByte; MacStringToBytes
 * strips colons and reuses it. Base64 encoding and decoding share one alphabet and
 * IsBase64Character, and decoding never throws. Failures raised here go through QUORV_THROW as
 * std::runtime_error. Only Random keeps state: an engine created on the first call and locked for
 * each draw.
 */
#include "core/Misc.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <cwchar>
#include <iomanip>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "core/Exception.h"
#include "core/HexDigit.h"
#include "core/IPAddress.h"
#include "core/StringUtils.h"

namespace Misc::StringUtils {

namespace {

// The character as readable text for a failure message: its UTF-8, or its code
// point when it has none (a surrogate, a value beyond U+10FFFF).
std::string CharacterText(wchar_t c) {
    // A value that WideToUTF8 rejects with an exception falls back to its code point in at least
    // four upper-case hex digits, so 0x110030 gives U+110030, and -208 gives U+FFFFFF30 through
    // the unsigned cast.
    try {
        return WideToUTF8(std::wstring(1, c));
    } catch (const std::exception&) {
        return fmt::format("U+{:04X}", static_cast<uint32_t>(c));
    }
}

// Takes the text by value so the odd-length padding changes its own copy; the element type selects
// the char or wchar_t overload of HexCharToByte.
template <typename Text>
std::vector<uint8_t> HexTextToBytes(Text text, bool reverse) {
    using Char = typename Text::value_type;
    if (text.size() % 2 != 0) {
        // The pad goes in front so that "abc" reads as "0abc" and gives {0x0A, 0xBC}; a pad at the
        // back would change the value.
        text.insert(text.begin(), Char('0'));
    }
    const size_t count = text.size() / 2;
    std::vector<uint8_t> bytes(count);
    for (size_t i = 0; i < count; ++i) {
        // With reverse, output byte i comes from pair count-1-i, so "0a1B" gives {0x1B, 0x0A}; the
        // two digits inside a pair keep their order, so bytes are reversed, not nibbles.
        const size_t pair = reverse ? count - 1 - i : i;
        // Pairs are checked in output order and the high digit before the low one, so with reverse
        // the first failure reported can lie in the last pair; a failure returns nothing partial.
        const uint8_t high = HexCharToByte(text[2 * pair]);
        const uint8_t low = HexCharToByte(text[2 * pair + 1]);
        bytes[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return bytes;
}

// '=' is deliberately outside this set so callers handle padding themselves; the range tests
// reject every byte above 0x7F, whether char is signed or not.
bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

uint8_t HexCharToByte(char c) {
    // A negative value from HexDigitValue marks a non-digit; the raw char goes into the message.
    const int value = HexDigitValue(c);
    if (value < 0) {
        QUORV_THROW(std::runtime_error, "Invalid hex character, hex_char={}", c);
    }
    return static_cast<uint8_t>(value);
}

uint8_t HexCharToByte(wchar_t c) {
    // Cutting the character down to 8 bits would read U+0130 as '0': only
    // ASCII goes on to the narrow rule.
    if (c >= 0 && c <= 0x7F) {
        return HexCharToByte(static_cast<char>(c));
    }
    // CharacterText keeps the message readable: UTF-8 where the character has it, U+ notation
    // otherwise.
    QUORV_THROW(std::runtime_error, "Invalid hex character, hex_char={}", CharacterText(c));
}

std::string IPv4BytesToString(const std::vector<uint8_t>& bytes) {
    return Framework::Network::IPAddress::IPv4BytesToString(bytes);
}

std::string IPv6BytesToString(const std::vector<uint8_t>& bytes) {
    return Framework::Network::IPAddress::IPv6BytesToString(bytes);
}

std::string MACBytesToString(const char* mac) {
    if (mac == nullptr) {
        QUORV_THROW(std::runtime_error, "MACBytesToString: mac cannot be null");
    }
    // The caller must supply at least six readable bytes, and bytes past the sixth are ignored;
    // the unsigned view stops 0xFE from printing as a negative number.
    const auto* b = reinterpret_cast<const unsigned char*>(mac);
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::vector<uint8_t> IPv4StringToBytes(const std::wstring& text) {
    // What swscanf(text, L"%d.%d.%d.%d") accepts, read with wcstol: the scanner
    // leaves a number beyond int undefined, wcstol saturates it. The low 8 bits
    // are kept either way (256 gives 0, -1 gives 255).
    std::vector<uint8_t> bytes(4);
    const wchar_t* position = text.c_str();
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) {
            // Every number after the first must directly follow a '.'; wcstol skips leading blanks
            // itself, so "10. 0" passes but "10 .0" fails here.
            if (*position != L'.') {
                QUORV_THROW(std::runtime_error, "Invlaid IPv4 format");
            }
            ++position;
        }
        wchar_t* end = nullptr;
        const long value = std::wcstol(position, &end, 10);
        // No digits consumed (empty text, letters, a lone sign) fails; this also catches "10.0.0."
        // because the fourth read finds nothing. Text after the fourth number is never examined.
        if (end == position) {
            QUORV_THROW(std::runtime_error, "Invlaid IPv4 format");
        }
        // The conversion keeps the low 8 bits: 300 becomes 44 and -1 becomes 255.
        bytes[i] = static_cast<uint8_t>(value);
        position = end;
    }
    return bytes;
}

std::vector<uint8_t> IPv6StringToBytes(const std::wstring& text) {
    const std::string utf8 = ToUtf8(text);
    std::array<uint8_t, 16> bytes{};
    // inet_pton needs narrow text, hence the UTF-8 copy; any result other than 1 counts as a
    // failure, and the UTF-8 text is quoted in the message.
    if (inet_pton(AF_INET6, utf8.c_str(), bytes.data()) != 1) {
        QUORV_THROW(std::runtime_error, "Invalid IPv6 address: {}", utf8);
    }
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Colons are removed without regard to group widths, so "0:1:2" becomes "012", is padded to "0012"
// and gives {0x00, 0x12}; any other separator reaches HexCharToByte and throws.
std::vector<uint8_t> MacStringToBytes(const std::wstring& text) {
    std::wstring digits;
    digits.reserve(text.size());
    for (const wchar_t c : text) {
        if (c != L':') {
            digits.push_back(c);
        }
    }
    return HexStringToBytes(std::move(digits), false);
}

std::string HexStringFromBytes(const std::vector<uint8_t>& bytes) {
    static const char hex_chars[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const uint8_t b : bytes) {
        // High nibble first, then low, so 0xAB becomes "ab" and the text is twice as long as the
        // input.
        text.push_back(hex_chars[b >> 4]);
        text.push_back(hex_chars[b & 0x0F]);
    }
    return text;
}

std::vector<uint8_t> HexStringToBytes(std::string text, bool reverse) {
    return HexTextToBytes(std::move(text), reverse);
}

std::vector<uint8_t> HexStringToBytes(std::wstring text, bool reverse) {
    return HexTextToBytes(std::move(text), reverse);
}

bool IsBase64(const std::string& text) {
    // A length that is not a multiple of 4 cannot be whole groups; an '=' inside the text fails
    // later because the alphabet loop treats it as an ordinary character.
    if (text.empty() || text.size() % 4 != 0) {
        return false;
    }
    size_t fill = 0;
    // Counts the '=' characters from the end; "====" gives 4 and is rejected by the next test.
    while (fill < text.size() && text[text.size() - 1 - fill] == '=') {
        ++fill;
    }
    if (fill > 2) {
        return false;
    }
    for (size_t i = 0; i < text.size() - fill; ++i) {
        if (!IsBase64Character(text[i])) {
            return false;
        }
    }
    return true;
}

std::string Base64Encode(const unsigned char* data, unsigned long length) {
    static const std::string base64_chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (length == 0) {
        return std::string();
    }
    if (data == nullptr) {
        QUORV_THROW(std::runtime_error, "Base64Encode: data cannot be null");
    }
    std::string text;
    // (length + 2) / 3 * 4 is the exact output size: 4 bytes give 2 groups and 8 characters.
    text.reserve((length + 2) / 3 * 4);
    unsigned long i = 0;
    // Writing i + 3 <= length avoids the wraparound that length - 3 would cause for an unsigned
    // length below 3.
    for (; i + 3 <= length; i += 3) {
        // Three bytes form a 24-bit group that is cut into four 6-bit indices, high bits first.
        const uint32_t group =
            (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | uint32_t{data[i + 2]};
        text.push_back(base64_chars[(group >> 18) & 0x3F]);
        text.push_back(base64_chars[(group >> 12) & 0x3F]);
        text.push_back(base64_chars[(group >> 6) & 0x3F]);
        text.push_back(base64_chars[group & 0x3F]);
    }
    const unsigned long rest = length - i;
    if (rest > 0) {
        // A 1-byte tail writes two characters plus "==" and a 2-byte tail writes three plus "=",
        // so "f" becomes "Zg==" and "fo" becomes "Zm8=".
        const uint32_t group = (uint32_t{data[i]} << 16) | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
        text.push_back(base64_chars[(group >> 18) & 0x3F]);
        text.push_back(base64_chars[(group >> 12) & 0x3F]);
        text += rest == 2 ? std::string(1, base64_chars[(group >> 6) & 0x3F]) + "=" : std::string("==");
    }
    return text;
}

std::string Base64Decode(const std::string& text) {
    static const std::string base64_chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 2);
    // Each accepted character shifts in 6 bits; four of them fill 24 bits, which are written out
    // as three bytes.
    uint32_t group = 0;
    int count = 0;
    for (const char c : text) {
        if (!IsBase64Character(c)) {
            break;  // the first '=' or stray character ends the data
        }
        // find cannot miss, because c has just passed the same alphabet test.
        group = (group << 6) | static_cast<uint32_t>(base64_chars.find(c));
        if (++count == 4) {
            bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
            bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
            bytes.push_back(static_cast<char>(group & 0xFF));
            group = 0;
            count = 0;
        }
    }
    // A final 2 (3) characters carry 1 (2) bytes; the bits beyond are fill.
    if (count == 2) {
        // Two characters hold 12 bits; the top 8 are the byte, so "Zh" decodes like "Zg". A single
        // leftover character holds fewer than 8 bits and is dropped.
        bytes.push_back(static_cast<char>((group >> 4) & 0xFF));
    } else if (count == 3) {
        // Three characters hold 18 bits: bytes at shifts 10 and 2, and the low 2 bits are dropped.
        bytes.push_back(static_cast<char>((group >> 10) & 0xFF));
        bytes.push_back(static_cast<char>((group >> 2) & 0xFF));
    }
    return bytes;
}

}  // namespace Misc::StringUtils

namespace Misc::General {

std::vector<uint8_t> StringToVector(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::string VectorToString(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::wstring VectorToWideString(const std::vector<uint8_t>& bytes) {
    if (bytes.size() % sizeof(wchar_t) != 0) {
        QUORV_THROW(std::runtime_error, "Wrong buffer size");
    }
    std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
    if (!bytes.empty()) {
        // Copies in host memory order, so the width and byte order of wchar_t decide each
        // character; the values are not checked as code points. Empty input skips the copy.
        std::memcpy(text.data(), bytes.data(), bytes.size());
    }
    return text;
}

std::string VectorToHexString(const std::vector<uint8_t>& bytes) {
    std::ostringstream stream;
    stream << std::hex << std::setfill('0');
    for (const uint8_t b : bytes) {
        // setw resets after each insertion, so it is set again for every byte, while hex and the
        // '0' fill persist; the output matches HexStringFromBytes.
        stream << std::setw(2) << static_cast<unsigned int>(b);
    }
    return stream.str();
}

int16_t BytesToShort(const std::vector<uint8_t>& bytes) {
    if (bytes.size() != 2) {
        QUORV_THROW(std::runtime_error, "Wrong buffer size");
    }
    // bytes[0] is the high byte: {0xFF, 0xFE} gives 0xFFFE, which as int16_t is -2.
    return static_cast<int16_t>((uint16_t{bytes[0]} << 8) | uint16_t{bytes[1]});
}

namespace {

// The first `count` bytes, the first one least significant.
uint64_t LittleEndianValue(const std::vector<uint8_t>& bytes, size_t count) {
    uint64_t value = 0;
    // Walks down from the last counted byte, so bytes[0] ends up least significant: {0x78, 0x56,
    // 0x34, 0x12} gives 0x12345678.
    for (size_t i = count; i-- > 0;) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

}  // namespace

int32_t BytesToInt32(const std::vector<uint8_t>& bytes) {
    // Only a minimum is enforced, unlike the exact size BytesToShort needs; extra bytes are
    // ignored. The cast then reads the top bit as the sign, so {0, 0, 0, 0x80} gives INT32_MIN.
    if (bytes.size() < 4) {
        QUORV_THROW(std::runtime_error, "Wrong buffer size");
    }
    return static_cast<int32_t>(LittleEndianValue(bytes, 4));
}

int64_t BytesToInt64(const std::vector<uint8_t>& bytes) {
    if (bytes.size() < 8) {
        QUORV_THROW(std::runtime_error, "Wrong buffer size");
    }
    return static_cast<int64_t>(LittleEndianValue(bytes, 8));
}

// Always swaps, whatever the host byte order; bits of value above the low 32 are dropped before
// the swap.
unsigned long Ntohl(unsigned long value) { return __builtin_bswap32(static_cast<uint32_t>(value)); }

unsigned short Ntohs(unsigned short value) { return __builtin_bswap16(value); }

unsigned int Random(unsigned int min, unsigned int max) {
    if (min > max) {
        QUORV_THROW(std::runtime_error, "Invalid range: min {} is greater than max {}", min, max);
    }
    // Function-local statics are built once, on the first call, so the engine is seeded a single
    // time.
    static std::random_device rd("default");
    static std::mt19937 rng(rd());
    // The engine is process-wide; one lock lets any thread draw.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // A new distribution per call carries no state between draws; the range is closed, so
    // Random(5, 5) always returns 5.
    return std::uniform_int_distribution<unsigned int>(min, max)(rng);
}

}  // namespace Misc::General
