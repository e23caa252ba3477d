/*
 * Checks each row's errno value against the C library's expected text, including the generic text
 * for unknown positive and negative numbers, and checks that the caller's errno survives the call.
 */
#include "core/Error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>

namespace {

struct ErrorTextCase {
    int errorNumber;
    const char* text;
};

class ErrorMessage : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(ErrorMessage, GivesTheCLibraryTextAndKeepsErrno) {
    const ErrorTextCase& row = GetParam();
    // EXDEV matches no row's number, so a changed errno would show in the next check.
    errno = EXDEV;
    EXPECT_EQ(Error::GetErrorMessage(row.errorNumber), row.text);
    EXPECT_EQ(errno, EXDEV);
}

// Each row runs as its own test instance.
INSTANTIATE_TEST_SUITE_P(Numbers, ErrorMessage,
                         ::testing::Values(ErrorTextCase{0, "Success"},
                                           ErrorTextCase{ENOENT, "No such file or directory"},
                                           ErrorTextCase{EACCES, "Permission denied"},
                                           ErrorTextCase{EINTR, "Interrupted system call"},
                                           ErrorTextCase{123456, "Unknown error 123456"},
                                           ErrorTextCase{-1, "Unknown error -1"}));

}  // namespace
