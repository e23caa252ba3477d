#pragma once
// SigActionWrapper keeps one handler registered with the signal registry for its
// own lifetime (the daemon's SIGTERM handler, the SIGCHLD handler of a process
// wait). fnptr_ turns a callable with state into the plain function pointer that
// such a registration takes.

#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/FrameworkObject.h"
#include "process/SigActionManager.h"

class SigActionWrapper : public FrameworkObject {
public:
    // Registers `handler` for `signum` (see SigActionManager::RegisterHandler);
    // a failed registration leaves the constructor, and nothing is registered.
    SigActionWrapper(FrameworkInterface* iface, int signum, void (*handler)(int, siginfo_t*, void*));
    // Unregisters the handler; a failure becomes a Warning, never an exception.
    ~SigActionWrapper() override;

    SigActionWrapper(const SigActionWrapper&) = delete;
    SigActionWrapper& operator=(const SigActionWrapper&) = delete;

private:
    int signum;
    void (*handler)(int, siginfo_t*, void*);
};

// The slot of one fnptr_ instantiation. It holds a pointer to the current
// callable so that a call through a handed-out function reads it with one atomic
// load; the slot is never destroyed, nor is the callable it holds at exit.
template <class F>
struct storage {
    std::atomic<F*> callable{nullptr};
};

// Places a copy of `callable` in the static slot of this instantiation (one per
// N, callable type and function type) and returns a plain function that calls
// whatever callable the slot holds at the time of the call. The second argument
// only names the function type. A later call replaces the callable for every
// function handed out before, so the caller must make sure that none of them can
// run while the slot is replaced (for a signal handler: unregister it first).
// When copying the callable throws, the slot keeps the callable it had.
template <int N, class F, class R, class... Args>
auto fnptr_(F&& callable, R (*)(Args...)) -> R (*)(Args...) {
    using Callable = std::decay_t<F>;
    static constinit storage<Callable> s{};
    static constinit std::mutex m{};

    // The copy is made before the slot is touched.
    auto fresh = std::make_unique<Callable>(std::forward<F>(callable));
    Callable* previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(m);
        previous = s.callable.exchange(fresh.release(), std::memory_order_acq_rel);
    }
    delete previous;

    // Runs wherever the returned pointer is called, signal context included: one
    // atomic load, then the callable.
    return [](Args... args) -> R {
        return (*s.callable.load(std::memory_order_acquire))(std::forward<Args>(args)...);
    };
}
