#pragma once
// printf-style formatting into strings, used by the printf-style log entries and
// failure texts. Kept apart from the other string utilities so that the failure
// texts of core/Exception.h pull in nothing else.

#include <cstdarg>
#include <string>

namespace Misc::StringUtils {

// printf-style formatting of the variadic arguments.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting of an argument list; the result is exactly the
// formatted text, or "vsprintf-error" when the output cannot be measured.
std::string FormatString(const char* format, va_list args);

// Wide twin of the argument-list form; the result is at most 2048 characters.
std::wstring FormatString(const wchar_t* format, va_list args);

// On x86-64 a va_list parameter is a pointer, so a plain call such as
// FormatString("%d", 0) or FormatString("%s", nullptr) would convert its one
// argument to va_list and pick the overload above. This template is an exact
// match for any ordinary argument list and forwards to the variadic form; a
// real va_list still prefers the non-template overload.
template <typename... Args>
requires(sizeof...(Args) > 0) std::string FormatString(const char* format, Args... args) {
    using Variadic = std::string (*)(const char*, ...);
    return static_cast<Variadic>(&FormatString)(format, args...);
}

}  // namespace Misc::StringUtils

// Sets the std::string `text` to the printf-style formatting of `format` with the
// variadic arguments that follow it: the body of every printf-style entry whose
// last named parameter is `format`. A macro, because va_start and va_end belong
// in the variadic function itself; the list is ended even when formatting throws.
#define QUORV_FORMAT_VARIADIC(text, format)                                       \
    do {                                                                          \
        va_list quorvFormatArgs;                                                  \
        va_start(quorvFormatArgs, format);                                        \
        try {                                                                     \
            (text) = ::Misc::StringUtils::FormatString((format), quorvFormatArgs); \
        } catch (...) {                                                           \
            va_end(quorvFormatArgs);                                              \
            throw;                                                                \
        }                                                                         \
        va_end(quorvFormatArgs);                                                  \
    } while (0)
