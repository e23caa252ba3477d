#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "core/Exception.h"
#include "process/CrashProtector.h"

namespace {

// Room for the handlers' own frames, beyond the signal frame the kernel builds.
constexpr size_t kHandlerRoom = 8192;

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

// The most a signal frame may take on this machine: the kernel's figure, which grows with
// the register state it saves (AMX tiles take several KiB), else the C library's constant.
size_t SignalFrameRoom() {
    size_t room = MINSIGSTKSZ;
    const long configured = sysconf(_SC_MINSIGSTKSZ);
    if (configured > 0) {
        room = std::max(room, static_cast<size_t>(configured));
    }
    return std::max(room, static_cast<size_t>(getauxval(AT_MINSIGSTKSZ)));
}

bool Enabled(const stack_t& stack) { return (stack.ss_flags & SS_DISABLE) == 0; }

// The alternate signal stack of one thread: made by its first protector of kind 0 or 1
// and kept until the thread ends, since the signal actions (SA_ONSTACK) outlive the
// protectors. Only ever touched by its own thread, outside signal context.
class ThreadAlternateStack {
public:
    ThreadAlternateStack() = default;
    ~ThreadAlternateStack() { Release(); }

    ThreadAlternateStack(const ThreadAlternateStack&) = delete;
    ThreadAlternateStack& operator=(const ThreadAlternateStack&) = delete;

    // Registers the area, made at the first call, as the calling thread's alternate
    // stack unless it is so already. False when it cannot be made or registered (also
    // while the thread runs on another alternate stack).
    bool Install() {
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0) {
            return false;
        }
        if (mapping != nullptr && Enabled(current) && current.ss_sp == area.ss_sp) {
            return true;  // a protector made before on this thread registered it
        }
        if (mapping == nullptr && !Map()) {
            return false;
        }
        stack_t replaced{};
        if (sigaltstack(&area, &replaced) != 0) {
            return false;
        }
        displaced = replaced;
        return true;
    }

private:
    // A guard page below the area, so that a handler that overruns it faults (the
    // kernel then ends the process) rather than writing over other memory.
    bool Map() {
        const long pageSize = sysconf(_SC_PAGESIZE);
        const size_t page = pageSize > 0 ? static_cast<size_t>(pageSize) : 4096;
        const size_t usable = (SignalFrameRoom() + kHandlerRoom + page - 1) / page * page;
        void* const start =
            mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (start == MAP_FAILED) {
            return false;
        }
        if (mprotect(start, page, PROT_NONE) != 0) {
            munmap(start, usable + page);
            return false;
        }
        mapping = static_cast<char*>(start);
        mappingSize = usable + page;
        area.ss_sp = mapping + page;
        area.ss_size = usable;
        area.ss_flags = 0;
        return true;
    }

    // The area leaves service before it is freed: a signal must never find a freed area
    // registered. What it replaced is put back (under ASan that is ASan's own stack,
    // which ASan frees after this at the thread's end).
    void Release() {
        if (mapping == nullptr) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0) {
            return;  // unknown whether it is registered: left mapped
        }
        if (Enabled(current) && current.ss_sp == area.ss_sp) {
            stack_t previous{};
            if (Enabled(displaced)) {
                previous = displaced;
                previous.ss_flags &= ~SS_ONSTACK;  // a state the query reports, not a request
            } else {
                previous.ss_flags = SS_DISABLE;
            }
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            // Fails only while the thread runs on the area; then it must stay.
            if (sigaltstack(&previous, nullptr) != 0 && sigaltstack(&off, nullptr) != 0) {
                return;
            }
        }
        munmap(mapping, mappingSize);
        mapping = nullptr;
    }

    char* mapping = nullptr;
    size_t mappingSize = 0;
    stack_t area{};
    stack_t displaced{};  // what the last registration replaced
};

thread_local ThreadAlternateStack t_alternateStack;

}  // namespace

LinuxCrashProtector::LinuxCrashProtector(FrameworkInterface* iface, CrashProtectionType kind)
    : FrameworkObject(iface) {
    if (kind != CrashProtectionProcess && kind != CrashProtectionProcessAndThread) {
        return;
    }
    previousTerminateHandler = std::set_terminate(termination_callback);

    if (!t_alternateStack.Install()) {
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
