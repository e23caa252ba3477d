/*
 * Checks the host contract on three hosts: the empty host, which gives fixed answers and drops log
 * lines; RecordingHost, which keeps what it gets; and a host whose log sink throws. Log (printf
 * style) and LogFmt (fmt style) both end in the virtual LogImpl. QUORV_LOG wraps that call so that
 * a failing host cannot throw out of the statement. The FrameworkObject tests pin the null-host
 * rule: every object given nullptr shares the one default_iface.
 */
#include "core/FrameworkInterface.h"

#include <gtest/gtest.h>
#include <time.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/FrameworkObject.h"
#include "testsupport/LogCapture.h"
#include "testsupport/RecordingHost.h"

namespace {

// One row of the temp-folder table: whether a buffer is passed, the size given for it, and whether
// the text must land in it.
struct TempFolderCase {
    bool withBuffer;
    unsigned int size;
    bool copied;
};

class EmptyHostTempFolder : public ::testing::TestWithParam<TempFolderCase> {};

// The answer is always 5, the four characters of /tmp plus the NUL, but the copy happens only when
// size reaches 5. Row {true, 4, false} is the edge case: one short, so all 16 X's stay. Size 5
// writes /tmp and its NUL and leaves the other 11 X's.
TEST_P(EmptyHostTempFolder, CopiesOnlyWhenTheBufferHoldsTheTextAndItsNul) {
    const TempFolderCase& row = GetParam();
    EmptyFrameworkInterface host;
    std::vector<wchar_t> buffer(16, L'X');
    EXPECT_EQ(host.GetTempFolder(TempFileType::Default, row.withBuffer ? buffer.data() : nullptr, row.size),
              5u);
    // The whole 16-element buffer is compared, NULs included, so any write past the NUL would
    // show.
    const std::wstring written(buffer.data(), buffer.size());
    if (row.copied) {
        EXPECT_EQ(written, std::wstring(L"/tmp") + L'\0' + std::wstring(11, L'X'));
    } else {
        EXPECT_EQ(written, std::wstring(16, L'X'));
    }
}

INSTANTIATE_TEST_SUITE_P(Buffers, EmptyHostTempFolder,
                         ::testing::Values(TempFolderCase{false, 100, false}, TempFolderCase{true, 0, false},
                                           TempFolderCase{true, 4, false}, TempFolderCase{true, 5, true},
                                           TempFolderCase{true, 16, true}));

TEST(EmptyFrameworkInterface, TempFolderIsTheSameForEveryType) {
    EmptyFrameworkInterface host;
    for (TempFileType type : {TempFileType::Default, TempFileType::Logs, TempFileType::Dumps}) {
        wchar_t buffer[8] = {};
        EXPECT_EQ(host.GetTempFolder(type, buffer, 8), 5u);
        EXPECT_EQ(std::wstring(buffer), L"/tmp");
    }
}

TEST(EmptyFrameworkInterface, CoordinatedTimeIsTheRawMonotonicClock) {
    EmptyFrameworkInterface host;
    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &before);
    const double now = host.GetCoordinatedTime();
    clock_gettime(CLOCK_MONOTONIC_RAW, &after);
    // The reading must fall between two clock reads taken around the call, in seconds; the 1e-6
    // slack absorbs rounding in the double sums.
    EXPECT_GE(now, static_cast<double>(before.tv_sec) + before.tv_nsec / 1e9 - 1e-6);
    EXPECT_LE(now, static_cast<double>(after.tv_sec) + after.tv_nsec / 1e9 + 1e-6);
}

TEST(EmptyFrameworkInterface, DropsLogLinesWithoutReachingTheLogger) {
    // Capture is set up at Debug, so an empty result shows the Error lines were dropped by the
    // host, not filtered by level.
    QuorvTest::LogCapture capture(Logger::Debug);
    EmptyFrameworkInterface host;
    host.LogFmt(Logger::Error, "Fn", 1, "text {}", 5);
    host.Log(Logger::Error, "Fn", 2, "text %d", 5);
    host.LogImpl(Logger::Error, "Fn", 3, "text");
    EXPECT_TRUE(capture.Lines().empty());
}

TEST(FrameworkInterface, PrintfLogFormatsAndHandsTheTextToLogImpl) {
    QuorvTest::RecordingHost host;
    host.Log(Logger::Warning, "Caller", 17, "value %d of %s", 0, "x");
    host.Log(Logger::Debug, "Other", 18, "%s", "multi\nline");
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Logger::Warning);
    EXPECT_EQ(lines[0].function, "Caller");
    EXPECT_EQ(lines[0].line, 17);
    EXPECT_EQ(lines[0].text, "value 0 of x");
    // The host gets the finished text whole, newlines included.
    EXPECT_EQ(lines[1].text, "multi\nline");
}

