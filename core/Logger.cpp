#include "core/Logger.h"

#include <condition_variable>
#include <cstdarg>
#include <string_view>
#include <utility>

#include "core/Chrono.h"
#include "core/StringUtils.h"

namespace {

constexpr uint64_t kNoDelivery = 0;

}  // namespace

struct Logger::SinkState {
    std::mutex mutex;  // the record's mutex; also guards the fields below
    std::condition_variable collectionsDone;
    bool removed = false;
    // The delivery that removed this sink from inside one of its own sink calls
    // and still calls it for the rest of its lines, or kNoDelivery.
    uint64_t keptForDelivery = kNoDelivery;
    int collecting = 0;  // collection functions of this sink running without the mutex
};

namespace {

// What the calling thread is doing inside the Logger, so that a removal made
// from a sink's own call neither waits for itself nor changes the rule of the
// delivery it is made in.
struct ThreadActivity {
    const Logger::SinkState* running = nullptr;     // its function runs here, its mutex held
    const Logger::SinkState* collecting = nullptr;  // its collection function runs here
    uint64_t* delivery = nullptr;                   // the delivery under way here, if any
};

thread_local ThreadActivity t_activity;

// Sets one field of this thread's activity for a scope.
template <typename Value>
class Doing {
public:
    Doing(Value ThreadActivity::*field, Value value) : field(field), previous(t_activity.*field) {
        t_activity.*field = value;
    }
    ~Doing() { t_activity.*field = previous; }
    Doing(const Doing&) = delete;
    Doing& operator=(const Doing&) = delete;

private:
    Value ThreadActivity::*field;
    Value previous;
};

// A delivery gets a number only when a sink removes another from inside it:
// the removed sink is kept for that delivery alone.
std::atomic<uint64_t> lastDeliveryNumber{0};

uint64_t NumberOf(uint64_t& delivery) {
    if (delivery == kNoDelivery) {
        delivery = lastDeliveryNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return delivery;
}

std::shared_ptr<Logger::SinkState> NewSinkState(std::shared_ptr<std::mutex>& mutex) {
    auto state = std::make_shared<Logger::SinkState>();
    mutex = std::shared_ptr<std::mutex>(state, &state->mutex);
    return state;
}

// Runs one call of a sink with its mutex held, unless the sink was removed since
// the caller copied it (other than from inside this very `delivery`). Whether it ran.
template <typename Call>
bool CallSink(Logger::SinkState& state, const uint64_t& delivery, Call&& call) {
    std::lock_guard<std::mutex> guard(state.mutex);
    const bool keptForThisDelivery =
        state.keptForDelivery != kNoDelivery && state.keptForDelivery == delivery;
    if (state.removed && !keptForThisDelivery) {
        return false;
    }
    const Doing<const Logger::SinkState*> running(&ThreadActivity::running, &state);
    call();
    return true;
}

// One call of a sink's collection function, which runs without the sink's
// mutex: counted while it lasts, so that a removal waits for it. It does not
// start when the sink was removed since the caller copied it.
class CollectionCall {
public:
    explicit CollectionCall(Logger::SinkState& state) : state(state), previous(t_activity.collecting) {
        std::lock_guard<std::mutex> guard(state.mutex);
        if (!state.removed) {
            ++state.collecting;
            started = true;
            t_activity.collecting = &state;
        }
    }
    ~CollectionCall() {
        if (!started) {
            return;
        }
        t_activity.collecting = previous;
        std::lock_guard<std::mutex> guard(state.mutex);
        --state.collecting;
        if (state.removed) {
            state.collectionsDone.notify_all();
        }
    }
    CollectionCall(const CollectionCall&) = delete;
    CollectionCall& operator=(const CollectionCall&) = delete;

    bool Started() const { return started; }

private:
    Logger::SinkState& state;
    const Logger::SinkState* previous;
    bool started = false;
};

// Marks a sink removed, once it has left its list, and waits until no other
// thread runs any of its functions.
void Retire(Logger::SinkState& state) {
    const ThreadActivity& self = t_activity;
    const bool fromItsOwnCall = self.running == &state;
    // From its own call, this thread holds the mutex already.
    std::unique_lock<std::mutex> lock(state.mutex, std::defer_lock);
    if (fromItsOwnCall) {
        lock = std::unique_lock<std::mutex>(state.mutex, std::adopt_lock);
    } else {
        lock.lock();
    }
    state.removed = true;
    if (!fromItsOwnCall && self.delivery != nullptr) {
        state.keptForDelivery = NumberOf(*self.delivery);
    }
    const int ownCollections = self.collecting == &state ? 1 : 0;
    state.collectionsDone.wait(lock, [&state, ownCollections] { return state.collecting <= ownCollections; });
    if (fromItsOwnCall) {
        lock.release();  // the call's own lock still owns it
    }
}

}  // namespace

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
    LogFuncItem item{std::move(logFunc), nullptr, std::move(getAllLinesAndResetFunc), std::move(flushFunc),
                     nullptr};
    item.state = NewSinkState(item.mutex);
    std::lock_guard<std::mutex> guard(listsMutex);
    logFuncs.push_back(std::move(item));
    return std::prev(logFuncs.cend());
}

