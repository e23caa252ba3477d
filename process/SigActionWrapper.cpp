/*
 * Ties one handler's registration with SigActionManager to the wrapper's lifetime. The constructor
 * registers the handler, and the destructor unregisters it and logs any failure through iface as a
 * Warning.
 */
#include "process/SigActionWrapper.h"

#include <exception>

SigActionWrapper::SigActionWrapper(FrameworkInterface* iface, int signum, void (*handler)(int, siginfo_t*, void*))
    : FrameworkObject(iface), signum(signum), handler(handler) {
    // The registration keeps the interface as given, null included.
    SigActionManager::RegisterHandler(iface, signum, this->handler);
}

SigActionWrapper::~SigActionWrapper() {
    // A destructor must not throw, so both standard and other exceptions are caught here and only
    // logged.
    try {
        SigActionManager::UnregisterHandler(iface, signum, handler);
    } catch (const std::exception& error) {
        QUORV_LOG(iface, Logger::Warning, "Failed cleaning handler {} for signal {} with error {}", fmt::ptr(handler),
                  signum, error.what());
    } catch (...) {
        QUORV_LOG(iface, Logger::Warning, "Failed cleaning handler {} for signal {} with unknown error",
                  fmt::ptr(handler), signum);
    }
}
