/*
 * Records the working directory on construction and changes back to it on destruction, reporting a
 * failed chdir through gtest together with the path.
 */
#include "testsupport/WorkingDirectory.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <stdexcept>

namespace QuorvTest {

WorkingDirectoryScope::WorkingDirectoryScope() {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) == nullptr) {
        throw std::runtime_error("getcwd failed");
    }
    previous = buffer;
}

WorkingDirectoryScope::~WorkingDirectoryScope() { EXPECT_EQ(chdir(previous.c_str()), 0) << previous; }

}  // namespace QuorvTest
