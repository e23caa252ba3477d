// Time conversions: 1601-based counts, UTC texts, the local zone and the
// parsing of time texts.

#include "core/TimeUtils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/Exception.h"
#include "core/Logger.h"
#include "core/StringUtils.h"

namespace {

// Seconds from 1601-01-01 00:00 UTC to 1970-01-01 00:00 UTC.
constexpr long kSecondsFrom1601To1970 = 11644473600L;

constexpr const char* kUtcFormat = "%Y-%m-%dT%H:%M:%SZ";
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
bool OffsetIsNegative(const std::string& text, int position) {
    size_t i = static_cast<size_t>(position);
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) {
        ++i;
    }
    return i < text.size() && text[i] == '-';
}

// Unix seconds of a time text, or nothing when the text has none of the accepted
// forms or its fields name no time that exists.
std::optional<time_t> ReadTimeText(const std::string& text) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int offsetHours = 0;
    int offsetMinutes = 0;
    float seconds = 0;
    int offsetStart = 0;  // where the offset's text begins (%n counts no conversion)

    const char* input = text.c_str();
    bool withOffset = true;
    if (sscanf(input, "%d-%d-%dT%d:%d:%f%n%d:%d", &year, &month, &day, &hour, &minute, &seconds, &offsetStart,
               &offsetHours, &offsetMinutes) == 8 ||
        sscanf(input, "%4d%2d%2dT%2d%2d%f%n%3d:%2d", &year, &month, &day, &hour, &minute, &seconds,
               &offsetStart, &offsetHours, &offsetMinutes) == 8) {
        withOffset = true;
    } else if (sscanf(input, "%d-%d-%dT%d:%d:%fZ", &year, &month, &day, &hour, &minute, &seconds) == 6 ||
               sscanf(input, "%4d%2d%2dT%2d%2d%fZ", &year, &month, &day, &hour, &minute, &seconds) == 6) {
        withOffset = false;
    } else {
        return std::nullopt;
    }

    // Fields that do not fit the broken-down time (a year or month at the int
    // limits, seconds such as "inf" or "1e30") cannot be converted without overflow.
    const long long tmYear = static_cast<long long>(year) - 1900;
    const long long tmMonth = static_cast<long long>(month) - 1;
    if (tmYear < INT_MIN || tmMonth < INT_MIN || !std::isfinite(seconds) ||
        seconds < static_cast<float>(INT_MIN) || seconds >= static_cast<float>(INT_MAX)) {
        return std::nullopt;
    }

    int64_t offset = 0;
    if (withOffset) {
        int64_t minutes = offsetMinutes;
        if (OffsetIsNegative(text, offsetStart)) {
            // West of UTC: the minutes count in the hour's direction, also
            // when the hour reads as zero ("-00:30").
            minutes = -minutes;
        }
        offset = static_cast<int64_t>(offsetHours) * 3600 + minutes * 60;
    }

    std::tm broken{};
    broken.tm_year = static_cast<int>(tmYear);
    broken.tm_mon = static_cast<int>(tmMonth);
    broken.tm_mday = day;
    broken.tm_hour = hour;
    broken.tm_min = minute;
    broken.tm_sec = static_cast<int>(seconds);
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

}  // namespace

namespace Misc::Time {

time_t GetCurrentTimeStamp() { return time(nullptr); }

long ConvertMsToUnixTimeStamp(long value) { return value / 1000000 - kSecondsFrom1601To1970; }

long ConvertUnixToMsTimeStamp(long seconds) { return (seconds + kSecondsFrom1601To1970) * 1000000; }

long ConvertUnixToMsFileTime(long seconds) { return seconds * 10000000 + kSecondsFrom1601To1970 * 10000000; }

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
        char buffer[21];
        if (strftime(buffer, sizeof buffer, kUtcFormat, &broken) == 0) {
            return kUtcFailureText;
        }
        return buffer;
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
    stream << "QUORV_" << name << std::put_time(&broken, "%Y%m%d_%H%M%S") << "_" << now;
    return stream.str();
}

}  // namespace Misc::StringUtils
