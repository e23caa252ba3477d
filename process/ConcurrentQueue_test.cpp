/*
 * Google Test cases for ConcurrentQueue over byte vectors. Each test builds its own queue and
 * drives it from one or more threads. They check what Pop, Push and PopWithCallback hand out or
 * throw before and after Quit, and how timeouts, the size bound and the throwOnFailure switch
 * behave. They also check that pushers and poppers sharing one condition variable are always
 * woken. Failure texts are matched only by their start and end, so the part inside the parentheses
 * is left open.
 */
#include "process/ConcurrentQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Queue = ConcurrentQueue<Bytes>;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A default-built Bytes, the same value as the T{} or R() the queue hands out for a failure when
// throwing is off.
const Bytes kEmpty;

TEST(ConcurrentQueueTest, HandsOutItemsQueuedBeforeQuitThenFails) {
    Queue queue;
    queue.Push(ToBytes("one"));
    queue.Push(ToBytes("two"));
    queue.Quit();
    // Quit may be repeated; the second call must change nothing.
    queue.Quit();
    // Items queued before Quit still come out in order, even with a zero timeout, because Pop
    // looks for items before it checks quit or waits.
    EXPECT_EQ(queue.Pop(0ns), ToBytes("one"));
    EXPECT_EQ(queue.Pop(std::chrono::nanoseconds::max()), ToBytes("two"));
    try {
        queue.Pop(std::chrono::nanoseconds::max());
        FAIL() << "an empty queue that has quit handed out an item";
    } catch (const NoMoreDataError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [Pop("));
        EXPECT_THAT(error.what(), HasSubstr(")] - ConcurrentQueue has quitted"));
    }
}

TEST(ConcurrentQueueTest, PushAfterQuitFails) {
    Queue queue;
    queue.Quit();
    try {
        queue.Push(ToBytes("late"));
        FAIL() << "a queue that has quit took an item";
    } catch (const NoMoreDataError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [Push("));
        EXPECT_THAT(error.what(), HasSubstr(")] - ConcurrentQueue has quitted"));
    }
}

TEST(ConcurrentQueueTest, PopTimesOutOnAnEmptyOpenQueue) {
    Queue queue;
    const auto start = std::chrono::steady_clock::now();
    try {
        queue.Pop(0ns);
        FAIL() << "an empty queue handed out an item";
    } catch (const TimeoutError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [Pop("));
        EXPECT_THAT(error.what(), HasSubstr(")] - Timeout has elpased"));
    }
    // A negative timeout must fail at once too; the 5s bound only shows that neither call waited.
    EXPECT_THROW(queue.Pop(-5ms), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    EXPECT_THROW(queue.Pop(100ms), TimeoutError);
    // A 100ms timeout really waits out its deadline before throwing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(ConcurrentQueueTest, HugeTimeoutsWaitInsteadOfOverflowing) {
    // max() means no limit; now + a time-out just below it would leave the
    // 64-bit nanosecond range: the deadline must be the far future, not a time
    // in the past.
    for (const auto timeout : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1ns}) {
        Queue queue;
        // The pusher sleeps first so that Pop is already waiting; a deadline that overflowed into
        // the past would make Pop throw TimeoutError instead of receiving the item.
        std::thread pusher([&] {
            std::this_thread::sleep_for(50ms);
            queue.Push(ToBytes("later"));
        });
        EXPECT_EQ(queue.Pop(timeout), ToBytes("later"));
        pusher.join();
    }
}

TEST(ConcurrentQueueTest, PopWithCallbackTakesAQueuedItemAtOnce) {
    Queue queue;
    queue.Push(ToBytes("ready"));
    Bytes got;
    std::thread::id ranOn;
    queue.PopWithCallback([&](Bytes& item) {
        got = item;
        ranOn = std::this_thread::get_id();
    });
    EXPECT_EQ(got, ToBytes("ready"));
    // With an item already queued, the callback runs at once on the calling thread and is not kept
    // for a later Push.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(ConcurrentQueueTest, WaitingCallbacksGetTheNextPushesThenEmptyItemsAtQuit) {
    Queue queue;
    std::vector<std::string> calls;
    for (const char* name : {"first", "second", "third"}) {
        queue.PopWithCallback([&calls, name](Bytes& item) {
            calls.push_back(std::string(name) + ":" + std::string(item.begin(), item.end()));
        });
    }
    queue.Push(ToBytes("a"));
    EXPECT_THROW(queue.Pop(0ns), TimeoutError);  // handed to the callback, not queued
    queue.Quit();
    // Quit calls the two callbacks still waiting with an empty item, oldest first, so their text
    // after the colon is empty.
    EXPECT_THAT(calls, ::testing::ElementsAre("first:a", "second:", "third:"));

    bool called = false;
    try {
        queue.PopWithCallback([&](Bytes&) { called = true; });
        FAIL() << "PopWithCallback on an empty queue that has quit returned";
    } catch (const NoMoreDataError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [PopWithCallback("));
    }
    EXPECT_FALSE(called);
}

TEST(ConcurrentQueueTest, AFullQueueHoldsThePusherBackUntilThereIsRoomOrItQuits) {
    Queue queue;
    queue.SetMaxSize(1);
    queue.Push(ToBytes("one"));

    // The second Push runs on its own thread; after 100ms it is still held back by the bound of
    // one.
    auto blocked = std::async(std::launch::async, [&] { queue.Push(ToBytes("two")); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(queue.Pop(0ns), ToBytes("one"));
    // Pop's notify_all wakes the pusher, which finds room and queues "two".
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(queue.Pop(0ns), ToBytes("two"));

    queue.Push(ToBytes("three"));
    auto failing = std::async(std::launch::async, [&] { queue.Push(ToBytes("four")); });
    EXPECT_EQ(failing.wait_for(100ms), std::future_status::timeout);
    // Quit wakes the pusher still waiting for room; it sees quit inside its loop and throws
    // NoMoreDataError, which get() rethrows here.
    queue.Quit();
    EXPECT_THROW(failing.get(), NoMoreDataError);

    Queue unbounded;
    // A size of 0 removes the bound, so 1000 pushes with no popper must not block.
    unbounded.SetMaxSize(0);
    for (int i = 0; i < 1000; ++i) {
        unbounded.Push(kEmpty);
    }
}

TEST(ConcurrentQueueTest, ACallbackThatThrowsCostsAWaitingPusherNoWakeUp) {
    Queue queue;
    queue.SetMaxSize(1);
    queue.Push(ToBytes("one"));
    auto blocked = std::async(std::launch::async, [&] { queue.Push(ToBytes("two")); });
    ASSERT_EQ(blocked.wait_for(100ms), std::future_status::timeout);

    // PopWithCallback takes "one" and notifies before it calls the callback, so the exception
    // leaves the pusher already woken and with room.
    EXPECT_THROW(queue.PopWithCallback([](Bytes&) { throw std::runtime_error("callback failed"); }),
                 std::runtime_error);
    const bool woken = blocked.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(woken) << "the pusher was not woken after the item was taken";
    if (!woken) {
        queue.Quit();  // lets the pusher go so that the test ends
    }
    blocked.wait();
    if (woken) {
        EXPECT_EQ(queue.Pop(0ns), ToBytes("two"));
    }
}

TEST(ConcurrentQueueTest, FailuresReturnEmptyItemsWhenThrowingIsOff) {
    Queue queue;
    queue.SetThrowOnFailure(false);
    // With throwing off, a timeout on an empty open queue returns an empty item instead of
    // throwing TimeoutError.
    EXPECT_EQ(queue.Pop(0ns), kEmpty);
    queue.Quit();
    // After Quit this Push drops its item without throwing, so the next Pop finds the queue empty
    // and quit.
    queue.Push(ToBytes("dropped"));
    EXPECT_EQ(queue.Pop(0ns), kEmpty);
    bool called = false;
    // The callback is called at once with an empty item, neither kept nor skipped by a throw.
    queue.PopWithCallback([&](Bytes& item) { called = item.empty(); });
    EXPECT_TRUE(called);
}

// One producer and several consumers share one condition variable with a
// bound of one item: every wake-up must reach a waiter that can go on.
TEST(ConcurrentQueueTest, ProducerAndConsumersNeverStrandEachOther) {
    constexpr int kItems = 20000;
    constexpr int kConsumers = 4;
    Queue queue;
    queue.SetMaxSize(1);
    std::atomic<int> consumed{0};
    std::atomic<long> sum{0};

    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&] {
            try {
                for (;;) {
                    const Bytes item = queue.Pop(std::chrono::nanoseconds::max());
                    // Each item holds i % 7, so the sum shows whether any item was lost or taken
                    // twice.
                    sum += item[0];
                    ++consumed;
                }
            } catch (const NoMoreDataError&) {
            }
        });
    }
    auto producer = std::async(std::launch::async, [&] {
        for (int i = 0; i < kItems; ++i) {
            queue.Push(Bytes{static_cast<unsigned char>(i % 7)});
        }
    });
    const bool finished = producer.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(finished) << "stranded after " << consumed << " items";
    // Wait for the last items to be taken before quitting.
    for (int i = 0; finished && consumed < kItems && i < 6000; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // Quit makes each consumer's unlimited Pop throw NoMoreDataError once the queue is empty,
    // which ends its loop.
    queue.Quit();
    for (std::thread& consumer : consumers) {
        consumer.join();
    }
    if (finished) {
        producer.get();
    }
    EXPECT_EQ(consumed, kItems);
    // For 20000 items: 2857 full cycles of 0..6 cover i = 0..19998 and add 21 each, and i = 19999
    // adds 0, so the expected sum is 59997.
    long expected = 0;
    for (int i = 0; i < kItems; ++i) {
        expected += i % 7;
    }
    EXPECT_EQ(sum, expected);
}

}  // namespace
