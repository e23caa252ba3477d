/*
 * Implements the recording host. Log lines go to the RecordedLines base, thread names and the
 * yield hook sit under the host's own mutex, and the yield counters are atomics.
 */
#include "testsupport/RecordingHost.h"

#include <utility>

namespace QuorvTest {

void RecordingHost::YieldCPU() {
    ++yields;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Copied under the lock and run after it, so a hook may call back into the host without
        // deadlocking.
        hook = yieldHook;
    }
    if (hook) {
        hook();
    }
}

void RecordingHost::YieldCPUNoLocks() { ++yieldsNoLocks; }

void RecordingHost::AddCurrentThreadInfo(const wchar_t* threadName) {
    std::lock_guard<std::mutex> guard(mutex);
    // A null name is stored as an empty one.
    threadNames.emplace_back(threadName != nullptr ? threadName : L"");
}

void RecordingHost::LogImpl(Logger::LogLevel level, const char* function, int line, const std::string& text) {
    Add(Line{level, function != nullptr ? function : "", line, text});
}

void RecordingHost::SetYieldHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(mutex);
    yieldHook = std::move(hook);
}

std::vector<std::wstring> RecordingHost::ThreadNames() const {
    std::lock_guard<std::mutex> guard(mutex);
    return threadNames;
}

void RecordingHost::Clear() {
    RecordedLines::Clear();
    std::lock_guard<std::mutex> guard(mutex);
    threadNames.clear();
    yields = 0;
    yieldsNoLocks = 0;
}

}  // namespace QuorvTest
