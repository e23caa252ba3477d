#pragma once
// The process-wide signal registry: for every signal number that has a handler,
// one SigActionManager installs a single action and calls each registered handler
// in registration order. Users register through SigActionWrapper
// (process/SigActionWrapper.h), which owns one registration for its lifetime.

#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class FrameworkInterface;

// A handler of the SA_SIGINFO form. It runs in signal context, on whichever
// thread the signal lands: it must be async-signal-safe.
using SigActionHandler = void (*)(int, siginfo_t*, void*);

// One registration of a handler. `iface` is kept for the caller's sake only: the
// registry never uses it and ignores it when it looks for a handler to remove.
struct SigActionHandlerEntry {
    FrameworkInterface* iface = nullptr;
    SigActionHandler handler = nullptr;
};

// One installed action: `handler` with SA_SIGINFO | SA_ONSTACK and an empty
// mask, deliberately without SA_RESTART, so a caught signal makes the blocking
// call it interrupts fail with EINTR. The destructor puts the previous action back.
class SigActionRegistration {
public:
    SigActionRegistration(int signum, void (*const& handler)(int, siginfo_t*, void*));
    virtual ~SigActionRegistration();

    SigActionRegistration(const SigActionRegistration&) = delete;
    SigActionRegistration& operator=(const SigActionRegistration&) = delete;

    int signum;
    struct sigaction action;
    struct sigaction previousAction;
};

// A map and the mutex that guards it. Never touched in signal context.
template <class Key, class Value>
class ConcurrentDictionary {
public:
    // The value stored for `key`, first storing factory(key) when there is none.
    // The factory runs under the mutex; when it throws, nothing is stored.
    template <class Factory>
    Value GetOrAdd(const Key& key, Factory&& factory) {
        std::lock_guard<std::mutex> lock(mutex);
        auto found = map.find(key);
        if (found == map.end()) {
            found = map.emplace(key, factory(key)).first;
        }
        return found->second;
    }

    std::optional<Value> TryGetValue(const Key& key) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = map.find(key);
        if (found == map.end()) {
            return std::nullopt;
        }
        return found->second;
    }

private:
    std::map<Key, Value> map;
    std::mutex mutex;
};

class SigActionManager {
public:
    // Adds `handler` at the end of the handlers of `signum` (the same handler may
    // stand more than once). The first registration for a signal creates its
    // manager and installs the registry's dispatcher for it, for good: it stays
    // installed until process exit even when every handler is gone, and then
    // swallows the signal. Throws when sigaction refuses the signal.
    static void RegisterHandler(FrameworkInterface* iface, int signum,
                                void (*const& handler)(int, siginfo_t*, void*));

    // Removes the first registration of `handler` for `signum` (`iface` is not
    // compared). Once this returns, the handler runs in no dispatch and will not
    // be called again by this registration. Throws when the signal never had a
    // manager or the handler is not registered for it.
    static void UnregisterHandler(FrameworkInterface* iface, int signum,
                                  void (*const& handler)(int, siginfo_t*, void*));

    // The dispatcher the kernel calls for every registered signal. Runs in signal
    // context; also callable directly, which dispatches like a delivery would.
    static void _global_signal_handler(int signum, siginfo_t* info, void* context);

    // Installs the dispatcher for `signum` at once. Deliveries reach only the
    // handlers of the manager the registry holds for the signal: the list of a
    // manager built here by hand is never dispatched, so building one changes
    // nothing of what the registry's handlers receive.
    explicit SigActionManager(int signum);
    // Drops every handler, waits for running dispatches and puts back the
    // action this manager replaced; the registry's managers go at process exit.
    // A manager built by hand whose action the registry's manager has replaced
    // since leaves the current action alone: putting back what it replaced
    // would take the dispatcher away from the registry's handlers.
    virtual ~SigActionManager();

    SigActionManager(const SigActionManager&) = delete;
    SigActionManager& operator=(const SigActionManager&) = delete;

    void RegisterHandler(const std::shared_ptr<SigActionHandlerEntry>& entry);
    void UnregisterHandler(const std::shared_ptr<SigActionHandlerEntry>& entry);

private:
    enum class Owner { Caller, Registry };

    SigActionManager(int signum, Owner owner);

    // For the registry's manager: builds the immutable handler list that
    // dispatches read, publishes it and frees the one it replaces once no
    // dispatch can still be reading it. Does nothing for a manager built by
    // hand. Called with `lock` held.
    void Publish(const std::vector<std::shared_ptr<SigActionHandlerEntry>>& next);

    std::mutex lock;  // serialises changes of `handlers`; never taken in signal context
    std::vector<std::shared_ptr<SigActionHandlerEntry>> handlers;  // registration order
    int signum;
    std::shared_ptr<SigActionRegistration> registration;
    const bool heldByRegistry;
    // Whether the registry's manager of the signal had installed its action
    // before this one installed its own.
    bool installedAfterRegistry = false;

    // Created empty before main; its destruction at process exit destroys every
    // manager and so puts back each signal's previous action.
    static ConcurrentDictionary<int, std::shared_ptr<SigActionManager>> _managers;
};
