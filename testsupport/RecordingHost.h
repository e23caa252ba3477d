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

namespace QuorvTest {

class RecordingHost : public EmptyFrameworkInterface {
public:
    struct Line {
        Logger::LogLevel level;
        std::string function;
        int line;
        std::string text;
    };

    void YieldCPU() override;
    void YieldCPUNoLocks() override;
    void AddCurrentThreadInfo(const wchar_t* threadName) override;
    void LogImpl(Logger::LogLevel level, const char* function, int line, const std::string& text) override;

    // Runs on the yielding thread at every YieldCPU, after it is counted (for
    // instance to raise a stop event after some entries). Set it before the
    // host is handed out.
    void SetYieldHook(std::function<void()> hook);

    std::vector<Line> Lines() const;
    std::vector<std::string> Texts() const;
    // Whether some recorded text contains `part`.
    bool Contains(const std::string& part) const;
    // Recorded lines whose text contains `part`.
    size_t Count(const std::string& part) const;
    std::vector<std::wstring> ThreadNames() const;
    long YieldCount() const { return yields.load(); }
    long YieldNoLocksCount() const { return yieldsNoLocks.load(); }
    void Clear();

private:
    mutable std::mutex mutex;
    std::vector<Line> lines;
    std::vector<std::wstring> threadNames;
    std::function<void()> yieldHook;
    std::atomic<long> yields{0};
    std::atomic<long> yieldsNoLocks{0};
};

}  // namespace QuorvTest
