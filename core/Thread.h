#pragma once
// Move-only owner of one running thread, joined by its destructor. The stream
// readers start their reading thread through it.

#include <concepts>
#include <thread>
#include <type_traits>
#include <utility>

class Thread {
public:
    // Empty: owns no thread.
    Thread() noexcept = default;

    // Starts a thread running `function(args...)`, as std::thread does.
    template <class Function, class... Args>
        requires(!std::same_as<std::remove_cvref_t<Function>, Thread>)
    explicit Thread(Function&& function, Args&&... args)
        : ownedThread(std::forward<Function>(function), std::forward<Args>(args)...) {}

    Thread(Thread&& other) noexcept = default;

    // This object must not own a joinable thread (std::terminate otherwise, as
    // for std::thread); assigning an object to itself does nothing.
    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            ownedThread = std::move(other.ownedThread);
        }
        return *this;
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Must not run on the owned thread: join() does nothing there, so the
    // thread would still be joinable and std::terminate would end the process.
    ~Thread() {
        try {
            join();
        } catch (...) {
        }
    }

    // Waits for the owned thread to end; does nothing when this object is empty
    // or when called from the owned thread itself.
    void join() {
        if (ownedThread.joinable() && ownedThread.get_id() != std::this_thread::get_id()) {
            ownedThread.join();
        }
    }

    bool joinable() const noexcept { return ownedThread.joinable(); }
    std::thread::id get_id() const noexcept { return ownedThread.get_id(); }

private:
    std::thread ownedThread;
};
