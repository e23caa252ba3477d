#pragma once
// The process-wide logging hub. It filters messages by level, splits them into
// lines, stamps each line and hands it to the sinks the application registered;
// it writes nothing itself. Every log statement goes through QUORV_LOGGER,
// QUORV_LOG_PRINTF (below) or QUORV_LOG (core/FrameworkInterface.h).

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Travels unchanged from a log call to the error sinks; every caller of this
// system passes zeros.
struct LoggerExceptionInfo {
    int32_t code = 0;
    int64_t address = 0;
};

class Logger {
public:
    // Compared as signed integers: a message passes when its level is at least
    // the current level.
    enum LogLevel : int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Critical = 4, Security = 5 };

    // A security record as the security sinks keep it; the Logger only passes
    // these on between a sink and a collection callback.
    struct SecurityLogEntry {
        // Payload of a security record, passed by reference to the security
        // sinks; the Logger never copies or reads it.
        class SecurityLogData {
        public:
            virtual ~SecurityLogData() = default;
        };

        virtual ~SecurityLogEntry() = default;
    };

    using LogFunction = std::function<void(LogLevel level, const std::string& function, int line,
                                           long timestampMs, const std::string& text)>;
    using CollectCallback = std::function<void(std::vector<unsigned char>&, std::string&)>;
    using GetAllLinesAndResetFunction = std::function<void(bool reset, CollectCallback callback, long value)>;
    using FlushFunction = std::function<void()>;
    using ErrorFunction =
        std::function<void(LogLevel level, const std::string& function, int line, long timestampMs,
                           const LoggerExceptionInfo& info, const std::string& text)>;
    using SecurityLogFunction =
        std::function<void(const std::string&, const std::string&, unsigned long, long, double, unsigned long,
                           const SecurityLogEntry::SecurityLogData&)>;
    using SecurityCollectCallback = std::function<void(std::vector<std::shared_ptr<SecurityLogEntry>>&)>;
    using GetSecurityLogLinesFunction = std::function<void(SecurityCollectCallback callback, long value)>;

    // What the Logger knows of one sink beyond its functions: whether it was
    // removed, and which of its calls are under way. Shared by the record and the
    // copies that deliveries and collection passes walk.
    struct SinkState;

    // One log sink. The mutex is held while logFunc or flushFunc runs, so a
    // sink is never entered by two deliveries at once.
    struct LogFuncItem {
        LogFunction logFunc;
        std::shared_ptr<std::mutex> mutex;
        GetAllLinesAndResetFunction getAllLinesAndResetFunc;
        FlushFunction flushFunc;
        std::shared_ptr<SinkState> state;  // holds the mutex
    };

    // One error sink: lines logged at Logger::Error only.
    struct LogErrorFuncItem {
        ErrorFunction errorFunc;
        std::shared_ptr<std::mutex> mutex;
        std::shared_ptr<SinkState> state;  // holds the mutex
    };

    // One security sink: security records, which bypass the level filter.
    struct LogSecurityFuncItem {
        SecurityLogFunction securityLogFunc;
        std::shared_ptr<std::mutex> mutex;
        GetSecurityLogLinesFunction getSecurityLogLinesFunc;
        std::shared_ptr<SinkState> state;  // holds the mutex
    };

    // The one Logger, created on first use and destroyed at process exit.
    static Logger& logger();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Registration returns the record's position, valid until it is removed.
    // Removing the list's end position does nothing; each position may be
    // removed once.
    //
    // Once a removal returns, no other thread runs any function of that sink,
    // and none will: a call under way is waited for, and a delivery or a
    // collection pass that copied the sinks before the removal skips it. Its
    // owner may free what the sink uses as soon as the removal returns.
    //
    // A sink's own functions may remove sinks. A sink that removes itself
    // returns and is not called again. A sink removed from inside a delivery
    // still gets that delivery's lines on the removing thread (free what it uses
    // after that delivery, then); its calls on other threads are waited for.
    // So do not remove a sink while holding a lock its functions take, and do
    // not let two sinks remove each other from their calls on two threads at
    // once: each removal would wait for ever for the other's call.
    //
    // A sink must not log a message that passes the level, nor call what may
    // log one (a time text that does not parse, the first conversion after iconv
    // has become unusable): the delivery would wait for ever on the sink's own
    // mutex, which its thread already holds. The Logger does not guard against this.
    std::list<LogFuncItem>::const_iterator AddLogFunc(LogFunction logFunc);
    std::list<LogFuncItem>::const_iterator AddLogFunc(LogFunction logFunc,
                                                      GetAllLinesAndResetFunction getAllLinesAndResetFunc,
                                                      FlushFunction flushFunc);
    std::list<LogErrorFuncItem>::const_iterator AddErrorFunc(ErrorFunction errorFunc);
    std::list<LogSecurityFuncItem>::const_iterator AddSecurityLogFunc(
        SecurityLogFunction securityLogFunc, GetSecurityLogLinesFunction getSecurityLogLinesFunc);
    void RemoveLogFunc(std::list<LogFuncItem>::const_iterator position);
    void RemoveErrorFunc(std::list<LogErrorFuncItem>::const_iterator position);
    void RemoveSecurityLogFunc(std::list<LogSecurityFuncItem>::const_iterator position);

    // The entry of all ordinary logging. A message below the current level
    // costs one unlocked read. A sink that throws ends the delivery of this
    // message and the exception leaves here.
    void LogImpl(LogLevel level, const std::string& function, int line, const LoggerExceptionInfo& info,
                 const std::string& message);
    // Wide message: converted to UTF-8 (before the level test), then as above.
    void LogImpl(LogLevel level, const std::string& function, int line, const LoggerExceptionInfo& info,
                 const std::wstring& message);

    // printf-style entry of the daemon's own code; the text is formatted before
    // the level test ("vsprintf-error" when it cannot be).
    static void Log(LogLevel level, const char* function, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));

    // Security records: no level test, no line splitting.
    static void Log(const char* text1, const char* text2, unsigned long number, double value,
                    const SecurityLogEntry::SecurityLogData& data);
    void LogImpl(const char* text1, const char* text2, unsigned long number, double value,
                 const SecurityLogEntry::SecurityLogData& data);

    // Collection passes: forward the caller's callback to the sinks that take part.
    void GetAllLinesAndReset(bool reset, CollectCallback callback, long value);
    void GetSecurityLogLines(SecurityCollectCallback callback, long value);

    // Sets the level from a configuration word ("debug" ... "security", any
    // case; anything else is Info) and logs the change at the new level.
    void SetLogLevel(const std::wstring& word);
    // Sets the level directly, logging nothing (for restoring a saved level).
    void SetLogLevel(LogLevel level) noexcept;
    LogLevel GetLogLevel() const noexcept;
    // Whether a message of `level` passes the current level.
    bool IsEnabled(LogLevel level) const noexcept;

    // "Logger::Debug" ... "Logger::Critical"; an empty text for other values.
    static std::string LogLevelToString(LogLevel level);

