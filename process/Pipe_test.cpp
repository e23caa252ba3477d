/*
 * Tests the pipe ends and their factory against the real kernel: ReadSome's waits and time-outs,
 * the end of data, high descriptor numbers, ReadAll's byte and time limits, Close and the deleter,
 * and pipe creation. Timing checks measure elapsed time on a steady clock, with margins on the
 * side of the time-out being checked. Two tests send SIGUSR2 through a handler installed without
 * SA_RESTART so that it interrupts blocking calls. One test runs in a child copy of the program,
 * where pipe creation fails with EMFILE. Most tests build their ends through MakePipe, which
 * passes a null host unless one is given.
 */
#include "process/Pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/Descriptors.h"
#include "testsupport/Elapsed.h"
#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using QuorvTest::FailureOf;
using QuorvTest::MsSince;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Makes bytes that do not repeat with a short period, so a chunk delivered at the wrong offset
// shows. i*131 cycles every 256 bytes, and i/251 shifts the cycle every 251 bytes. For i = 2 the
// byte is 262 & 0xFF = 6; for i = 251 it is (32881 + 1) & 0xFF = 114.
Bytes Pattern(size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>((i * 131 + i / 251) & 0xFF);
    }
    return bytes;
}

struct PipeEnds {
    std::shared_ptr<PipeReadEnd> read;
    std::shared_ptr<PipeWriteEnd> write;
};

// Uses the two-argument createNewPipe, so the descriptors are blocking and not close-on-exec.
// ReadAll tests pass a RecordingHost so that its yields can be counted.
PipeEnds MakePipe(FrameworkInterface* host = nullptr) {
    PipeEnds ends;
    PipeFactory::createNewPipe(host, ends.read, ends.write);
    return ends;
}

// A zero time-out makes poll return at once, so with nothing in the pipe ReadSome throws
// TimeoutError, whose text the assertions expect to start with the method's name.
TEST(PipeTest, ReadSomeWithZeroTimeoutPolls) {
    PipeEnds ends = MakePipe();
    const auto start = Clock::now();
    try {
        ends.read->ReadSome(0);
        FAIL() << "no data waiting, yet ReadSome returned";
    } catch (const TimeoutError& error) {
        EXPECT_THAT(error.what(), StartsWith("EXCEPTION [ReadSome("));
        EXPECT_THAT(error.what(), HasSubstr(")] - Timeout elapsed"));
    }
    // A loose bound: it only shows that the call did not block.
    EXPECT_LT(MsSince(start), 1000);

    ends.write->Write(ToBytes("hello"));
    // When data is already waiting, even a zero time-out reads it.
    EXPECT_EQ(ends.read->ReadSome(0), ToBytes("hello"));
}

TEST(PipeTest, ReadSomeWaitsUpToItsTimeout) {
    PipeEnds ends = MakePipe();
    auto start = Clock::now();
    EXPECT_THROW(ends.read->ReadSome(150), TimeoutError);
    // Ten ms below the time-out leaves room for timer granularity; PollTimeoutUntil rounds up, so
    // the wait itself is not cut short.
    EXPECT_GE(MsSince(start), 140);

    // The write comes 50 ms in, long before the 30 s time-out, so ReadSome returns because data
    // arrived, not because time ran out.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ends.write->Write(ToBytes("late"));
    });
    EXPECT_EQ(ends.read->ReadSome(30000), ToBytes("late"));
    writer.join();
}

TEST(PipeTest, ReadSomeReturnsNothingAtOnceWhenEveryWriterIsGone) {
    PipeEnds ends = MakePipe();
    // Closing the only write end makes poll report POLLHUP and read return 0 bytes, which ReadSome
    // hands back as an empty vector.
    ends.write.reset();
    const auto start = Clock::now();
    EXPECT_TRUE(ends.read->ReadSome(30000).empty());
    EXPECT_LT(MsSince(start), 10000);
}

TEST(PipeTest, ReadSomeTakesAtMostOneBlockAndLeavesTheRest) {
    PipeEnds ends = MakePipe();
    // 5000 bytes fit in the pipe, so Write does not block while there is no reader. The first read
    // takes 4096 bytes and the second the remaining 904.
    const Bytes data = Pattern(5000);
    ends.write->Write(data);
    EXPECT_EQ(ends.read->ReadSome(0), Bytes(data.begin(), data.begin() + 4096));
    EXPECT_EQ(ends.read->ReadSome(0), Bytes(data.begin() + 4096, data.end()));
}

