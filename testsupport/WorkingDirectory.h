#pragma once
// Puts the process's working directory back when a test that changed it ends.

#include <string>

namespace QuorvTest {

class WorkingDirectoryScope {
public:
    // Notes the current working directory; throws std::runtime_error when it cannot.
    WorkingDirectoryScope();
    // Changes back to it (a failure is recorded as a test failure).
    ~WorkingDirectoryScope();
    WorkingDirectoryScope(const WorkingDirectoryScope&) = delete;
    WorkingDirectoryScope& operator=(const WorkingDirectoryScope&) = delete;

private:
    std::string previous;
};

}  // namespace QuorvTest
