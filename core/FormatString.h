#pragma once
// printf-style formatting into strings, used by the printf-style log entries and
// failure texts. Kept apart from the other string utilities so that the failure
// texts of core/Exception.h pull in nothing else.

#include <concepts>
#include <cstdarg>
#include <string>

namespace Misc::StringUtils {

namespace Detail {
template <typename Function>
struct ParameterOf;
template <typename Parameter>
struct ParameterOf<void(Parameter)> {
    using type = Parameter;
};
}  // namespace Detail

// The type of a parameter declared va_list. On x86-64 va_list is an array, so
// that parameter is a pointer, and 0, NULL and nullptr convert to it: a plain
// FormatString("%d", 0) would format through a null argument list instead of
// taking the variadic form. The argument-list forms below therefore take exactly
// this type and nothing that merely converts to it.
using ArgumentListParameter = Detail::ParameterOf<void(va_list)>::type;

template <typename List>
concept ArgumentList = std::same_as<List, ArgumentListParameter>;

// printf-style formatting of the variadic arguments. Every ordinary call comes
// here, so the compiler checks its arguments against the format.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));

// printf-style formatting of an argument list; the result is exactly the
// formatted text, or "vsprintf-error" when the output cannot be measured.
// Callable as std::string (*)(const char*, va_list).
template <ArgumentList List>
std::string FormatString(const char* format, List args) __attribute__((format(printf, 1, 0)));

// Wide twin of the argument-list form; the result is at most 2048 characters.
// Callable as std::wstring (*)(const wchar_t*, va_list).
template <ArgumentList List>
std::wstring FormatString(const wchar_t* format, List args);

// Each argument-list form is instantiated once, for that type, in FormatString.cpp.
extern template std::string FormatString(const char* format, ArgumentListParameter args);
extern template std::wstring FormatString(const wchar_t* format, ArgumentListParameter args);

}  // namespace Misc::StringUtils

// Sets the std::string `text` to the printf-style formatting of `format` with the
// variadic arguments that follow it: the body of every printf-style entry whose
// last named parameter is `format`. A macro, because va_start and va_end belong
// in the variadic function itself; the list is ended even when formatting throws.
#define QUORV_FORMAT_VARIADIC(text, format)                                        \
    do {                                                                           \
        va_list quorvFormatArgs;                                                   \
        va_start(quorvFormatArgs, format);                                         \
        try {                                                                      \
            (text) = ::Misc::StringUtils::FormatString((format), quorvFormatArgs); \
        } catch (...) {                                                            \
            va_end(quorvFormatArgs);                                               \
            throw;                                                                 \
        }                                                                          \
        va_end(quorvFormatArgs);                                                   \
    } while (0)
