/*
 * Tests StreamReader through real pipes and descriptors. PipeFixture gives the test the write end
 * and the reader the read end, so writing feeds the reading thread and releasing the write end
 * ends the data. ExpectEndMarkerThenNoMoreData checks how a reader must end: one empty chunk, then
 * NoMoreDataError. RecordingHost and LogCapture collect the log lines and thread names that the
 * tests check, and kPatience bounds every wait that would otherwise hang a failing test.
 */
#include "process/Stream.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Descriptors.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/TempDir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// nanoseconds::max() means the read has no time limit.
constexpr auto kForever = std::chrono::nanoseconds::max();
// Long enough never to run out on a loaded machine, short enough to end a
// test that would otherwise hang.
constexpr auto kPatience = 30s;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A reader over a fresh pipe whose write end the test holds.
struct PipeFixture {
    // The local readEnd dies when the constructor returns, so the reader's own copy keeps the
    // pipe's read end alive.
    explicit PipeFixture(FrameworkInterface* host = nullptr) {
        std::shared_ptr<PipeReadEnd> readEnd;
        PipeFactory::createNewPipe(host, readEnd, writeEnd);
        reader = std::make_unique<PipeStreamReader>(host, readEnd);
    }
    void Write(const std::string& text) { writeEnd->Write(ToBytes(text)); }
    // Releasing the fixture's write end lets the reader reach the end of the data.
    void CloseWriter() { writeEnd.reset(); }

    std::shared_ptr<PipeWriteEnd> writeEnd;
    std::unique_ptr<PipeStreamReader> reader;
};