private:
    Logger() = default;
    ~Logger();

    // Takes the record out of `list`, then waits until no other thread runs it.
    template <typename Item>
    void Remove(std::list<Item>& list, typename std::list<Item>::const_iterator position);

    std::mutex listsMutex;  // guards the three lists; never held while a sink runs
    std::list<LogFuncItem> logFuncs;
    std::list<LogErrorFuncItem> errorFuncs;
    std::list<LogSecurityFuncItem> securityLogFuncs;
    std::atomic<LogLevel> currentLevel{Info};
};

// One guarded fmt-style log statement to the Logger; a failure while formatting
// or logging is swallowed here. The text is formatted only when the level passes.
#define QUORV_LOGGER(level, text_format, ...)                                                \
    do {                                                                                     \
        try {                                                                                \
            ::Logger& quorvLogger_ = ::Logger::logger();                                     \
            if (quorvLogger_.IsEnabled(level)) {                                             \
                quorvLogger_.LogImpl((level), __func__, __LINE__, ::LoggerExceptionInfo{},   \
                                     ::fmt::format(text_format __VA_OPT__(, ) __VA_ARGS__)); \
            }                                                                                \
        } catch (...) {                                                                      \
        }                                                                                    \
    } while (0)

// One guarded printf-style log statement through the static Logger::Log.
#define QUORV_LOG_PRINTF(level, text_format, ...)                                               \
    do {                                                                                        \
        try {                                                                                   \
            ::Logger::Log((level), __func__, __LINE__, text_format __VA_OPT__(, ) __VA_ARGS__); \
        } catch (...) {                                                                         \
        }                                                                                       \
    } while (0)
