#pragma once
// What became of a child process of the test, learnt without reaping it: tests
// of Process and its run functions tell a running child, a zombie and a reaped
// one apart with these.

namespace QuorvTest {

// Blocks until the child `pid` has ended, without reaping it: it stays a zombie.
void AwaitZombie(int pid);

// Whether the child `pid` has been reaped already (by anybody).
bool IsReaped(int pid);

// Whether the child `pid` has ended but is not reaped yet.
bool IsZombie(int pid);

}  // namespace QuorvTest