// Expects that the reader has ended: one end marker, then NoMoreDataError.
void ExpectEndMarkerThenNoMoreData(StreamReader& reader) {
    // The first read after the end of data returns the empty end marker.
    EXPECT_EQ(reader.read(kPatience), Bytes());
    try {
        // Any later read fails, because finishQueue quit the queue after pushing the marker.
        reader.read(kPatience);
        ADD_FAILURE() << "a reader that has ended handed out a chunk";
    } catch (const NoMoreDataError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [Pop("));
        EXPECT_THAT(error.what(), HasSubstr(")] - ConcurrentQueue has quitted"));
    }
}

// A full run: the data, the end marker, then failure; the host has also recorded the reading
// thread's name.
TEST(StreamReaderTest, HandsOutTheDataThenTheEndMarkerThenFails) {
    QuorvTest::RecordingHost host;
    PipeFixture pipe(&host);
    pipe.Write("0123456789");
    pipe.CloseWriter();
    // Ten bytes written at once come back as one chunk.
    EXPECT_EQ(pipe.reader->read(kForever), ToBytes("0123456789"));
    ExpectEndMarkerThenNoMoreData(*pipe.reader);
    EXPECT_THAT(host.ThreadNames(), ::testing::ElementsAre(L"StreamReader thread"));
}

TEST(StreamReaderTest, ReadTimesOutOnAnEmptyOpenStream) {
    PipeFixture pipe;
    const auto start = std::chrono::steady_clock::now();
    // A zero time-out throws TimeoutError at once instead of returning an empty chunk.
    EXPECT_THROW(pipe.reader->read(0ns), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The two differ only when the time runs out: readAll rethrows the TimeoutError from
// _readAllInternal, while readGreedy returns what it gathered, here nothing.
TEST(StreamReaderTest, ReadAllFailsButReadGreedyReturnsWhenASilentStreamRunsOutOfTime) {
    PipeFixture pipe;
    try {
        pipe.reader->readAll(100ms);
        ADD_FAILURE() << "readAll returned on a silent stream";
    } catch (const TimeoutError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [_readAllInternal("));
        EXPECT_THAT(error.what(), HasSubstr(")] - Timeout has elpased"));
    }
    EXPECT_EQ(pipe.reader->readGreedy(100ms), Bytes());

    pipe.Write("some");
    // readGreedy takes "some", then waits out the rest of its 2s on the still-open pipe and
    // returns the gathered bytes when the time-out comes.
    EXPECT_EQ(pipe.reader->readGreedy(2s), ToBytes("some"));
}

// With the writer closed, readGreedy stops at the end marker instead of waiting for kForever.
TEST(StreamReaderTest, ReadGreedyOnAnEndedStreamReturnsEverythingWithoutWaiting) {
    PipeFixture pipe;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
        const std::string part = "part " + std::to_string(i) + ";";
        pipe.Write(part);
        expected += part;
    }
    pipe.CloseWriter();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pipe.reader->readGreedy(kForever), ToBytes(expected));
    // After the marker, read throws NoMoreDataError, which _readAllInternal turns into an empty
    // result without waiting out the hour.
    EXPECT_EQ(pipe.reader->readAll(std::chrono::hours(1)), Bytes());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Writes without blocking until `target` bytes are in or the reader has taken
// nothing for `patience`; returns how many went in.
size_t Fill(PipeWriteEnd& writeEnd, size_t target, std::chrono::milliseconds patience) {
    const int descriptor = writeEnd.GetHandle();
    // Non-blocking writes return at once when the pipe is full, so Fill can give up after patience
    // passes with no progress instead of blocking for good.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    const Bytes block(4096, 'x');
    size_t written = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    while (written < target && std::chrono::steady_clock::now() - lastProgress < patience) {
        // The last write is cut to what is left, so exactly target bytes go in at most.
        const ssize_t count = ::write(descriptor, block.data(), std::min(block.size(), target - written));
        if (count > 0) {
            written += static_cast<size_t>(count);
            lastProgress = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Blocking is restored so that later writes by the test behave as usual.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    return written;
}

// Size 1 lets the reader hold one queued chunk; size 0 leaves the queue unbounded.
TEST(StreamReaderTest, SetSizeBoundsWhatTheReaderTakesFromTheStream) {
    constexpr size_t kTarget = 1024 * 1024;
    for (const unsigned int size : {1u, 0u}) {
        SCOPED_TRACE(size);
        PipeFixture pipe;
        pipe.reader->setSize(size);
        // F_GETPIPE_SZ gives the pipe's buffer size in bytes, which is part of the bound checked
        // below.
        const size_t capacity = static_cast<size_t>(fcntl(pipe.writeEnd->GetHandle(), F_GETPIPE_SZ));
        // Bounded, the reader is held back for good; unbounded, it takes all.
        const size_t written = Fill(*pipe.writeEnd, kTarget, size == 1 ? 300ms : kPatience);
        if (size == 1) {
            // The pipe's own capacity, one queued chunk, one chunk waiting to be
            // pushed, and one more in case the count is taken mid-read.
            EXPECT_LE(written, capacity + 3 * 4096);
        } else {
            EXPECT_EQ(written, kTarget);
        }
        pipe.CloseWriter();
        // Once readGreedy pops chunks, the held-back reader drains the pipe, so every byte written
        // arrives before the end marker.
        EXPECT_EQ(pipe.reader->readGreedy(kPatience).size(), written);
    }
}

// The end marker does not depend on discard, so it still comes after the dropped data.
TEST(StreamReaderTest, RedirectNowhereDropsLaterChunksButKeepsTheEndMarker) {
    PipeFixture pipe;
    pipe.Write("kept");
    EXPECT_EQ(pipe.reader->read(kPatience), ToBytes("kept"));
    pipe.reader->redirectNowhere();
    pipe.Write("dropped");
    pipe.CloseWriter();
    ExpectEndMarkerThenNoMoreData(*pipe.reader);
}

TEST(StreamReaderTest, StopEndsTheReaderWithoutAnEndMarkerAndMayBeRepeated) {
    PipeFixture pipe;
    // stop quits the queue before the thread ends, so no end marker is queued; calling it again
    // must not throw.
    pipe.reader->stop();
    pipe.reader->stop();
    EXPECT_THROW(pipe.reader->read(kPatience), NoMoreDataError);
    pipe.Write("after stop");
    // Data written after stop is never read.
    EXPECT_THROW(pipe.reader->read(0ns), NoMoreDataError);
}

// The callback runs on the reading thread when the chunk is pushed, so stop must skip waiting for
// its own thread.
TEST(StreamReaderTest, ACallbackGetsTheNextChunkOnTheReadingThreadAndMayStopTheReader) {
    PipeFixture pipe;
    std::promise<std::pair<Bytes, std::thread::id>> called;
    pipe.reader->read([&](Bytes& chunk) {
        pipe.reader->stop();  // on the reading thread: must not wait for itself
        called.set_value({chunk, std::this_thread::get_id()});
    });
    pipe.Write("chunk");
    auto result = called.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    const auto [chunk, thread] = result.get();
    EXPECT_EQ(chunk, ToBytes("chunk"));
    // The chunk reached the callback on another thread than the test's own.
    EXPECT_NE(thread, std::this_thread::get_id());
    // The stop inside the callback quit the queue, so further reads fail.
    EXPECT_THROW(pipe.reader->read(kPatience), NoMoreDataError);
}

// Both callbacks are still waiting when the writer closes; the end of the reader hands each of
// them an empty chunk.
TEST(StreamReaderTest, CallbacksStillWaitingWhenTheStreamEndsGetEmptyChunks) {
    PipeFixture pipe;
    std::promise<Bytes> first;
    std::promise<Bytes> second;
    pipe.reader->read([&](Bytes& chunk) { first.set_value(chunk); });
    pipe.reader->read([&](Bytes& chunk) { second.set_value(chunk); });
    pipe.CloseWriter();
    auto firstResult = first.get_future();
    auto secondResult = second.get_future();
    ASSERT_EQ(firstResult.wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(secondResult.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(firstResult.get(), Bytes());
    EXPECT_EQ(secondResult.get(), Bytes());

    bool calledAfterEnd = false;
    try {
        // Once the queue has quit, PopWithCallback throws instead of keeping the callback.
        pipe.reader->read([&](Bytes&) { calledAfterEnd = true; });
        ADD_FAILURE() << "a drained reader took a callback";
    } catch (const NoMoreDataError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [PopWithCallback("));
    }
    EXPECT_FALSE(calledAfterEnd);
}

// Poll reports the directory readable, and read then fails with EISDIR. The runtime_error is
// logged once and finishQueue still ends the queue.
TEST(StreamReaderTest, AFailingDescriptorEndsTheReaderWithAnErrorLine) {
    QuorvTest::TempDir dir;
    struct Case {
        const char* name;
        int descriptor;  // not owned by the reader
        std::string failure;
    };
    std::vector<Case> cases;
    // select reports a directory readable; reading it fails with EISDIR.
    cases.push_back({"unreadable", open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY),
                     "Failed to read from pipe: " + std::to_string(EISDIR)});

    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QuorvTest::RecordingHost host;
        {
            // A plain StreamReader does not own the descriptor, so the test closes it after all
            // readers are gone.
            StreamReader reader(&host, row.descriptor);
            ExpectEndMarkerThenNoMoreData(reader);
        }
        const auto lines = host.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, Logger::Error);
        EXPECT_EQ(lines[0].function, "readThreadStartFunc");
        EXPECT_THAT(lines[0].text, StartsWith("Got exception: EXCEPTION [readThreadStartFunc("));
        EXPECT_THAT(lines[0].text, EndsWith(")] - " + row.failure));
    }
    for (const Case& row : cases) {
        close(row.descriptor);
    }
}

// In a program with many files open the captured stream and the reader's own
// wake-up pipe both get numbers beyond 1023: the reader still reads, ends with
// the stream and is woken when it is stopped.
TEST(StreamReaderTest, ReadsAndStopsWhateverTheDescriptorNumbers) {
    // The descriptor limit is raised above kTaken so that every number below it can be held.
    constexpr int kTaken = 1100;
    if (!QuorvTest::ScopedDescriptorLimit::Allows(kTaken + 100)) {
        GTEST_SKIP() << "the hard descriptor limit is below " << kTaken + 100;
    }
    QuorvTest::ScopedDescriptorLimit limit(kTaken + 100);
    // With every number below 1100 taken, each new pipe, the wake-up pipe included, gets a number
    // of 1100 or more.
    QuorvTest::ScopedDescriptorsTakenBelow taken(kTaken);

    QuorvTest::RecordingHost host;
    {
        PipeFixture ended(&host);
        // This checks that the pipe really lies beyond 1023.
        ASSERT_GE(ended.writeEnd->GetHandle(), kTaken);
        ended.Write("0123456789");
        EXPECT_EQ(ended.reader->read(kPatience), ToBytes("0123456789"));
        ended.CloseWriter();
        ExpectEndMarkerThenNoMoreData(*ended.reader);

        auto open = std::make_unique<PipeFixture>(&host);
        open->Write("queued");
        EXPECT_EQ(open->reader->read(kPatience), ToBytes("queued"));
        // The writer stays open: only the wake-up byte can end the thread.
        auto destroyed = std::async(std::launch::async, [&] { open->reader.reset(); });
        // Destroying on another thread lets a hang show up as a time-out instead of blocking the
        // test.
        EXPECT_EQ(destroyed.wait_for(kPatience), std::future_status::ready);
    }
    // The message is built only when the check fails, so front() is read only when a line exists.
    EXPECT_TRUE(host.Lines().empty()) << host.Lines().front().text;
}

// A closed descriptor makes poll report POLLNVAL, which is treated as EBADF. It is logged once and
// ends the loop, so the line cannot repeat on every pass.
TEST(StreamReaderTest, ASelectThatFailsForGoodEndsTheReaderOnce) {
    QuorvTest::LogCapture log;
    // Not open, and above the numbers the reader's own wake-up pipe will take.
    const int closed = QuorvTest::NthFreeDescriptor(8);
    {
        // With no host, the line goes to the logger that LogCapture watches.
        StreamReader reader(nullptr, closed);
        ExpectEndMarkerThenNoMoreData(reader);
    }
    const std::string line = "Got -1 when tried to select on an FD (" + std::to_string(closed) +
                             "). errno = " + std::to_string(EBADF);
    EXPECT_EQ(log.Count(line), 1u);
    const auto lines = log.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, Logger::Error);
    EXPECT_EQ(lines[0].function, "readThreadStartFunc");
}

// A runtime_error from the callback is caught and logged inside readThreadStartFunc. An int
// escapes it, finishQueue still runs, and threadFunction logs a Warning.
TEST(StreamReaderTest, ACallbackThatThrowsOnTheReadingThreadStillEndsTheQueue) {
    struct Case {
        const char* name;
        std::function<void()> toss;
        Logger::LogLevel level;
        std::string function;
        std::string text;
    };
    const Case cases[] = {
        {"a standard failure", [] { throw std::runtime_error("callback failed"); }, Logger::Error,
         "readThreadStartFunc", "Got exception: callback failed"},
        {"a value of another type", [] { throw 42; }, Logger::Warning, "threadFunction",
         "Received an unknown error in thread named StreamReader thread"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QuorvTest::RecordingHost host;
        PipeFixture pipe(&host);
        // The callback runs on the reading thread when "chunk" is pushed, so its throw comes from
        // inside that thread's loop.
        pipe.reader->read([&row](Bytes&) { row.toss(); });
        pipe.Write("chunk");
        // No consumer may be left waiting: the end marker comes, then the end.
        ExpectEndMarkerThenNoMoreData(*pipe.reader);
        // The reader is destroyed first, joining its thread, so that the host holds every line
        // before they are read.
        pipe.reader.reset();
        const auto lines = host.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, row.level);
        EXPECT_EQ(lines[0].function, row.function);
        EXPECT_EQ(lines[0].text, row.text);
    }
}

// The reader is blocked pushing into a full queue. Its destructor quits the queue first, which
// makes the push throw NoMoreDataError, so the thread ends and the join returns.
TEST(StreamReaderTest, DestroyingAReaderHeldBackByAFullQueueEndsItsThread) {
    auto pipe = std::make_unique<PipeFixture>();
    pipe->reader->setSize(1);
    Fill(*pipe->writeEnd, 1024 * 1024, 300ms);
    auto destroyed = std::async(std::launch::async, [&] { pipe->reader.reset(); });
    EXPECT_EQ(destroyed.wait_for(kPatience), std::future_status::ready);
}

}  // namespace
