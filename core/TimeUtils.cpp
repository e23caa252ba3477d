// Time conversions: 1601-based counts, UTC texts, the local zone and the
// parsing of time texts.

#include "core/TimeUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/Exception.h"
#include "core/Logger.h"
#include "core/StringUtils.h"

namespace {

// Seconds from 1601-01-01 00:00 UTC to 1970-01-01 00:00 UTC.
constexpr long kSecondsFrom1601To1970 = 11644473600L;

constexpr const char* kUtcFailureText = "1900-01-01T00:00:00Z";

std::tm quorv_gmtime(time_t time) {
    std::tm broken{};
    if (gmtime_r(&time, &broken) == nullptr) {
        QUORV_THROW(std::runtime_error, "gmtime_r failed");
    }
    return broken;
}

// Whether a conversion by mktime or timegm failed. Both give -1 for a failure and
// also for the one valid second before 1970; a failure sets errno and leaves the
// broken-down time alone, so the caller clears errno and sets tm_wday to -1 (an
// input both functions ignore and a success always overwrites) before the call.
bool ConversionFailed(time_t result, const std::tm& broken) {
    return result == static_cast<time_t>(-1) && (errno != 0 || broken.tm_wday == -1);
}

// Whether the text holds a minus sign where an offset's hour begins, after the
// white space that %d skips; "-00:30" reads as hour 0, so the sign must come
// from the text itself.
bool OffsetIsNegative(const std::string& text, size_t position) {
    size_t i = position;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    return i < text.size() && text[i] == '-';
}

// The fields of a time text as one of its forms reads them. Each is read wider
// than an int, so that a number beyond one shows as such instead of being cut to
// its low 32 bits; numbers beyond a long long read as its limits.
struct TimeFields {
    long long year = 0;
    long long month = 0;
    long long day = 0;
    long long hour = 0;
    long long minute = 0;
    long long seconds = 0;  // whole seconds, read as an integer: a float would round them
    long long offsetHours = 0;
    long long offsetMinutes = 0;
    size_t offsetStart = 0;  // where the offset's text begins
};

bool FitsInt(long long value) { return value >= INT_MIN && value <= INT_MAX; }

// Whether the text reads as a form: `head` converts the date, the time and the
// whole seconds; a fraction of the seconds (a point and any digits) is dropped;
// `offset`, when given, converts the offset's hours and minutes after it.
bool ReadForm(const std::string& text, const char* head, const char* offset, TimeFields& fields) {
    int headEnd = 0;
    if (sscanf(text.c_str(), head, &fields.year, &fields.month, &fields.day, &fields.hour, &fields.minute,
               &fields.seconds, &headEnd) != 6) {
        return false;
    }
    if (offset == nullptr) {
        return true;
    }
    size_t position = static_cast<size_t>(headEnd);
    if (position < text.size() && text[position] == '.') {
        position = text.find_first_not_of("0123456789", position + 1);
        if (position == std::string::npos) {
            return false;
        }
    }
    fields.offsetStart = position;
    return sscanf(text.c_str() + position, offset, &fields.offsetHours, &fields.offsetMinutes) == 2;
}

// Unix seconds of a time text, or nothing when the text has none of the accepted
// forms or its fields name no time that exists.
std::optional<time_t> ReadTimeText(const std::string& text) {
    // Tried in this order. Text after the last conversion plays no part, so the
    // forms without an offset need not look past the seconds.
    TimeFields fields;
    bool withOffset = true;
    if (ReadForm(text, "%lld-%lld-%lldT%lld:%lld:%lld%n", "%lld:%lld", fields) ||
        ReadForm(text, "%4lld%2lld%2lldT%2lld%2lld%lld%n", "%3lld:%2lld", fields)) {
        withOffset = true;
    } else if (ReadForm(text, "%lld-%lld-%lldT%lld:%lld:%lld%n", nullptr, fields) ||
               ReadForm(text, "%4lld%2lld%2lldT%2lld%2lld%lld%n", nullptr, fields)) {
        withOffset = false;
    } else {
        return std::nullopt;
    }

    // A field beyond an int names no time: the broken-down time cannot hold it, nor
    // a year or month beyond one once 1900 or 1 is taken off. An offset's hours and
    // minutes follow the same rule where the form has an offset; a form without one
    // has offset zero, whatever an earlier form left in those fields.
    if (!FitsInt(fields.year) || !FitsInt(fields.year - 1900) || !FitsInt(fields.month) ||
        !FitsInt(fields.month - 1) || !FitsInt(fields.day) || !FitsInt(fields.hour) ||
        !FitsInt(fields.minute) || !FitsInt(fields.seconds)) {
        return std::nullopt;
    }
    if (withOffset && (!FitsInt(fields.offsetHours) || !FitsInt(fields.offsetMinutes))) {
        return std::nullopt;
    }

    int64_t offset = 0;
    if (withOffset) {
        int64_t minutes = fields.offsetMinutes;
        if (OffsetIsNegative(text, fields.offsetStart)) {
            // West of UTC: the minutes count in the hour's direction, also
            // when the hour reads as zero ("-00:30").
            minutes = -minutes;
        }
        offset = static_cast<int64_t>(fields.offsetHours) * 3600 + minutes * 60;
    }

    std::tm broken{};
    broken.tm_year = static_cast<int>(fields.year - 1900);
    broken.tm_mon = static_cast<int>(fields.month - 1);
    broken.tm_mday = static_cast<int>(fields.day);
    broken.tm_hour = static_cast<int>(fields.hour);
    broken.tm_min = static_cast<int>(fields.minute);
    broken.tm_sec = static_cast<int>(fields.seconds);
    broken.tm_wday = -1;
    broken.tm_yday = 0;
    broken.tm_isdst = -1;
    errno = 0;
    const time_t utc = timegm(&broken);
    // Fields that normalise to a year beyond the broken-down time's (day 2147483647 of
    // the year 2147483647) name no time at all; without this they would come back as
    // -1 shifted by the offset, a real time shortly before 1970.
    if (ConversionFailed(utc, broken)) {
        return std::nullopt;
    }
    return offset == 0 ? utc : utc - offset;
}

// (seconds + the seconds from 1601 to 1970) * unitsPerSecond, without overflow:
// a count beyond a long stops at its limit.
long CountSince1601(long seconds, long unitsPerSecond) {
    long since1601 = 0;
    if (__builtin_add_overflow(seconds, kSecondsFrom1601To1970, &since1601)) {
        return LONG_MAX;  // only a sum beyond the highest long overflows: the epoch is positive
    }
    long count = 0;
    if (__builtin_mul_overflow(since1601, unitsPerSecond, &count)) {
        return since1601 < 0 ? LONG_MIN : LONG_MAX;
    }
    return count;
}

}  // namespace

