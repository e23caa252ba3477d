#include "testsupport/LogCapture.h"

namespace QuorvTest {

LogCapture::LogCapture(Logger::LogLevel level) : savedLevel(Logger::logger().GetLogLevel()) {
    sink = Logger::logger().AddLogFunc([this](Logger::LogLevel lineLevel, const std::string& function,
                                              int line, long timestampMs, const std::string& text) {
        std::lock_guard<std::mutex> guard(mutex);
        lines.push_back(Line{lineLevel, function, line, timestampMs, text});
    });
    Logger::logger().SetLogLevel(level);
}

LogCapture::~LogCapture() {
    Logger::logger().RemoveLogFunc(sink);
    Logger::logger().SetLogLevel(savedLevel);
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
    std::lock_guard<std::mutex> guard(mutex);
    return lines;
}

std::vector<std::string> LogCapture::Texts() const {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<std::string> texts;
    texts.reserve(lines.size());
    for (const Line& line : lines) {
        texts.push_back(line.text);
    }
    return texts;
}

bool LogCapture::Contains(const std::string& part) const { return Count(part) > 0; }

size_t LogCapture::Count(const std::string& part) const {
    std::lock_guard<std::mutex> guard(mutex);
    size_t count = 0;
    for (const Line& line : lines) {
        if (line.text.find(part) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(mutex);
    lines.clear();
}

}  // namespace QuorvTest
