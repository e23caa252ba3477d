#include "core/Logger.h"

#include <cstdarg>
#include <string_view>
#include <utility>

#include "core/Chrono.h"
#include "core/StringUtils.h"

Logger& Logger::logger() {
    static Logger instance;
    return instance;
}

Logger::~Logger() {
    std::lock_guard<std::mutex> guard(listsMutex);
    logFuncs.clear();
    errorFuncs.clear();
    securityLogFuncs.clear();
}

std::list<Logger::LogFuncItem>::const_iterator Logger::AddLogFunc(LogFunction logFunc) {
    return AddLogFunc(std::move(logFunc), GetAllLinesAndResetFunction(), FlushFunction());
}

std::list<Logger::LogFuncItem>::const_iterator Logger::AddLogFunc(
    LogFunction logFunc, GetAllLinesAndResetFunction getAllLinesAndResetFunc, FlushFunction flushFunc) {
    LogFuncItem item{std::move(logFunc), std::make_shared<std::mutex>(), std::move(getAllLinesAndResetFunc),
                     std::move(flushFunc)};
    std::lock_guard<std::mutex> guard(listsMutex);
    logFuncs.push_back(std::move(item));
    return std::prev(logFuncs.cend());
}

std::list<Logger::LogErrorFuncItem>::const_iterator Logger::AddErrorFunc(ErrorFunction errorFunc) {
    LogErrorFuncItem item{std::move(errorFunc), std::make_shared<std::mutex>()};
    std::lock_guard<std::mutex> guard(listsMutex);
    errorFuncs.push_back(std::move(item));
    return std::prev(errorFuncs.cend());
}

std::list<Logger::LogSecurityFuncItem>::const_iterator Logger::AddSecurityLogFunc(
    SecurityLogFunction securityLogFunc, GetSecurityLogLinesFunction getSecurityLogLinesFunc) {
    LogSecurityFuncItem item{std::move(securityLogFunc), std::make_shared<std::mutex>(),
                             std::move(getSecurityLogLinesFunc)};
    std::lock_guard<std::mutex> guard(listsMutex);
    securityLogFuncs.push_back(std::move(item));
    return std::prev(securityLogFuncs.cend());
}

void Logger::RemoveLogFunc(std::list<LogFuncItem>::const_iterator position) {
    std::lock_guard<std::mutex> guard(listsMutex);
    if (position != logFuncs.cend()) {
        logFuncs.erase(position);
    }
}

void Logger::RemoveErrorFunc(std::list<LogErrorFuncItem>::const_iterator position) {
    std::lock_guard<std::mutex> guard(listsMutex);
    if (position != errorFuncs.cend()) {
        errorFuncs.erase(position);
    }
}

void Logger::RemoveSecurityLogFunc(std::list<LogSecurityFuncItem>::const_iterator position) {
    std::lock_guard<std::mutex> guard(listsMutex);
    if (position != securityLogFuncs.cend()) {
        securityLogFuncs.erase(position);
    }
}

void Logger::LogImpl(LogLevel level, const std::string& function, int line, const LoggerExceptionInfo& info,
                     const std::string& message) {
    if (!IsEnabled(level)) {
        return;
    }
    // Deliveries walk a copy, so sinks run without listsMutex and a sink may
    // be added or removed meanwhile; the copies keep the sink mutexes alive.
    std::list<LogFuncItem> logSinks;
    std::list<LogErrorFuncItem> errorSinks;
    {
        std::lock_guard<std::mutex> guard(listsMutex);
        logSinks = logFuncs;
        errorSinks = errorFuncs;
    }
    const std::string_view rest(message);
    size_t start = 0;
    while (start < rest.size()) {
        const size_t end = rest.find('\n', start);
        const size_t stop = end == std::string_view::npos ? rest.size() : end;
        const std::string lineText(rest.substr(start, stop - start));
        start = stop + 1;

        const long timestamp = Misc::Time::GetCurrentMsTimeStamp();
        for (const LogFuncItem& sink : logSinks) {
            std::lock_guard<std::mutex> guard(*sink.mutex);
            sink.logFunc(level, function, line, timestamp, lineText);
        }
        if (level == Error) {
            for (const LogErrorFuncItem& sink : errorSinks) {
                std::lock_guard<std::mutex> guard(*sink.mutex);
                sink.errorFunc(Error, function, line, timestamp, info, lineText);
            }
        }
    }
}

