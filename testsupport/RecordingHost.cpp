#include "testsupport/RecordingHost.h"

#include <utility>

namespace QuorvTest {

void RecordingHost::YieldCPU() {
    ++yields;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(mutex);
        hook = yieldHook;
    }
    if (hook) {
        hook();
    }
}

void RecordingHost::YieldCPUNoLocks() { ++yieldsNoLocks; }

void RecordingHost::AddCurrentThreadInfo(const wchar_t* threadName) {
    std::lock_guard<std::mutex> guard(mutex);
    threadNames.emplace_back(threadName != nullptr ? threadName : L"");
}

void RecordingHost::LogImpl(Logger::LogLevel level, const char* function, int line, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex);
    lines.push_back(Line{level, function != nullptr ? function : "", line, text});
}

void RecordingHost::SetYieldHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(mutex);
    yieldHook = std::move(hook);
}

std::vector<RecordingHost::Line> RecordingHost::Lines() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
}

std::vector<std::string> RecordingHost::Texts() const {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const Line& line : lines) {
        texts.push_back(line.text);
    }
    return texts;
}

bool RecordingHost::Contains(const std::string& part) const { return Count(part) > 0; }

size_t RecordingHost::Count(const std::string& part) const {
    std::lock_guard<std::mutex> guard(mutex);
    size_t count = 0;
    for (const Line& line : lines) {
        if (line.text.find(part) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

std::vector<std::wstring> RecordingHost::ThreadNames() const {
    std::lock_guard<std::mutex> guard(mutex);
    return threadNames;
}

void RecordingHost::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    lines.clear();
    threadNames.clear();
    yields = 0;
    yieldsNoLocks = 0;
}

}  // namespace QuorvTest
