// The framework core's hot paths: a log statement below the level (one unlocked
// read, no formatting), one that reaches a sink, printf-style formatting, the
// UTF-8 / wide conversions that every path crosses, the far-future deadline
// after its first use, and raising and testing an Event.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <list>
#include <string>

#include "core/Chrono.h"
#include "core/Event.h"
#include "core/Logger.h"
#include "core/StringUtils.h"

namespace {

// Puts the Logger's level back and removes the sink when the benchmark ends.
class ScopedSink {
public:
    explicit ScopedSink(Logger::LogLevel level) : saved(Logger::logger().GetLogLevel()) {
        sink = Logger::logger().AddLogFunc([this](Logger::LogLevel, const std::string&, int, long,
                                                  const std::string& text) { bytes += text.size(); });
        Logger::logger().SetLogLevel(level);
    }
    ~ScopedSink() {
        Logger::logger().RemoveLogFunc(sink);
        Logger::logger().SetLogLevel(saved);
    }
    size_t bytes = 0;

private:
    Logger::LogLevel saved;
    std::list<Logger::LogFuncItem>::const_iterator sink;
};

void BM_LoggerBelowLevel(benchmark::State& state) {
    ScopedSink sink(Logger::Info);
    int value = 0;
    for (auto _ : state) {
        QUORV_LOGGER(Logger::Debug, "filtered {} {}", value++, "text");
    }
    benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_LoggerBelowLevel);

void BM_LoggerOneSink(benchmark::State& state) {
    ScopedSink sink(Logger::Info);
    int value = 0;
    for (auto _ : state) {
        QUORV_LOGGER(Logger::Info, "delivered {} {}", value++, "text");
    }
    benchmark::DoNotOptimize(sink.bytes);
}
BENCHMARK(BM_LoggerOneSink);

void BM_FormatString(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = Misc::StringUtils::FormatString("%s(%d) - %s", "Function", 1234, "a message");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatString);

// A typical path, and a text of 64 times its length, both with a few
// characters beyond ASCII.
std::wstring SampleWideText(benchmark::State& state) {
    std::wstring text;
    for (int64_t i = 0; i < state.range(0); ++i) {
        text += L"/var/lib/velmor/1.2.3/caf\u00e9/\u65e5\u672c/agent.log";
    }
    return text;
}

void BM_WideToUtf8(benchmark::State& state) {
    const std::wstring wide = SampleWideText(state);
    for (auto _ : state) {
        std::string text = Misc::StringUtils::WideToUTF8(wide);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WideToUtf8)->Arg(1)->Arg(64);

void BM_Utf8ToWide(benchmark::State& state) {
    const std::string narrow = Misc::StringUtils::WideToUTF8(SampleWideText(state));
    for (auto _ : state) {
        std::wstring text = Misc::StringUtils::Utf8ToUtf16(narrow);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Utf8ToWide)->Arg(1)->Arg(64);

void BM_TimePointMax(benchmark::State& state) {
    Quorv::quorv_time_point::max();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Quorv::quorv_time_point::max());
    }
}
BENCHMARK(BM_TimePointMax);

void BM_EventSetAndTest(benchmark::State& state) {
    Event event(false);
    for (auto _ : state) {
        event.Set();
        benchmark::DoNotOptimize(event.IsRaised());
    }
}
BENCHMARK(BM_EventSetAndTest);

}  // namespace

BENCHMARK_MAIN();
