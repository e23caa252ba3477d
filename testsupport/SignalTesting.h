#pragma once
// Helpers for tests that send real signals: a record of handler calls that may
// be written in signal context, a bounded wait for what another thread or a
// handler does, and a watchdog that ends a hung test instead of letting it hang.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuorvTest {

// Handler calls in arrival order. Add is async-signal-safe (atomics only);
// calls beyond the capacity are counted but not kept.
class SignalCallLog {
public:
    static constexpr int kCapacity = 1024;

    void Add(int id) noexcept;
    int Count() const noexcept;
    std::vector<int> Ids() const;
    void Clear() noexcept;

private:
    std::atomic<int> count{0};
    std::atomic<int> ids[kCapacity]{};
};

// Sends `signum` to the calling thread, which handles it before pthread_kill
// returns; a failure to send is a fatal failure of the test.
void SendToSelf(int signum);

// The action installed for `signum` now.
struct sigaction CurrentAction(int signum);

// Polls `condition` every millisecond until it holds or `limit` has passed;
// returns its last value.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Ends the process with a message on stderr (abort) when it is not destroyed
// within `limit`.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool done = false;
    std::thread thread;
};

}  // namespace QuorvTest
