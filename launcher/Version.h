#pragma once
// The version of an installed agent, parsed from the name of its version
// directory ("1.2.3", "1.2.3-beta"). The launcher orders versions by it to pick
// the one to run.

#include <compare>
#include <cstdint>
#include <string>

class Version {
public:
    // Reads three numbers as sscanf's "%d.%d.%d" does: each may have leading white
    // space and a sign, and whatever follows the third number is ignored. Throws
    // std::runtime_error "BAD version number ('<text>')" when fewer than three are
    // read, or when one of them lies outside int's range.
    explicit Version(const std::string& text);

    // "%d.%d.%d", so a directory named 01.2.3x prints as 1.2.3.
    std::string toString() const;

    // Numeric order, major first, as signed integers.
    friend auto operator<=>(const Version&, const Version&) = default;

    int32_t majorNumber = 0;
    int32_t minorNumber = 0;
    int32_t patchNumber = 0;
};
