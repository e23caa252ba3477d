#pragma once
// Captures what reaches the process-wide Logger during one test: registers a
// log sink, sets the level, and on destruction removes the sink and puts the
// previous level back, so no test leaves the Logger changed.

#include <list>
#include <string>

#include "core/Logger.h"
#include "testsupport/RecordedLines.h"

namespace QuorvTest {

struct CapturedLine {
    Logger::LogLevel level;
    std::string function;
    int line;
    long timestampMs;
    std::string text;
};

class LogCapture : private RecordedLines<CapturedLine> {
public:
    using Line = CapturedLine;

    explicit LogCapture(Logger::LogLevel level = Logger::Debug);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines(), Texts(), Contains(part), Count(part) and Clear() of what was captured.
    using RecordedLines::Clear;
    using RecordedLines::Contains;
    using RecordedLines::Count;
    using RecordedLines::Lines;
    using RecordedLines::Texts;

private:
    Logger::LogLevel savedLevel;
    std::list<Logger::LogFuncItem>::const_iterator sink;
};

}  // namespace QuorvTest
