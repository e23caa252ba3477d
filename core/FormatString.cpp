/*
 * Turns a printf-style format and its arguments into text: the variadic form collects its
 * arguments with QUORV_FORMAT_VARIADIC and passes them to the narrow argument-list form.
 */
#include "core/FormatString.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>

namespace Misc::StringUtils {

std::string FormatString(const char* format, ...) {
    std::string text;
    QUORV_FORMAT_VARIADIC(text, format);
    return text;
}

template <ArgumentList List>
std::string FormatString(const char* format, List args) {
    // An argument list can be walked only once, so the measuring pass uses a copy and leaves args
    // for the real write.
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) {
        return "vsprintf-error";
    }
    std::string text(static_cast<size_t>(length), '\0');
    if (length > 0) {
        // The +1 lets vsnprintf put its NUL in the terminator slot after the text; an empty result
        // needs no write.
        vsnprintf(text.data(), text.size() + 1, format, args);
    }
    return text;
}

template <ArgumentList List>
std::wstring FormatString(const wchar_t* format, List args) {
    constexpr size_t kLongest = 2048;
    std::wstring buffer(256, L'\0');
    // vswprintf reports no needed length, only failure, so the buffer doubles from 256 to 512,
    // 1024 and 2048; a failure at 2048 returns that whole buffer unshrunk.
    for (;;) {
        va_list attempt;
        va_copy(attempt, args);
        const int length = vswprintf(buffer.data(), buffer.size() + 1, format, attempt);
        va_end(attempt);
        if (length >= 0) {
            buffer.resize(static_cast<size_t>(length));
            return buffer;
        }
        if (buffer.size() >= kLongest) {
            return buffer;
        }
        buffer.resize(buffer.size() * 2, L'\0');
    }
}

template std::string FormatString(const char* format, ArgumentListParameter args);
template std::wstring FormatString(const wchar_t* format, ArgumentListParameter args);

}  // namespace Misc::StringUtils
