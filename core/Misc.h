#pragma once
// The framework's utility functions in one include: strings and text
// conversions, paths, times and clocks, bytes, hex and Base64.

#include <cstdint>
#include <string>
#include <vector>

#include "core/Chrono.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "core/TimeUtils.h"

// ---- Bytes, hex and Base64 ----------------------------------------------------------
// Conversions between byte sequences, numbers and text (core/Misc.cpp). None of
// them logs; failures throw std::runtime_error with the framework's failure text.

namespace Misc::StringUtils {

// 0 to 15 for '0'-'9', 'a'-'f', 'A'-'F'; any other character throws. The wide
// form rejects every character beyond ASCII as well.
uint8_t HexCharToByte(char c);
uint8_t HexCharToByte(wchar_t c);

// Forwarders to Framework::Network::IPAddress, with its results and failures.
std::string IPv4BytesToString(const std::vector<uint8_t>& bytes);
std::string IPv6BytesToString(const std::vector<uint8_t>& bytes);

// "00:1A:2B:3C:4D:FE" of the 6 bytes at `mac` (null throws).
std::string MACBytesToString(const char* mac);

// "%d.%d.%d.%d" as the C scanner reads it (blanks before each number, a sign,
// anything after the fourth number ignored); each number keeps its low 8 bits.
std::vector<uint8_t> IPv4StringToBytes(const std::wstring& text);
// The 16 bytes inet_pton reads from the text's UTF-8.
std::vector<uint8_t> IPv6StringToBytes(const std::wstring& text);
// The text without its ':' characters, as HexStringToBytes reads it; the byte
// count is not tested.
std::vector<uint8_t> MacStringToBytes(const std::wstring& text);

// Two lower-case digits per byte, no separators.
std::string HexStringFromBytes(const std::vector<uint8_t>& bytes);
// Pairs of digits to bytes; an odd length gets a '0' in front. With `reverse`
// the pairs are taken from the end, so the first byte is the last pair.
std::vector<uint8_t> HexStringToBytes(std::string text, bool reverse);
std::vector<uint8_t> HexStringToBytes(std::wstring text, bool reverse);

// RFC 4648 Base64, standard alphabet, '=' fill, no line breaks.
bool IsBase64(const std::string& text);
// A null `data` throws unless `length` is 0.
std::string Base64Encode(const unsigned char* data, unsigned long length);
// Never fails: decoding stops at the first '=' or character outside the alphabet.
std::string Base64Decode(const std::string& text);

}  // namespace Misc::StringUtils

namespace Misc::General {

std::vector<uint8_t> StringToVector(const std::string& text);
// Zero bytes included.
std::string VectorToString(const std::vector<uint8_t>& bytes);
// Every 4 bytes, in memory order, make one wchar_t (not validated); the size
// must be a multiple of 4.
std::wstring VectorToWideString(const std::vector<uint8_t>& bytes);
// The same text as HexStringFromBytes.
std::string VectorToHexString(const std::vector<uint8_t>& bytes);

// Exactly 2 bytes, big-endian.
int16_t BytesToShort(const std::vector<uint8_t>& bytes);
// The first 4 (8) bytes, little-endian; further bytes are ignored.
int32_t BytesToInt32(const std::vector<uint8_t>& bytes);
int64_t BytesToInt64(const std::vector<uint8_t>& bytes);

// Byte swaps on every host, whatever its own order. Ntohl swaps the low 32 bits
// and drops the rest.
unsigned long Ntohl(unsigned long value);
unsigned short Ntohs(unsigned short value);

// Uniform over [min, max] from one process-wide Mersenne Twister seeded once
// from std::random_device; calls from several threads are serialised.
// min > max throws.
unsigned int Random(unsigned int min, unsigned int max);

}  // namespace Misc::General