// A program with many files open gives its pipes numbers of 1024 and beyond;
// reads on them wait, time out and see the end like any other.
TEST(PipeTest, ReadSomeReadsAnyDescriptorNumber) {
    constexpr int kHighest = 1100;
    // The limit must reach 1101 before number 1100 can be opened; where the hard limit is lower,
    // the test cannot run.
    if (!QuorvTest::ScopedDescriptorLimit::Allows(kHighest + 1)) {
        GTEST_SKIP() << "the hard descriptor limit is below " << kHighest + 1;
    }
    QuorvTest::ScopedDescriptorLimit limit(kHighest + 1);

    for (const int number : {1023, 1024, kHighest}) {
        SCOPED_TRACE(number);
        PipeEnds ends = MakePipe();
        // dup2 would silently close a file already open at that number, so the number must be free
        // first.
        ASSERT_FALSE(QuorvTest::IsOpenDescriptor(number));
        ASSERT_EQ(dup2(ends.read->GetHandle(), number), number);
        // Drops the original read descriptor. The copy at the high number is now the only read
        // end; high owns it and closes it at the end of each pass.
        ends.read.reset();
        PipeReadEnd high(nullptr, number);

        auto start = Clock::now();
        EXPECT_THROW(high.ReadSome(100), TimeoutError);
        EXPECT_GE(MsSince(start), 90);

        ends.write->Write(ToBytes("x"));
        EXPECT_EQ(high.ReadSome(30000), ToBytes("x"));

        // With the write end closed, the high read end sees the end of data at once.
        ends.write.reset();
        start = Clock::now();
        EXPECT_TRUE(high.ReadSome(30000).empty());
        EXPECT_LT(MsSince(start), 10000);
    }
}

TEST(PipeTest, ReadSomeReportsTheErrnoOfAFailedRead) {
    QuorvTest::TempDir dir;
    // select reports a directory readable; its read fails with EISDIR.
    PipeReadEnd directory(nullptr, open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY));
    const std::string failure = FailureOf([&] { directory.ReadSome(1000); });
    EXPECT_THAT(failure, StartsWith("EXCEPTION [ReadSome("));
    EXPECT_THAT(failure, HasSubstr(")] - Failed to read from pipe: " + std::to_string(EISDIR)));
}

TEST(PipeTest, ReadSomeOnAClosedEndFailsWithoutWaiting) {
    PipeEnds ends = MakePipe();
    // Close leaves GetHandle at -1, and ReadSome throws EBADF before it polls, so the 30 s
    // time-out is never waited.
    ends.read->Close();
    EXPECT_THAT(FailureOf([&] { ends.read->ReadSome(30000); }),
                HasSubstr("Failed to run select on pipe: " + std::to_string(EBADF)));
}

