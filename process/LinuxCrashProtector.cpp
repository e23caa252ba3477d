#include <malloc.h>
#include <unistd.h>

#include <stdexcept>

#include "core/Exception.h"
#include "process/CrashProtector.h"

namespace {

constexpr size_t kAlternateStackSize = 8192;

// What a parent sees as exit status 253.
constexpr unsigned int kCrashExitCode = static_cast<unsigned int>(-3);

struct sigaction GetSignalHandler(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action {};
    action.sa_sigaction = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    return action;
}

struct NamedSignal {
    int signum;
    const char* name;
};

constexpr NamedSignal kCrashSignals[] = {{SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"}, {SIGSEGV, "SIGSEGV"}};
constexpr NamedSignal kEndingSignals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGABRT, "SIGABRT"}};

}  // namespace

char* LinuxCrashProtector::alternate_stack = new char[kAlternateStackSize];

LinuxCrashProtector::LinuxCrashProtector(FrameworkInterface* iface, CrashProtectionType kind)
    : FrameworkObject(iface) {
    if (kind != CrashProtectionProcess && kind != CrashProtectionProcessAndThread) {
        return;
    }
    previousTerminateHandler = std::set_terminate(termination_callback);

    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = kAlternateStackSize;
    stack.ss_flags = 0;
    if (sigaltstack(&stack, nullptr) != 0) {
        QUORV_THROW(std::runtime_error, "Failed to set alternative stack");
    }

    const struct sigaction crashAction = GetSignalHandler(signal_handler);
    for (const NamedSignal& signal : kCrashSignals) {
        if (sigaction(signal.signum, &crashAction, nullptr) != 0) {
            QUORV_THROW(std::runtime_error, "Failed to register signal handler for {}", signal.name);
        }
    }
    const struct sigaction endingAction = GetSignalHandler(termination_handler);
    for (const NamedSignal& signal : kEndingSignals) {
        if (sigaction(signal.signum, &endingAction, nullptr) != 0) {
            QUORV_THROW(std::runtime_error, "Failed to register signal handler for {}", signal.name);
        }
    }

    mallopt(M_ARENA_MAX, 1);
}

LinuxCrashProtector::~LinuxCrashProtector() {
    if (previousTerminateHandler != nullptr) {
        std::set_terminate(previousTerminateHandler);
    }
}

void LinuxCrashProtector::termination_callback() {
    // Runs as the terminate handler and in signal context: _exit only.
    _exit(static_cast<int>(kCrashExitCode));
}

void LinuxCrashProtector::signal_handler(int signum, siginfo_t* info, void* context) {
    // Signal context, possibly on the alternate stack: ends the process at once.
    termination_handler(signum, info, context);
}

void LinuxCrashProtector::termination_handler(int, siginfo_t*, void*) {
    // Signal context: ends the process at once.
    termination_callback();
}