namespace Misc::Time {

time_t GetCurrentTimeStamp() { return time(nullptr); }

long ConvertMsToUnixTimeStamp(long value) { return value / 1000000 - kSecondsFrom1601To1970; }

long ConvertUnixToMsTimeStamp(long seconds) { return CountSince1601(seconds, 1000000); }

long ConvertUnixToMsFileTime(long seconds) { return CountSince1601(seconds, 10000000); }

time_t GetUtcTime(long time) {
    std::tm broken = quorv_gmtime(time);
    // Loading the zone first keeps errno clean of what reading the zone files leaves.
    tzset();
    broken.tm_wday = -1;
    errno = 0;
    const time_t local = mktime(&broken);
    if (ConversionFailed(local, broken)) {
        QUORV_THROW(std::runtime_error, "Unable to mktime");
    }
    return local;
}

std::string GetUtcTimeString(long time) {
    try {
        const std::tm broken = quorv_gmtime(time);
        // Four digits for every year the form can show, 0 to 9999: strftime's %Y
        // does not pad the years below 1000.
        const long long year = static_cast<long long>(broken.tm_year) + 1900;
        if (year < 0 || year > 9999) {
            return kUtcFailureText;
        }
        return GetTimeString(static_cast<int>(year), broken.tm_mon + 1, broken.tm_mday, broken.tm_hour,
                             broken.tm_min, broken.tm_sec);
    } catch (const std::exception&) {
        return kUtcFailureText;
    }
}

std::string GetCurrentTimeStampString() { return GetUtcTimeString(GetCurrentTimeStamp()); }

std::wstring GetCurrentTimeStampWstring() {
    return Misc::StringUtils::Utf8ToWstring(GetCurrentTimeStampString());
}

std::string GetUtcMsTimeString(long milliseconds) { return GetUtcTimeString(milliseconds / 1000); }

std::string GetTimeString(int year, int month, int day, int hour, int minute, int second) {
    char buffer[100];
    snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", year, month, day, hour, minute, second);
    return buffer;
}

time_t UTCStringToUnixTimeStamp(const std::string& text) {
    const std::optional<time_t> seconds = ReadTimeText(text);
    if (!seconds) {
        QUORV_LOGGER(Logger::Error, "Invalid time format: {}", text);
        return -1;
    }
    return *seconds;
}

}  // namespace Misc::Time

namespace Misc::StringUtils {

std::string GetQuorvPrefix(const std::string& name) {
    const time_t now = Misc::Time::GetCurrentTimeStamp();
    const std::tm broken = quorv_gmtime(now);
    std::ostringstream stream;
    // The program's global locale may group digits ("1.797.189.806"): the seconds
    // are plain digits whatever it is.
    stream.imbue(std::locale::classic());
    stream << "QUORV_" << name << std::put_time(&broken, "%Y%m%d_%H%M%S") << "_" << now;
    return stream.str();
}

}  // namespace Misc::StringUtils