TEST(PipeReadAllTest, CollectsUntilTheTimeLimitWithinTheByteLimit) {
    struct Case {
        const char* name;
        std::string data;
        unsigned int byteLimit;
        bool tooLarge;
    };
    // The byte check runs at the top of each pass, before the next read, and fails only when the
    // size is above the limit. abcd against 4 passes; abcde gives 5 > 4 on the pass after its
    // read. a against 0 fails as 1 > 0, while nothing against 0 passes.
    const Case cases[] = {
        {"nothing at all", "", 0, false},
        {"exactly the byte limit", "abcd", 4, false},
        {"one byte over the limit", "abcde", 4, true},
        {"a zero limit and one byte", "a", 0, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        QuorvTest::RecordingHost host;
        PipeEnds ends = MakePipe(&host);
        ends.write->Write(ToBytes(row.data));
        // With the write end closed every read answers at once, so ReadAll keeps looping until 200
        // ms have passed.
        ends.write.reset();
        const auto start = Clock::now();
        if (row.tooLarge) {
            const std::string failure = FailureOf([&] { ends.read->ReadAll(200, row.byteLimit); });
            EXPECT_THAT(failure, StartsWith("EXCEPTION [ReadAll("));
            EXPECT_THAT(failure, HasSubstr(")] - Too large output from ReadAll"));
        } else {
            // With every writer gone each read returns nothing at once; the
            // collected bytes come back when the time limit has passed.
            EXPECT_EQ(ends.read->ReadAll(200, row.byteLimit), ToBytes(row.data));
            EXPECT_GE(MsSince(start), 200);
        }
        // ReadAll calls YieldCPU on every pass, including in the failing cases.
        EXPECT_GT(host.YieldCount(), 0);
    }
}

TEST(PipeReadAllTest, ReturnsWhatCameWhenAWaitRunsOut) {
    PipeEnds ends = MakePipe();
    // A zero time limit still makes one pass: 0 elapsed is not above 0, so ReadSome(0) runs, times
    // out, and the empty result comes back.
    EXPECT_TRUE(ends.read->ReadAll(0, 100).empty());

    ends.write->Write(ToBytes("abc"));
    const auto start = Clock::now();
    // The first read takes abc; the next one waits for what is left of the 300 ms and times out,
    // so abc comes back after nearly the whole limit.
    EXPECT_EQ(ends.read->ReadAll(300, 100), ToBytes("abc"));
    EXPECT_GE(MsSince(start), 250);
}

TEST(PipeTest, CloseIsFinalAndNeverClosesADescriptorTwice) {
    PipeEnds ends = MakePipe();
    const int descriptor = ends.read->GetHandle();
    ends.read->Close();
    EXPECT_FALSE(QuorvTest::IsOpenDescriptor(descriptor));
    EXPECT_EQ(ends.read->GetHandle(), -1);
    // A second Close finds the handle already empty and does nothing.
    ends.read->Close();

    // The number is taken again by another file; neither a further Close nor the
    // destructor of the closed end may touch it.
    ASSERT_EQ(dup2(ends.write->GetHandle(), descriptor), descriptor);
    ends.read->Close();
    ends.read.reset();
    EXPECT_TRUE(QuorvTest::IsOpenDescriptor(descriptor));
    // Closes the copy, which no object owns.
    close(descriptor);
}

TEST(PipeTest, AnEndBuiltFromAHandleClosesWithItsOwnDeleter) {
    int descriptors[2];
    ASSERT_EQ(pipe(descriptors), 0);
    // Only the read descriptor is needed, so the write end is closed at once.
    close(descriptors[1]);
    bool givenDeleterCalled = false;
    PipeBaseObject::Handle handle(new int(descriptors[0]), [&givenDeleterCalled](int* pointer) {
        givenDeleterCalled = true;
        delete pointer;
    });
    {
        // The end takes the pointer but not the lambda, so at the end of this scope the descriptor
        // is closed while givenDeleterCalled stays false.
        PipeReadEnd end(nullptr, std::move(handle));
        EXPECT_EQ(end.GetHandle(), descriptors[0]);
    }
    EXPECT_FALSE(givenDeleterCalled);
    EXPECT_FALSE(QuorvTest::IsOpenDescriptor(descriptors[0]));
}

// Runs in a fresh copy of the test program (a death test), where the kernel
// answers the pipes made here with EMFILE, as when no descriptor is left: ends
// with 0 when the failure is reported and the former ends are kept.
[[noreturn]] void CreatePipeWithoutDescriptorsLeft() {
    PipeEnds ends = MakePipe();
    PipeReadEnd* const oldRead = ends.read.get();
    PipeWriteEnd* const oldWrite = ends.write.get();
    // If the pipe failure cannot be set up, the child exits with 1, which fails the test.
    if (!QuorvTest::FailPipesFromNowOn(O_CLOEXEC, EMFILE)) {
        _exit(1);
    }
    const std::string failure =
        FailureOf([&] { PipeFactory::createNewPipe(nullptr, ends.read, ends.write, true); });
    const std::string expected = ")] - Failed to open pipe: " + std::to_string(EMFILE);
    int result = 0;
    // Bit 2 marks a wrong message and bit 4 replaced ends; exit code 0 needs both checks to pass.
    if (failure.rfind("EXCEPTION [createNewPipe(", 0) != 0 || failure.find(expected) == std::string::npos) {
        result |= 2;
    }
    if (ends.read.get() != oldRead || ends.write.get() != oldWrite) {
        result |= 4;
    }
    // _exit ends the child without running exit handlers or the static destructors of the copied
    // test program.
    _exit(result);
}

TEST(PipeDeathTest, CreateNewPipeReportsExhaustedDescriptorsAndKeepsTheOldEnds) {
    // The threadsafe style makes googletest re-run the test binary for the child instead of
    // forking this process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(CreatePipeWithoutDescriptorsLeft(), ::testing::ExitedWithCode(0), "");
}

TEST(PipeTest, CreateNewPipeSetsCloseOnExecOnlyWhenAsked) {
    for (const bool closeOnExec : {false, true}) {
        SCOPED_TRACE(closeOnExec);
        PipeEnds ends;
        PipeFactory::createNewPipe(nullptr, ends.read, ends.write, closeOnExec);
        for (const int descriptor : {ends.read->GetHandle(), ends.write->GetHandle()}) {
            const int flags = fcntl(descriptor, F_GETFD);
            ASSERT_NE(flags, -1);
            EXPECT_EQ((flags & FD_CLOEXEC) != 0, closeOnExec);
            // The descriptors are blocking in both cases; only the close-on-exec flag follows the
            // argument.
            EXPECT_EQ(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
        }
    }
}

// A handler that does nothing, installed without SA_RESTART so that a signal
// cuts blocking calls short; the former action comes back at the end.
class ScopedInterruptingSignal {
public:
    explicit ScopedInterruptingSignal(int signum) : signum(signum) {
        struct sigaction action {};
        // A lambda without captures converts to the plain function pointer that sa_handler needs.
        // sa_flags stays zero, so there is no SA_RESTART.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        // Saves the old action so the destructor can put it back.
        sigaction(signum, &action, &previous);
    }
    ~ScopedInterruptingSignal() { sigaction(signum, &previous, nullptr); }

private:
    int signum;
    struct sigaction previous {};
};

// Signals that cut the wait short neither end it early nor stretch it: the
// wait goes on for the time that is left.
TEST(PipeTest, ReadSomeKeepsItsTimeOutThroughInterruptions) {
    ScopedInterruptingSignal interrupting(SIGUSR2);
    PipeEnds ends = MakePipe();
    std::atomic<bool> reading{true};
    std::atomic<long> sent{0};
    // target is captured here as the test thread, since pthread_self inside the lambda would name
    // the interrupter instead.
    std::thread interrupter([&, target = pthread_self()] {
        // Sends about one SIGUSR2 per millisecond to the thread blocked in poll, and each one
        // makes poll fail with EINTR.
        while (reading) {
            pthread_kill(target, SIGUSR2);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    auto start = Clock::now();
    EXPECT_THROW(ends.read->ReadSome(300), TimeoutError);
    const long took = MsSince(start);
    // ReadSome works out the time left from a fixed deadline after each interruption, so the total
    // stays near 300 ms. Restarting the full time-out each time would never end while signals kept
    // coming.
    EXPECT_GE(took, 290);
    EXPECT_LT(took, 30000);

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ends.write->Write(ToBytes("late"));
    });
    start = Clock::now();
    EXPECT_EQ(ends.read->ReadSome(30000), ToBytes("late"));
    // Data arriving at 200 ms ends the wait despite the interruptions; 150 leaves a margin below
    // that.
    EXPECT_GE(MsSince(start), 150);
    writer.join();
    reading = false;
    interrupter.join();
    // Confirms that signals really were sent during the reads.
    EXPECT_GT(sent, 10);
}

TEST(PipeTest, WriteDeliversEveryByteThroughShortWritesAndInterruptions) {
    ScopedInterruptingSignal interrupting(SIGUSR2);
    PipeEnds ends = MakePipe();
    // 4 MiB is far more than the pipe holds, so the writer blocks many times, and each block can
    // be interrupted.
    const Bytes data = Pattern(4 * 1024 * 1024);

    std::atomic<bool> writing{true};
    std::string writeFailure;
    std::thread writer([&] {
        writeFailure = FailureOf([&] { ends.write->Write(data); });
        writing = false;
    });
    // Signals land on the writer while it blocks on a full pipe, so some of its
    // writes end early (short, or EINTR before the first byte).
    std::thread interrupter([&, target = writer.native_handle()] {
        // Sends a signal every 200 microseconds until Write returns.
        while (writing) {
            pthread_kill(target, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    Bytes received;
    try {
        while (received.size() < data.size()) {
            // Each read takes at most 4096 bytes, so this loop runs at least 1024 times.
            const Bytes chunk = ends.read->ReadSome(30000);
            if (chunk.empty()) {
                ADD_FAILURE() << "the writer's end closed early";
                break;
            }
            received.insert(received.end(), chunk.begin(), chunk.end());
        }
    } catch (const TimeoutError&) {
        ADD_FAILURE() << "the writer stopped after " << received.size() << " bytes";
    }
    interrupter.join();
    writer.join();
    EXPECT_EQ(writeFailure, "");
    // EXPECT_TRUE keeps a failure from printing two 4 MiB vectors.
    EXPECT_TRUE(received == data);
}

TEST(PipeTest, WriteReportsAFailedWrite) {
    PipeEnds ends = MakePipe();
    // A duplicate of the read descriptor: writing to it fails, write returns -1, and Write throws
    // instead of retrying.
    PipeWriteEnd readOnly(nullptr, dup(ends.read->GetHandle()));
    const std::string failure = FailureOf([&] { readOnly.Write(ToBytes("x")); });
    EXPECT_THAT(failure, StartsWith("EXCEPTION [Write("));
    EXPECT_THAT(failure, HasSubstr(")] - Could not write to pipe."));
}

}  // namespace
