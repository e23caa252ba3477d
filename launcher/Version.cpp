#include "launcher/Version.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "core/Exception.h"
#include "core/StringUtils.h"

namespace {

// One number as sscanf's "%d" reads it (leading white space, a sign, decimal digits),
// but only when it fits: "%d" is undefined beyond int, and glibc wraps such numbers
// round into small or negative ones. Moves `cursor` past the number.
std::optional<int32_t> ReadNumber(const char*& cursor) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(cursor, &end, 10);
    if (end == cursor || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    cursor = end;
    return static_cast<int32_t>(value);
}

// The "." between two numbers, matched exactly as in the format.
bool SkipDot(const char*& cursor) {
    if (*cursor != '.') {
        return false;
    }
    ++cursor;
    return true;
}

}  // namespace

Version::Version(const std::string& text) {
    const char* cursor = text.c_str();
    const std::optional<int32_t> major = ReadNumber(cursor);
    const std::optional<int32_t> minor = major && SkipDot(cursor) ? ReadNumber(cursor) : std::nullopt;
    const std::optional<int32_t> patch = minor && SkipDot(cursor) ? ReadNumber(cursor) : std::nullopt;
    if (!patch) {
        QUORV_THROW_PRINTF(std::runtime_error, "BAD version number ('%s')", text.c_str());
    }
    majorNumber = *major;
    minorNumber = *minor;
    patchNumber = *patch;
}

std::string Version::toString() const {
    return Misc::StringUtils::FormatString("%d.%d.%d", majorNumber, minorNumber, patchNumber);
}