void Logger::LogImpl(LogLevel level, const std::string& function, int line, const LoggerExceptionInfo& info,
                     const std::wstring& message) {
    LogImpl(level, function, line, info, Misc::StringUtils::WideToUTF8(message));
}

void Logger::Log(LogLevel level, const char* function, int line, const char* format, ...) {
    std::string text;
    QUORV_FORMAT_VARIADIC(text, format);
    logger().LogImpl(level, function, line, LoggerExceptionInfo{}, text);
}

void Logger::Log(const char* text1, const char* text2, unsigned long number, double value,
                 const SecurityLogEntry::SecurityLogData& data) {
    logger().LogImpl(text1, text2, number, value, data);
}

void Logger::LogImpl(const char* text1, const char* text2, unsigned long number, double value,
                     const SecurityLogEntry::SecurityLogData& data) {
    std::list<LogSecurityFuncItem> sinks;
    {
        std::lock_guard<std::mutex> guard(listsMutex);
        sinks = securityLogFuncs;
    }
    const long timestamp = Misc::Time::GetCurrentMsTimeStamp();
    const std::string first(text1);
    const std::string second(text2);
    for (const LogSecurityFuncItem& sink : sinks) {
        std::lock_guard<std::mutex> guard(*sink.mutex);
        sink.securityLogFunc(first, second, number, timestamp, value, static_cast<unsigned long>(timestamp),
                             data);
    }
}

void Logger::GetAllLinesAndReset(bool reset, CollectCallback callback, long value) {
    std::list<LogFuncItem> sinks;
    {
        std::lock_guard<std::mutex> guard(listsMutex);
        sinks = logFuncs;
    }
    for (const LogFuncItem& sink : sinks) {
        if (!sink.flushFunc) {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(*sink.mutex);
            sink.flushFunc();
        }
        if (sink.getAllLinesAndResetFunc) {
            sink.getAllLinesAndResetFunc(reset, callback, value);
        }
    }
}

void Logger::GetSecurityLogLines(SecurityCollectCallback callback, long value) {
    std::list<LogSecurityFuncItem> sinks;
    {
        std::lock_guard<std::mutex> guard(listsMutex);
        sinks = securityLogFuncs;
    }
    for (const LogSecurityFuncItem& sink : sinks) {
        if (sink.getSecurityLogLinesFunc) {
            sink.getSecurityLogLinesFunc(callback, value);
        }
    }
}

void Logger::SetLogLevel(const std::wstring& word) {
    static constexpr std::pair<const wchar_t*, LogLevel> kWords[] = {
        {L"debug", Debug}, {L"info", Info},         {L"warning", Warning},
        {L"error", Error}, {L"critical", Critical}, {L"security", Security},
    };
    LogLevel level = Info;
    for (const auto& [known, value] : kWords) {
        if (Misc::StringUtils::EqualsIgnoreCase(word, known)) {
            level = value;
            break;
        }
    }
    currentLevel.store(level, std::memory_order_relaxed);
    // The word as given, not its canonical form; the level stays set even when
    // this line cannot be converted or delivered.
    try {
        LogImpl(level, "SetLogLevel", __LINE__, LoggerExceptionInfo{},
                fmt::format("Set Logger level to: {}", Misc::StringUtils::WideToUTF8(word)));
    } catch (...) {
    }
}

void Logger::SetLogLevel(LogLevel level) noexcept { currentLevel.store(level, std::memory_order_relaxed); }

Logger::LogLevel Logger::GetLogLevel() const noexcept { return currentLevel.load(std::memory_order_relaxed); }

bool Logger::IsEnabled(LogLevel level) const noexcept {
    return currentLevel.load(std::memory_order_relaxed) <= level;
}

std::string Logger::LogLevelToString(LogLevel level) {
    static constexpr std::pair<LogLevel, const char*> kNames[] = {
        {Debug, "Logger::Debug"}, {Info, "Logger::Info"},         {Warning, "Logger::Warning"},
        {Error, "Logger::Error"}, {Critical, "Logger::Critical"},
    };
    for (const auto& [known, name] : kNames) {
        if (known == level) {
            return name;
        }
    }
    return std::string();
}
