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
#include <utility>
#include <vector>

#include "testsupport/ChildRun.h"

namespace QuorvTest {

namespace {

constexpr unsigned int kArchOffset = offsetof(seccomp_data, arch);
constexpr unsigned int kNumberOffset = offsetof(seccomp_data, nr);
// The low halves of the 64-bit arguments (x86-64 is little-endian).
constexpr unsigned int kFirstArgumentOffset = offsetof(seccomp_data, args);
constexpr unsigned int kSecondArgumentOffset = offsetof(seccomp_data, args) + sizeof(__u64);
constexpr unsigned int kFifthArgumentOffset = offsetof(seccomp_data, args) + 4 * sizeof(__u64);

// statmount, which the C library's headers here do not name yet (one number on every
// architecture, as for every call added since Linux 5.1).
#ifdef SYS_statmount
constexpr unsigned int kStatmount = SYS_statmount;
#else
constexpr unsigned int kStatmount = 457;
#endif

sock_filter Statement(unsigned short code, unsigned int value) { return BPF_STMT(code, value); }

sock_filter Jump(unsigned short code, unsigned int value, unsigned char whenTrue, unsigned char whenFalse) {
    return BPF_JUMP(code, value, whenTrue, whenFalse);
}

sock_filter ReturnError(int error) {
    return Statement(BPF_RET | BPF_K,
                     SECCOMP_RET_ERRNO | (static_cast<unsigned int>(error) & SECCOMP_RET_DATA));
}

sock_filter Allow() { return Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }

// `rules` behind a head that lets calls of another architecture pass and loads the
// system call number, which the rules then test.
std::vector<sock_filter> Program(std::initializer_list<sock_filter> rules) {
    std::vector<sock_filter> program = {
        Statement(BPF_LD | BPF_W | BPF_ABS, kArchOffset),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        Allow(),
        Statement(BPF_LD | BPF_W | BPF_ABS, kNumberOffset),
    };
    program.insert(program.end(), rules);
    return program;
}

// A program that fails every call of `numbers` with `error`.
std::vector<sock_filter> FailingCalls(std::initializer_list<unsigned int> numbers, int error) {
    std::vector<sock_filter> program = Program({});
    unsigned char comparisonsLeft = static_cast<unsigned char>(numbers.size());
    for (const unsigned int number : numbers) {
        // When equal, on past the comparisons left and the Allow, to the ReturnError.
        --comparisonsLeft;
        program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, number, comparisonsLeft + 1, 0));
    }
    program.push_back(Allow());
    program.push_back(ReturnError(error));
    return program;
}

// A program that fails the call `number` with `error` when the low half of its argument at
// `offset` passes `test` against `value` (BPF_JEQ: equals it; BPF_JSET: holds a bit of it).
std::vector<sock_filter> FailingCallWhen(unsigned int number, unsigned int offset, unsigned short test,
                                         unsigned int value, int error) {
    return Program({
        Jump(BPF_JMP | BPF_JEQ | BPF_K, number, 1, 0),
        Allow(),
        Statement(BPF_LD | BPF_W | BPF_ABS, offset),
        Jump(BPF_JMP | test | BPF_K, value, 0, 1),
        ReturnError(error),
        Allow(),
    });
}

// Async-signal-safe: system calls only.
bool InstallProgram(const std::vector<sock_filter>& program) {
    sock_fprog filter{};
    filter.len = static_cast<unsigned short>(program.size());
    filter.filter = const_cast<sock_filter*>(program.data());
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    // TSYNC: every thread of the process, not just the calling one.
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

}  // namespace

SyscallFilter SyscallFilter::FailingStatx(int error) {
    return SyscallFilter(FailingCalls({SYS_statx}, error));
}

SyscallFilter SyscallFilter::FailingFileHandles(int error) {
    return SyscallFilter(FailingCalls({SYS_name_to_handle_at, SYS_open_by_handle_at}, error));
}

SyscallFilter SyscallFilter::FailingFileHandlesWithFlag(unsigned int flag, int error) {
    return SyscallFilter(FailingCallWhen(SYS_name_to_handle_at, kFifthArgumentOffset, BPF_JSET, flag, error));
}

SyscallFilter SyscallFilter::FailingStatmount(int error) {
    return SyscallFilter(FailingCalls({kStatmount}, error));
}

bool SyscallFilter::Install() const { return InstallProgram(program); }

std::optional<std::string> RunUnder(const SyscallFilter& filter, const std::function<std::string()>& body) {
    return RunInChild([&filter] { return filter.Install(); }, body);
}

bool FailPipesFromNowOn(int flags, int error) {
    return InstallProgram(
        FailingCallWhen(SYS_pipe2, kSecondArgumentOffset, BPF_JEQ, static_cast<unsigned int>(flags), error));
}

bool FailThreadCreationFromNowOn() {
    return InstallProgram(Program({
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
    }));
}

bool FailChmodFromNowOn(int error) {
    return InstallProgram(FailingCalls({SYS_fchmod, SYS_chmod, SYS_fchmodat}, error));
}

}  // namespace QuorvTest
