/*
 * Subtracts on steady_clock, which never goes back, and truncates the difference to whole
 * milliseconds.
 */
#include "testsupport/Elapsed.h"

namespace QuorvTest {

long MsSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
}

}  // namespace QuorvTest
