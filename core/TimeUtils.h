#pragma once
// Time conversions of the framework: Unix seconds, counts since 1601-01-01,
// UTC calendar texts and the local time zone, and time-stamped names. File
// information shows its times with GetUtcTimeString. The clock reads in
// milliseconds and on the monotonic clock live in core/Chrono.h.

#include <ctime>
#include <string>

namespace Misc::Time {

// Whole seconds since 1970-01-01 00:00 UTC.
time_t GetCurrentTimeStamp();

// Microseconds since 1601-01-01 to Unix seconds (truncating), and back.
long ConvertMsToUnixTimeStamp(long value);
long ConvertUnixToMsTimeStamp(long seconds);
// Unix seconds to 100-nanosecond intervals since 1601-01-01.
long ConvertUnixToMsFileTime(long seconds);
// Both counts since 1601 are exact wherever they fit a long, and stop at
// LONG_MIN or LONG_MAX where they do not.

// The UTC calendar time of `time` read back as local standard time: `time`
// minus the local zone's standard offset. Throws std::runtime_error when the
// time cannot be broken down or converted.
time_t GetUtcTime(long time);

// "YYYY-MM-DDTHH:MM:SSZ", the year in four digits from 0000 to 9999 (0999 for
// 999), or "1900-01-01T00:00:00Z" for a time that cannot be written that way: a
// year before 0 or from 10000 on. Never throws for a bad time.
std::string GetUtcTimeString(long time);
std::string GetCurrentTimeStampString();
std::wstring GetCurrentTimeStampWstring();
// Milliseconds since 1970, the milliseconds dropped (truncating toward zero).
std::string GetUtcMsTimeString(long milliseconds);

// The six fields as "%04d-%02d-%02dT%02d:%02d:%02dZ", neither checked nor normalised.
std::string GetTimeString(int year, int month, int day, int hour, int minute, int second);

// Unix seconds of a time text "Y-M-DTh:m:s" or "YYYYMMDDThhmmss", each with a
// "+hh:mm" / "-hh:mm" offset or without one; -1 (and an Error log line) when
// the text has none of these forms or its fields name no time that exists: a
// year, month, day, hour, minute, seconds, offset hours or offset minutes
// beyond an int (never cut to fit one: "4294969296" is no year 2000), or a
// year beyond what the broken-down time holds. A -1 without the line is the
// real second 1969-12-31T23:59:59Z. The seconds are read exactly as a whole
// number; a fraction after them (".999") is dropped, never rounded. Fields
// within an int but out of their range are normalised (month 13 is January of
// the next year).
time_t UTCStringToUnixTimeStamp(const std::string& text);

}  // namespace Misc::Time

namespace Misc::StringUtils {

// "QUORV_" + name + the current UTC time as "%Y%m%d_%H%M%S" + "_" + the same
// time in Unix seconds, all in plain digits whatever the global locale groups.
std::string GetQuorvPrefix(const std::string& name);

}  // namespace Misc::StringUtils
