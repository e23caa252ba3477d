/*
 * Implements the signal test helpers. SignalCallLog reserves a slot with one atomic fetch_add, so
 * handlers never block. WaitUntil polls on the steady clock. Watchdog runs a thread that waits on
 * a condition variable until its destructor sets done or the limit passes.
 */
#include "testsupport/SignalTesting.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace QuorvTest {

void SignalCallLog::Add(int id) noexcept {
    // Signal context: atomics only.
    const int index = count.fetch_add(1);
    // The count still grows past kCapacity, so Count shows every call while only the first 1024
    // ids are stored.
    if (index >= 0 && index < kCapacity) {
        ids[index].store(id);
    }
}

int SignalCallLog::Count() const noexcept { return count.load(); }

std::vector<int> SignalCallLog::Ids() const {
    std::vector<int> result;
    const int kept = std::min(count.load(), kCapacity);
    for (int index = 0; index < kept; ++index) {
        result.push_back(ids[index].load());
    }
    return result;
}

void SignalCallLog::Clear() noexcept {
    count.store(0);
    for (auto& id : ids) {
        id.store(0);
    }
}

void SendToSelf(int signum) { ASSERT_EQ(pthread_kill(pthread_self(), signum), 0); }

struct sigaction CurrentAction(int signum) {
    struct sigaction current {};
    sigaction(signum, nullptr, &current);
    return current;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // One more check after the deadline, so a condition that came true during the last
            // sleep still counts.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Watchdog::Watchdog(std::chrono::seconds limit, std::string what) {
    thread = std::thread([this, limit, what = std::move(what)] {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate guards against spurious wakeups; false means the limit passed with done
        // still unset.
        if (!condition.wait_for(lock, limit, [this] { return done; })) {
            std::fprintf(stderr, "Watchdog: %s did not end within %lld s\n", what.c_str(),
                         static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
        }
    });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    condition.notify_all();
    thread.join();
}

}  // namespace QuorvTest
