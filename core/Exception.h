#pragma once
// Failure texts of the framework. Every failure raised as an exception carries
// "EXCEPTION [function(line)] - message"; the prefix is built here and nowhere
// else. Use QUORV_THROW for fmt-style messages and QUORV_THROW_PRINTF for
// printf-style ones; __func__ gives the unqualified name the texts require (a
// constructor's class name, "~Class" for a destructor, "operator()" in a lambda).

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <utility>

#include "core/FormatString.h"

namespace Quorv {

template <typename... Args>
std::string FailureText(const char* function, int line, fmt::format_string<Args...> format, Args&&... args) {
    std::string text = fmt::format("EXCEPTION [{}({})] - ", function, line);
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    return text;
}

}  // namespace Quorv

// The failure text for the calling function and line, fmt-style.
#define QUORV_FAILURE(text_format, ...) \
    ::Quorv::FailureText(__func__, __LINE__, text_format __VA_OPT__(, ) __VA_ARGS__)

// The failure text for the calling function and line, printf-style; `text_format`
// must be a string literal, joined to the prefix at compile time.
#define QUORV_FAILURE_PRINTF(text_format, ...)                                       \
    ::Misc::StringUtils::FormatString("EXCEPTION [%s(%d)] - " text_format, __func__, \
                                      static_cast<int>(__LINE__) __VA_OPT__(, ) __VA_ARGS__)

#define QUORV_THROW(ExceptionType, text_format, ...) \
    throw ExceptionType(QUORV_FAILURE(text_format __VA_OPT__(, ) __VA_ARGS__))

#define QUORV_THROW_PRINTF(ExceptionType, text_format, ...) \
    throw ExceptionType(QUORV_FAILURE_PRINTF(text_format __VA_OPT__(, ) __VA_ARGS__))
