#pragma once
// Checks failure texts of the form "EXCEPTION [function(line)] - message"
// without pinning the line number, which moves with every edit of the source.

#include <gmock/gmock.h>

#include <stdexcept>
#include <string>

namespace QuorvTest {

// Whether `text` is exactly the failure text of `function` with `message`, for
// any decimal line number.
bool IsFailureText(const std::string& text, const std::string& function, const std::string& message);

// Matcher over a failure text (std::string) with the same rule.
MATCHER_P2(FailureTextIs, function, message,
           std::string("is the failure text of ") + ::testing::PrintToString(std::string(function)) +
               " with " + ::testing::PrintToString(std::string(message))) {
    return ::QuorvTest::IsFailureText(std::string(arg), function, message);
}

// The what() of the std::exception (or derived) that `call` throws; records a
// test failure and returns "" when it throws nothing.
template <typename Call>
std::string ThrownText(Call&& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    ADD_FAILURE() << "expected an exception, none was thrown";
    return std::string();
}

// The what() of the std::runtime_error that `call` throws, or "" when it
// returns; for calls that may as well succeed. Other exceptions pass through.
template <typename Call>
std::string FailureOf(Call&& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return std::string();
}

}  // namespace QuorvTest