std::list<Logger::LogErrorFuncItem>::const_iterator Logger::AddErrorFunc(ErrorFunction errorFunc) {
    LogErrorFuncItem item{std::move(errorFunc), nullptr, nullptr};
    item.state = NewSinkState(item.mutex);
    std::lock_guard<std::mutex> guard(listsMutex);
    errorFuncs.push_back(std::move(item));
    return std::prev(errorFuncs.cend());
}

std::list<Logger::LogSecurityFuncItem>::const_iterator Logger::AddSecurityLogFunc(
    SecurityLogFunction securityLogFunc, GetSecurityLogLinesFunction getSecurityLogLinesFunc) {
    LogSecurityFuncItem item{std::move(securityLogFunc), nullptr, std::move(getSecurityLogLinesFunc),
                             nullptr};
    item.state = NewSinkState(item.mutex);
    std::lock_guard<std::mutex> guard(listsMutex);
    securityLogFuncs.push_back(std::move(item));
    return std::prev(securityLogFuncs.cend());
}

template <typename Item>
void Logger::Remove(std::list<Item>& list, typename std::list<Item>::const_iterator position) {
    std::shared_ptr<SinkState> state;
    {
        std::lock_guard<std::mutex> guard(listsMutex);
        if (position == list.cend()) {
            return;
        }
        state = position->state;
        list.erase(position);
    }
    Retire(*state);
}

void Logger::RemoveLogFunc(std::list<LogFuncItem>::const_iterator position) { Remove(logFuncs, position); }

void Logger::RemoveErrorFunc(std::list<LogErrorFuncItem>::const_iterator position) {
    Remove(errorFuncs, position);
}

void Logger::RemoveSecurityLogFunc(std::list<LogSecurityFuncItem>::const_iterator position) {
    Remove(securityLogFuncs, position);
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
    uint64_t delivery = kNoDelivery;
    const Doing<uint64_t*> delivering(&ThreadActivity::delivery, &delivery);
    const std::string_view rest(message);
    size_t start = 0;
    while (start < rest.size()) {
        const size_t end = rest.find('\n', start);
        const size_t stop = end == std::string_view::npos ? rest.size() : end;
        const std::string lineText(rest.substr(start, stop - start));
        start = stop + 1;

        const long timestamp = Misc::Time::GetCurrentMsTimeStamp();
        for (const LogFuncItem& sink : logSinks) {
            CallSink(*sink.state, delivery,
                     [&] { sink.logFunc(level, function, line, timestamp, lineText); });
        }
        if (level == Error) {
            for (const LogErrorFuncItem& sink : errorSinks) {
                CallSink(*sink.state, delivery,
                         [&] { sink.errorFunc(Error, function, line, timestamp, info, lineText); });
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
    uint64_t delivery = kNoDelivery;
    const Doing<uint64_t*> delivering(&ThreadActivity::delivery, &delivery);
    const long timestamp = Misc::Time::GetCurrentMsTimeStamp();
    const std::string first(text1);
    const std::string second(text2);
    for (const LogSecurityFuncItem& sink : sinks) {
        CallSink(*sink.state, delivery, [&] {
            sink.securityLogFunc(first, second, number, timestamp, value,
                                 static_cast<unsigned long>(timestamp), data);
        });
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
        if (!CallSink(*sink.state, kNoDelivery, [&sink] { sink.flushFunc(); }) ||
            !sink.getAllLinesAndResetFunc) {
            continue;
        }
        const CollectionCall collection(*sink.state);
        if (collection.Started()) {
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
        if (!sink.getSecurityLogLinesFunc) {
            continue;
        }
        const CollectionCall collection(*sink.state);
        if (collection.Started()) {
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
