#pragma once
// Sets the process's file mode creation mask for one test and puts the previous
// mask back when the test ends.

#include <sys/types.h>

namespace QuorvTest {

class UmaskScope {
public:
    explicit UmaskScope(mode_t mask);
    ~UmaskScope();
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t previous;
};

}  // namespace QuorvTest
