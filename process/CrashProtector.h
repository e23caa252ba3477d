#pragma once
// threadFunction is the entry of every framework thread (the stream readers'
// reading threads): it creates the thread's CrashProtector, announces the thread
// to the host, runs the body and turns an escaping exception into a Warning.
// CrashProtector, with its Linux half LinuxCrashProtector, can make crashes and
// ending signals end the process at once with exit status 253.

#include <signal.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "core/FrameworkInterface.h"
#include "core/FrameworkObject.h"
#include "core/StringUtils.h"

// 0 and 1 both install protection; every other value installs nothing.
enum CrashProtectionType : int32_t {
    CrashProtectionProcess = 0,
    CrashProtectionProcessAndThread = 1,
    CrashProtectionNone = 2,  // what framework threads use
};

class LinuxCrashProtector : public FrameworkObject {
public:
    // Kinds 0 and 1, in this order: the terminate handler, the alternate signal
    // stack of the calling thread, handlers for SIGILL, SIGFPE, SIGSEGV, SIGINT,
    // SIGTERM and SIGABRT (replacing whatever was installed, the signal
    // registry's dispatcher included) and a single allocator arena. All but the
    // alternate stack are process-wide and stay after the object is gone. A
    // failed step throws; the steps before it stay in force.
    //
    // The alternate stack is the thread's own: every thread that installs
    // protection gets an area of its own, so that threads taking signals at the
    // same moment never run their handlers on the same memory. It has room for
    // the largest signal frame the kernel may build on this machine (the
    // system's minimum signal stack size, AT_MINSIGSTKSZ) plus 8192 bytes for
    // the handlers, and a guard page below it. The thread's first protector
    // makes and registers it; later ones, nested or not, find it registered and
    // keep it. It stays registered when the protectors are gone, as the signal
    // handlers stay, and it is released when the thread ends (for the main
    // thread: at exit): disabled first, by putting back the stack the thread
    // had before the area replaced it (SS_DISABLE when it had none), then
    // freed. A protector may thus end on any thread. An area that cannot be
    // disabled (the thread ends inside a handler running on it) is left mapped.
    LinuxCrashProtector(FrameworkInterface* iface, CrashProtectionType kind);
    // Puts back the terminate handler this object replaced, if it replaced one.
    // Leaves the thread's alternate stack in place.
    ~LinuxCrashProtector() override;

    LinuxCrashProtector(const LinuxCrashProtector&) = delete;
    LinuxCrashProtector& operator=(const LinuxCrashProtector&) = delete;

    // The terminate handler and the common end of both signal handlers: _exit
    // with status 253, without unwinding, exit handlers or output.
    static void termination_callback();
    // SIGILL, SIGFPE, SIGSEGV.
    static void signal_handler(int signum, siginfo_t* info, void* context);
    // SIGINT, SIGTERM, SIGABRT.
    static void termination_handler(int signum, siginfo_t* info, void* context);

private:
    std::terminate_handler previousTerminateHandler = nullptr;  // set only when this object installed its own
};

class CrashProtector {
public:
    CrashProtector(FrameworkInterface* iface, CrashProtectionType kind);
    virtual ~CrashProtector();

    CrashProtector(const CrashProtector&) = delete;
    CrashProtector& operator=(const CrashProtector&) = delete;

private:
    [[maybe_unused]] CrashProtectionType kind;  // kept for the object's life; only linuxProtector acts on it
    LinuxCrashProtector linuxProtector;
};

// Entry of a framework thread: runs body(args...) under a protector that
// installs nothing, after announcing the thread as `name` through `iface`, which
// must not be null. Lets no exception out: one that escapes becomes a Warning
// through the host, and the thread ends normally.
template <class Body, class... Args>
void threadFunction(FrameworkInterface* iface, std::wstring name, Body&& body, Args&&... args) {
    try {
        CrashProtector protector(iface, CrashProtectionNone);
        iface->AddCurrentThreadInfo(name.c_str());
        std::invoke(std::forward<Body>(body), std::forward<Args>(args)...);
    } catch (const std::exception& error) {
        QUORV_LOG(iface, Logger::Warning, "Received an error in thread named {}. Exception: {}.",
                  Misc::StringUtils::ToUtf8(name), error.what());
    } catch (...) {
        QUORV_LOG(iface, Logger::Warning, "Received an unknown error in thread named {}",
                  Misc::StringUtils::ToUtf8(name));
    }
}
