/*
 * Runs a callable on a fresh pthread created with a chosen stack size and joins it, turning any
 * pthread error into an exception.
 */
#include "testsupport/SmallStack.h"

#include <pthread.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace QuorvTest {

void RunOnStackOf(size_t bytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        // A size below the platform minimum fails here with EINVAL, which ends in the exception
        // below.
        error = pthread_attr_setstacksize(&attributes, bytes);
        pthread_t thread;
        const auto run = [](void* argument) -> void* {
            (*static_cast<const std::function<void()>*>(argument))();
            return nullptr;
        };
        if (error == 0) {
            error = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body));
        }
        if (error == 0) {
            // Joined before returning, so body outlives every use by the thread.
            pthread_join(thread, nullptr);
        }
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        throw std::runtime_error("cannot run a thread with a stack of " + std::to_string(bytes) +
                                 " bytes: " + std::strerror(error));
    }
}

}  // namespace QuorvTest
