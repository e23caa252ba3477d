/*
 * Checks what Thread is expected to do. A callable runs with its arguments, and the destructor
 * waits for the thread. A join on an empty Thread, or from inside the owned thread, returns at
 * once. Moves hand the running thread over and leave the source not joinable.
 */
#include "core/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>

namespace {

using namespace std::chrono_literals;

TEST(Thread, RunsTheFunctionWithItsArguments) {
    int sum = 0;
    std::string copied;
    {
        // std::ref lets the callable write into `copied`; both results are checked only after the
        // scope closes.
        Thread thread(
            [&sum](int a, int b, const std::string& text, std::string& out) {
                sum = a + b;
                out = text;
            },
            2, 40, std::string("text"), std::ref(copied));
        EXPECT_TRUE(thread.joinable());
        thread.join();
        EXPECT_FALSE(thread.joinable());
    }
    EXPECT_EQ(sum, 42);
    EXPECT_EQ(copied, "text");
}

TEST(Thread, DestructorJoins) {
    std::atomic<bool> finished{false};
    {
        Thread thread([&finished] {
            // The sleep keeps the thread running past the scope's end, so a true `finished` shows
            // the destructor waited.
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
    }
    EXPECT_TRUE(finished.load());
}

TEST(Thread, JoinOnAnEmptyThreadReturnsAtOnce) {
    Thread empty;
    EXPECT_FALSE(empty.joinable());
    empty.join();
    EXPECT_FALSE(empty.joinable());
}

TEST(Thread, JoinFromTheOwnedThreadItselfReturnsAtOnce) {
    Thread thread;
    std::promise<void> assigned;
    std::atomic<bool> returned{false};
    thread = Thread([&] {
        // The wait delays the inner join until the assignment has put this very thread into
        // `thread`, so it joins its own owner.
        assigned.get_future().wait();
        thread.join();
        returned = true;
    });
    assigned.set_value();
    thread.join();
    EXPECT_TRUE(returned.load());
    EXPECT_FALSE(thread.joinable());
}

TEST(Thread, MovingLeavesTheSourceEmpty) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The copied shared_future keeps the thread alive through every move, so its id stays
    // comparable.
    Thread source([released] { released.wait(); });
    const std::thread::id id = source.get_id();

    Thread moved(std::move(source));
    EXPECT_FALSE(source.joinable());
    EXPECT_EQ(moved.get_id(), id);

    Thread assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.joinable());
    EXPECT_EQ(assigned.get_id(), id);

    Thread& alias = assigned;
    assigned = std::move(alias);
    EXPECT_EQ(assigned.get_id(), id);

    release.set_value();
    assigned.join();
    EXPECT_FALSE(assigned.joinable());
}

}  // namespace
