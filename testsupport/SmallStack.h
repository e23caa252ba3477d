#pragma once
// Runs a piece of a test on a thread with a small stack, as the threads of a service
// have, so that work whose stack grows with its input overflows at once.

#include <cstddef>
#include <functional>

namespace QuorvTest {

// Runs `body` on a thread of its own whose stack is `bytes` long, and waits for it.
// Throws std::runtime_error when the thread cannot be made.
void RunOnStackOf(size_t bytes, const std::function<void()>& body);

}  // namespace QuorvTest
