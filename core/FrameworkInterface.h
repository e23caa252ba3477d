#pragma once
// The host interface: every framework object yields, announces its threads and
// hands over its log lines through one FrameworkInterface, supplied by the
// application that uses the framework. EmptyFrameworkInterface is the host that
// does nothing; it stands in wherever no host is given.

#include <fmt/format.h>

#include <string>
#include <utility>

#include "core/Logger.h"

enum class TempFileType { Default, Logs, Dumps };

class FrameworkInterface {
public:
    virtual ~FrameworkInterface() = default;

    virtual void YieldCPU() = 0;
    virtual void YieldCPUNoLocks() = 0;
    virtual void AddCurrentThreadInfo(const wchar_t* threadName) = 0;
    // Wide characters the folder needs with its NUL, copied or not.
    virtual unsigned int GetTempFolder(TempFileType type, wchar_t* buffer, unsigned int size) = 0;
    virtual double GetCoordinatedTime() = 0;
    // printf-style entry; the base formats the text and hands it to LogImpl.
    virtual void Log(Logger::LogLevel level, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    virtual void LogImpl(Logger::LogLevel level, const char* function, int line, const std::string& text) = 0;

    template <typename... Args>
    void LogFmt(Logger::LogLevel level, const char* function, int line, fmt::format_string<Args...> format,
                Args&&... args) {
        LogImpl(level, function, line, fmt::vformat(format, fmt::make_format_args(args...)));
    }
};

class EmptyFrameworkInterface : public FrameworkInterface {
public:
    void YieldCPU() override {}
    void YieldCPUNoLocks() override {}
    void AddCurrentThreadInfo(const wchar_t*) override {}
    unsigned int GetTempFolder(TempFileType type, wchar_t* buffer, unsigned int size) override;
    double GetCoordinatedTime() override;
    void LogImpl(Logger::LogLevel, const char*, int, const std::string&) override {}
};

// Process-wide yield hook for loops with no host at hand. The framework only
// declares it: the application that links the framework defines it.
class YieldCPU {
public:
    static void YieldCPUNow();
};

// One guarded log statement of a framework object through its host: a failure
// while formatting or logging is swallowed here and never reaches the caller.
#define QUORV_LOG(iface, level, text_format, ...)                                                 \
    do {                                                                                          \
        try {                                                                                     \
            (iface)->LogFmt((level), __func__, __LINE__, text_format __VA_OPT__(, ) __VA_ARGS__); \
        } catch (...) {                                                                           \
        }                                                                                         \
    } while (0)
