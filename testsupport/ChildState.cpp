/*
 * Queries a child with waitid and WNOWAIT, which reports an ended child without reaping it, so the
 * same child can be queried again.
 */
#include "testsupport/ChildState.h"

#include <errno.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace QuorvTest {

void AwaitZombie(int pid) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
}

bool IsReaped(int pid) {
    siginfo_t info{};
    // ECHILD means the pid is no longer a waitable child, which for a known child means it was
    // reaped.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

bool IsZombie(int pid) {
    siginfo_t info{};
    // With WNOHANG, si_pid stays 0 while the child runs.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

}  // namespace QuorvTest
