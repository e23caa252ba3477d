/*
 * Sends each Logger call to the recorded lines while the capture lives, and undoes both the sink
 * and the level change on destruction.
 */
#include "testsupport/LogCapture.h"

namespace QuorvTest {

LogCapture::LogCapture(Logger::LogLevel level) : savedLevel(Logger::logger().GetLogLevel()) {
    sink = Logger::logger().AddLogFunc([this](Logger::LogLevel lineLevel, const std::string& function,
                                              int line, long timestampMs, const std::string& text) {
        Add(Line{lineLevel, function, line, timestampMs, text});
    });
    Logger::logger().SetLogLevel(level);
}

LogCapture::~LogCapture() {
    // The sink captures `this`, so it is removed before the level is restored and before the
    // object is gone.
    Logger::logger().RemoveLogFunc(sink);
    Logger::logger().SetLogLevel(savedLevel);
}

}  // namespace QuorvTest
