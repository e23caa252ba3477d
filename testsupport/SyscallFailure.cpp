#include "testsupport/SyscallFailure.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <initializer_list>
#include <vector>

namespace QuorvTest {

namespace {

constexpr unsigned int kArchOffset = offsetof(seccomp_data, arch);
constexpr unsigned int kNumberOffset = offsetof(seccomp_data, nr);
// The low halves of the 64-bit arguments (x86-64 is little-endian).
constexpr unsigned int kFirstArgumentOffset = offsetof(seccomp_data, args);
constexpr unsigned int kSecondArgumentOffset = offsetof(seccomp_data, args) + sizeof(__u64);

sock_filter Statement(unsigned short code, unsigned int value) { return BPF_STMT(code, value); }

sock_filter Jump(unsigned short code, unsigned int value, unsigned char whenTrue, unsigned char whenFalse) {
    return BPF_JUMP(code, value, whenTrue, whenFalse);
}

sock_filter ReturnError(int error) {
    return Statement(BPF_RET | BPF_K,
                     SECCOMP_RET_ERRNO | (static_cast<unsigned int>(error) & SECCOMP_RET_DATA));
}

sock_filter Allow() { return Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }

// Installs `rules` behind a head that lets calls of another architecture pass
// and loads the system call number, which the rules then test.
bool Install(const std::vector<sock_filter>& rules) {
    std::vector<sock_filter> program = {
        Statement(BPF_LD | BPF_W | BPF_ABS, kArchOffset),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        Allow(),
        Statement(BPF_LD | BPF_W | BPF_ABS, kNumberOffset),
    };
    program.insert(program.end(), rules.begin(), rules.end());
    sock_fprog filter{};
    filter.len = static_cast<unsigned short>(program.size());
    filter.filter = program.data();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    // TSYNC: every thread of the process, not just the calling one.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

}  // namespace

bool FailPipesFromNowOn(int flags, int error) {
    return Install({
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_pipe2, 1, 0),
        Allow(),
        Statement(BPF_LD | BPF_W | BPF_ABS, kSecondArgumentOffset),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(flags), 0, 1),
        ReturnError(error),
        Allow(),
    });
}

bool FailThreadCreationFromNowOn() {
    return Install({
        // clone3 takes its flags through a pointer the filter cannot follow:
        // refuse it as unknown, and the C library falls back to clone.
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        ReturnError(ENOSYS),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
        Allow(),
        Statement(BPF_LD | BPF_W | BPF_ABS, kFirstArgumentOffset),
        Jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1),
        ReturnError(EAGAIN),
        Allow(),
    });
}

bool FailChmodFromNowOn(int error) {
    return Install({
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 3, 0),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_chmod, 2, 0),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 1, 0),
        Allow(),
        ReturnError(error),
    });
}

bool FailCallsFromNowOn(std::initializer_list<long> numbers, int error) {
    // One test per number, each jumping over the tests after it and the Allow to the
    // refusal when it matches.
    std::vector<sock_filter> rules;
    unsigned char remaining = static_cast<unsigned char>(numbers.size());
    for (const long number : numbers) {
        --remaining;
        rules.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number),
                             static_cast<unsigned char>(remaining + 1), 0));
    }
    rules.push_back(Allow());
    rules.push_back(ReturnError(error));
    return Install(rules);
}

}  // namespace QuorvTest
