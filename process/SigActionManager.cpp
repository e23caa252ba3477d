#include "process/SigActionManager.h"

#include <errno.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>

#include "core/Error.h"
#include "core/Exception.h"

// How the registry stays sound in signal context: a dispatch may interrupt any
// thread at any point, including one that is itself changing the registry, so it
// must never wait. Dispatches therefore read only the static per-signal slots
// below, which are never destroyed: an immutable handler list, published with one
// atomic exchange, and a count of the dispatches in progress. A change builds a
// new list, publishes it and frees the old one only after every dispatch that
// might still read it has left. Changes wait for dispatches; dispatches never
// wait for anything.

namespace {

// Counts the dispatches in progress for one signal, in two halves: a change
// flips the half that new dispatches enter and waits for the other to drain, so
// it waits only for dispatches that began before it, and a steady stream of
// signals cannot hold it up for ever.
class DispatchCounter {
public:
    // Async-signal-safe: one load and one addition, no waiting.
    unsigned Enter() noexcept {
        const unsigned half = phase.load() & 1U;
        running[half].fetch_add(1);
        return half;
    }

    // Async-signal-safe.
    void Leave(unsigned half) noexcept { running[half].fetch_sub(1); }

    // Returns once every dispatch that entered before the call has left. Both
    // halves are drained: a dispatch that read the phase before an earlier flip
    // may have entered the half that looks idle. Callers must be serialised.
    void WaitForEarlierDispatches() noexcept {
        for (int round = 0; round < 2; ++round) {
            const unsigned draining = phase.load() & 1U;
            phase.store(draining ^ 1U);
            for (unsigned attempt = 0; running[draining].load() != 0; ++attempt) {
                Pause(attempt);
            }
        }
    }

private:
    // A dispatch cannot wake a waiter (no condition variable is safe in signal
    // context), so the waiter polls: it yields first, then sleeps briefly.
    static void Pause(unsigned attempt) noexcept {
        if (attempt < 64) {
            sched_yield();
            return;
        }
        const timespec pause{0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }

    std::atomic<unsigned> phase{0};
    std::atomic<int32_t> running[2]{};
};

using HandlerList = std::vector<SigActionHandler>;

// What a dispatch of one signal reads, and what the managers of the signal
// know of each other.
struct SignalSlot {
    DispatchCounter dispatches;
    // Only the registry's manager publishes here.
    std::atomic<const HandlerList*> handlers{nullptr};
    // Whether the registry's manager has installed its action; guarded by
    // g_actionMutex.
    bool registryInstalled = false;
};

// Indexed by signal number; constant-initialised and trivially destructible, so
// it is valid before main, after exit and in every signal handler.
constinit SignalSlot g_slots[_NSIG];

bool HasSlot(int signum) {
    return signum > 0 && signum < _NSIG;
}

constexpr SigActionHandler kDispatcher = &SigActionManager::_global_signal_handler;

// Serialises the managers' installations and restorations of actions, so that
// a manager knows whether the registry's action came before or after its own.
// Never taken in signal context.
constinit std::mutex g_actionMutex;

}  // namespace

ConcurrentDictionary<int, std::shared_ptr<SigActionManager>> SigActionManager::_managers;

SigActionRegistration::SigActionRegistration(int signum, void (*const& handler)(int, siginfo_t*, void*))
    : signum(signum), action{}, previousAction{} {
    action.sa_sigaction = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    if (sigaction(signum, &action, &previousAction) != 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "sigaction failed - error: {} [{}]", Error::GetErrorMessage(error), error);
    }
}

SigActionRegistration::~SigActionRegistration() {
    sigaction(signum, &previousAction, nullptr);
}

void SigActionManager::RegisterHandler(FrameworkInterface* iface, int signum,
                                       void (*const& handler)(int, siginfo_t*, void*)) {
    const auto manager = _managers.GetOrAdd(signum, [](int key) {
        return std::shared_ptr<SigActionManager>(new SigActionManager(key, Owner::Registry));
    });
    manager->RegisterHandler(std::make_shared<SigActionHandlerEntry>(SigActionHandlerEntry{iface, handler}));
}