TEST(FrameworkInterface, LogFmtFormatsWithFmt) {
    QuorvTest::RecordingHost host;
    const std::string name = "dir";
    host.LogFmt(Logger::Info, "Walk", 3, "{} entries in {} ({:.1f}%)", 12, name, 99.5);
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "12 entries in dir (99.5%)");
    EXPECT_EQ(lines[0].function, "Walk");
}

class ThrowingHost : public EmptyFrameworkInterface {
public:
    void LogImpl(Logger::LogLevel, const char*, int, const std::string&) override {
        ++calls;
        throw std::runtime_error("sink failed");
    }
    int calls = 0;
};

TEST(FrameworkInterface, GuardedLogStatementSwallowsAFailingHost) {
    ThrowingHost host;
    // The count of 1 shows the macro reached the host once and swallowed the exception.
    EXPECT_NO_THROW(QUORV_LOG(&host, Logger::Warning, "text {}", 1));
    EXPECT_EQ(host.calls, 1);
}

TEST(FrameworkInterface, GuardedLogStatementNamesTheCallingFunction) {
    QuorvTest::RecordingHost host;
    // QUORV_LOG records the line it is written on, which is the next one.
    const int line = __LINE__ + 1;
    QUORV_LOG(&host, Logger::Error, "failed: {}", "why");
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The macro records the enclosing function, and the body of a gtest TEST is the method
    // TestBody.
    EXPECT_EQ(lines[0].function, "TestBody");
    EXPECT_EQ(lines[0].line, line);
    EXPECT_EQ(lines[0].text, "failed: why");
}

class ProbeObject : public FrameworkObject {
public:
    using FrameworkObject::FrameworkObject;
    FrameworkInterface* Host() const { return iface; }
};

TEST(FrameworkObject, NullHostMeansTheSharedEmptyHost) {
    ProbeObject object(nullptr);
    EXPECT_EQ(object.Host(), FrameworkObject::default_iface);
    ASSERT_NE(FrameworkObject::default_iface, nullptr);
    EXPECT_NE(dynamic_cast<EmptyFrameworkInterface*>(FrameworkObject::default_iface), nullptr);
    // A second object built from nullptr gets the same pointer: one shared empty host, not one per
    // object.
    EXPECT_EQ(ProbeObject(nullptr).Host(), object.Host());
}

TEST(FrameworkObject, KeepsTheHostItIsGiven) {
    QuorvTest::RecordingHost host;
    ProbeObject object(&host);
    EXPECT_EQ(object.Host(), &host);
    QUORV_LOG(object.Host(), Logger::Info, "through {}", "object");
    EXPECT_TRUE(host.Contains("through object"));
}

TEST(RecordingHost, RecordsFromManyThreads) {
    QuorvTest::RecordingHost host;
    std::vector<std::future<void>> workers;
    constexpr int kThreads = 4;
    constexpr int kEach = 250;
    for (int t = 0; t < kThreads; ++t) {
        workers.push_back(std::async(std::launch::async, [&host, t] {
            host.AddCurrentThreadInfo(L"worker");
            for (int i = 0; i < kEach; ++i) {
                host.YieldCPU();
                host.LogFmt(Logger::Info, "Work", t, "line {}", i);
            }
        }));
    }
    for (auto& worker : workers) {
        worker.get();
    }
    EXPECT_EQ(host.YieldCount(), kThreads * kEach);
    EXPECT_EQ(host.Lines().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(host.Count("line 249"), static_cast<size_t>(kThreads));
    EXPECT_EQ(host.ThreadNames(), std::vector<std::wstring>(kThreads, L"worker"));
    // Clear resets both the recorded lines and the yield count.
    host.Clear();
    EXPECT_TRUE(host.Lines().empty());
    EXPECT_EQ(host.YieldCount(), 0);
}

TEST(RecordingHost, YieldHookRunsOnEveryYield) {
    QuorvTest::RecordingHost host;
    int hooked = 0;
    host.SetYieldHook([&hooked] { ++hooked; });
    host.YieldCPU();
    host.YieldCPU();
    host.YieldCPUNoLocks();
    // The hook ran for the two YieldCPU calls but not for YieldCPUNoLocks, which is counted on its
    // own.
    EXPECT_EQ(hooked, 2);
    EXPECT_EQ(host.YieldNoLocksCount(), 1);
}

}  // namespace
