#pragma once
// The value of one hexadecimal digit, shared by the hex readers of the byte
// conversions (core/Misc.cpp) and of the network addresses (core/IPAddress.cpp),
// which each report a character that is not a digit in their own words.

namespace Misc::StringUtils {

// 0 to 15 for '0'-'9', 'a'-'f', 'A'-'F'; -1 for any other character.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace Misc::StringUtils
