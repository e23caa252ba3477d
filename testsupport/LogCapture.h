#pragma once
// Captures what reaches the process-wide Logger during one test: registers a
// log sink, sets the level, and on destruction removes the sink and puts the
// previous level back, so no test leaves the Logger changed.

#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "core/Logger.h"

namespace QuorvTest {

class LogCapture {
public:
    struct Line {
        Logger::LogLevel level;
        std::string function;
        int line;
        long timestampMs;
        std::string text;
    };

    explicit LogCapture(Logger::LogLevel level = Logger::Debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() const;
    std::vector<std::string> Texts() const;
    // Whether some captured line contains `part`.
    bool Contains(const std::string& part) const;
    // Captured lines whose text contains `part`.
    size_t Count(const std::string& part) const;
    void Clear();

private:
    mutable std::mutex mutex;
    std::vector<Line> lines;
    Logger::LogLevel savedLevel;
    std::list<Logger::LogFuncItem>::const_iterator sink;
};

}  // namespace QuorvTest