void SigActionManager::UnregisterHandler(FrameworkInterface* iface, int signum,
                                         void (*const& handler)(int, siginfo_t*, void*)) {
    const auto manager = _managers.TryGetValue(signum);
    if (!manager) {
        QUORV_THROW(std::runtime_error, "Missing SigActionManager for signal {}", signum);
    }
    (*manager)->UnregisterHandler(std::make_shared<SigActionHandlerEntry>(SigActionHandlerEntry{iface, handler}));
}

void SigActionManager::_global_signal_handler(int signum, siginfo_t* info, void* context) {
    // Signal context: only lock-free reads of the static slots and the handlers
    // themselves; no allocation, no lock, no waiting; errno as it was found.
    const int savedErrno = errno;
    if (HasSlot(signum)) {
        SignalSlot& slot = g_slots[signum];
        const unsigned half = slot.dispatches.Enter();
        if (const HandlerList* list = slot.handlers.load()) {
            for (const SigActionHandler handler : *list) {
                try {
                    handler(signum, info, context);
                } catch (...) {
                    // A failing handler must not keep the others from running.
                }
            }
        }
        slot.dispatches.Leave(half);
    }
    errno = savedErrno;
}

SigActionManager::SigActionManager(int signum) : SigActionManager(signum, Owner::Caller) {}

SigActionManager::SigActionManager(int signum, Owner owner)
    : signum(signum), heldByRegistry(owner == Owner::Registry) {
    const std::lock_guard<std::mutex> guard(g_actionMutex);
    registration = std::make_shared<SigActionRegistration>(signum, kDispatcher);
    // sigaction accepted the number, so it has a slot.
    bool& registryInstalled = g_slots[signum].registryInstalled;
    installedAfterRegistry = registryInstalled;
    if (heldByRegistry) {
        registryInstalled = true;
    }
}

SigActionManager::~SigActionManager() {
    try {
        std::lock_guard<std::mutex> guard(lock);
        handlers.clear();
        Publish(handlers);
    } catch (...) {
        // A destructor lets nothing out.
    }
    try {
        const std::lock_guard<std::mutex> guard(g_actionMutex);
        bool& registryInstalled = g_slots[signum].registryInstalled;
        if (heldByRegistry) {
            registryInstalled = false;
        } else if (registryInstalled && !installedAfterRegistry) {
            // The registry's dispatcher went in over this manager's action, so
            // what this manager replaced is no longer its own to put back:
            // whatever is installed now stays.
            sigaction(signum, nullptr, &registration->previousAction);
        }
        registration.reset();
    } catch (...) {
        // As above.
    }
}

void SigActionManager::RegisterHandler(const std::shared_ptr<SigActionHandlerEntry>& entry) {
    std::lock_guard<std::mutex> guard(lock);
    auto next = handlers;
    next.push_back(entry);
    Publish(next);
    handlers.swap(next);
}

void SigActionManager::UnregisterHandler(const std::shared_ptr<SigActionHandlerEntry>& entry) {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = std::find_if(handlers.begin(), handlers.end(), [&entry](const auto& registered) {
        return registered->handler == entry->handler;
    });
    if (found == handlers.end()) {
        QUORV_THROW(std::runtime_error, "Handler {} is missing, cannot unregister it", fmt::ptr(entry->handler));
    }
    auto next = handlers;
    next.erase(next.begin() + (found - handlers.begin()));
    Publish(next);
    handlers.swap(next);
}

void SigActionManager::Publish(const std::vector<std::shared_ptr<SigActionHandlerEntry>>& next) {
    // Deliveries go through the registry only: a manager built by hand keeps
    // its list to itself, whatever it holds.
    if (!heldByRegistry || !HasSlot(signum)) {
        return;
    }
    // Everything that can throw happens before the exchange.
    std::unique_ptr<HandlerList> list;
    if (!next.empty()) {
        list = std::make_unique<HandlerList>();
        list->reserve(next.size());
        for (const auto& entry : next) {
            list->push_back(entry->handler);
        }
    }
    SignalSlot& slot = g_slots[signum];
    const std::unique_ptr<const HandlerList> retired(slot.handlers.exchange(list.release()));
    slot.dispatches.WaitForEarlierDispatches();
}
