#pragma once
// A host interface for tests: records every line handed to LogImpl and counts
// the yields and thread announcements, safely from any number of threads.
// Temporary folder and coordinated time are the empty host's.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/FrameworkInterface.h"
#include "core/Logger.h"
#include "testsupport/RecordedLines.h"

namespace QuorvTest {

struct HostLine {
    Logger::LogLevel level;
    std::string function;
    int line;
    std::string text;
};

class RecordingHost : public EmptyFrameworkInterface, private RecordedLines<HostLine> {
public:
    using Line = HostLine;

    void YieldCPU() override;
    void YieldCPUNoLocks() override;
    void AddCurrentThreadInfo(const wchar_t* threadName) override;
    void LogImpl(Logger::LogLevel level, const char* function, int line, const std::string& text) override;

    // Runs on the yielding thread at every YieldCPU, after it is counted (for
    // instance to raise a stop event after some entries). Set it before the
    // host is handed out.
    void SetYieldHook(std::function<void()> hook);

    // Lines(), Texts(), Contains(part) and Count(part) of what was recorded.
    using RecordedLines::Contains;
    using RecordedLines::Count;
    using RecordedLines::Lines;
    using RecordedLines::Texts;
    std::vector<std::wstring> ThreadNames() const;
    long YieldCount() const { return yields.load(); }
    long YieldNoLocksCount() const { return yieldsNoLocks.load(); }
    // Forgets the lines, thread names and counts.
    void Clear();

private:
    mutable std::mutex mutex;
    std::vector<std::wstring> threadNames;
    std::function<void()> yieldHook;
    std::atomic<long> yields{0};
    std::atomic<long> yieldsNoLocks{0};
};

}  // namespace QuorvTest
