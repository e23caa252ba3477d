/*
 * Exercises the process-wide Logger through its public registration and delivery calls: log, error
 * and security sinks are added, messages go through LogImpl, Log and the logging macros, and what
 * each sink receives is recorded and compared. The LoggerTest fixture keeps every position it
 * registers and removes them in TearDown, then restores the saved level, because every test shares
 * the one Logger instance. Later groups cover level words and wide text, then concurrency. A
 * removal must return only once no other thread is still inside the removed sink, while a sink may
 * still remove itself or another from inside its own call.
 */
#include "core/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/Chrono.h"

namespace {

// One recorded call of a log sink, holding every argument the sink was given so tests can check
// level, function, line, timestamp and text separately.
struct Delivered {
    Logger::LogLevel level;
    std::string function;
    int line;
    long timestampMs;
    std::string text;
};

// Registers sinks for one test; on tear-down removes them and puts the
// process-wide level back, so no test leaves the Logger changed.
class LoggerTest : public ::testing::Test {
protected:
    // The level is captured before any test changes it, so TearDown can put it back whatever the
    // test set.
    void SetUp() override { savedLevel = Logger::logger().GetLogLevel(); }

    void TearDown() override {
        // Each registered position is removed exactly once here; positions already removed early
        // through Forget were taken out of logSinks first.
        for (auto position : logSinks) {
            Logger::logger().RemoveLogFunc(position);
        }
        for (auto position : errorSinks) {
            Logger::logger().RemoveErrorFunc(position);
        }
        for (auto position : securitySinks) {
            Logger::logger().RemoveSecurityLogFunc(position);
        }
        Logger::logger().SetLogLevel(savedLevel);
    }

    // Returns the position so a test can remove the sink before tear-down, through Forget.
    std::list<Logger::LogFuncItem>::const_iterator AddSink(Logger::LogFunction function) {
        logSinks.push_back(Logger::logger().AddLogFunc(std::move(function)));
        return logSinks.back();
    }

    // The three-argument form registers a sink that also takes part in GetAllLinesAndReset; the
    // tests show that passing nullptr for either function is allowed.
    std::list<Logger::LogFuncItem>::const_iterator AddSink(Logger::LogFunction function,
                                                           Logger::GetAllLinesAndResetFunction getAll,
                                                           Logger::FlushFunction flush) {
        logSinks.push_back(
            Logger::logger().AddLogFunc(std::move(function), std::move(getAll), std::move(flush)));
        return logSinks.back();
    }

    // A sink that appends what it receives to `into`.
    std::list<Logger::LogFuncItem>::const_iterator AddRecorder(std::vector<Delivered>& into) {
        // The lambda holds `into` by reference, so the vector must outlive the sink; TearDown
        // removes the sink while the test's locals are still alive.
        return AddSink([&into](Logger::LogLevel level, const std::string& function, int line, long timestamp,
                               const std::string& text) {
            into.push_back(Delivered{level, function, line, timestamp, text});
        });
    }

    // Removes the record from the Logger and also drops it from logSinks, so TearDown does not
    // remove the same position a second time.
    void Forget(std::list<Logger::LogFuncItem>::const_iterator position) {
        Logger::logger().RemoveLogFunc(position);
        logSinks.remove(position);
    }

    static void Log(Logger::LogLevel level, const std::string& message) {
        Logger::logger().LogImpl(level, "Caller", 11, LoggerExceptionInfo{}, message);
    }

    // The initial value is only a placeholder until SetUp reads the real level.
    Logger::LogLevel savedLevel = Logger::Info;
    // A list rather than a vector, because Forget needs list::remove to erase one position by
    // value.
    std::list<std::list<Logger::LogFuncItem>::const_iterator> logSinks;
    std::vector<std::list<Logger::LogErrorFuncItem>::const_iterator> errorSinks;
    std::vector<std::list<Logger::LogSecurityFuncItem>::const_iterator> securitySinks;
};

TEST_F(LoggerTest, StartsAtInfo) { EXPECT_EQ(Logger::logger().GetLogLevel(), Logger::Info); }

TEST_F(LoggerTest, IsOneInstance) { EXPECT_EQ(&Logger::logger(), &Logger::logger()); }

class LoggerLevelFilter
    : public LoggerTest,
      public ::testing::WithParamInterface<std::tuple<Logger::LogLevel, Logger::LogLevel>> {};

TEST_P(LoggerLevelFilter, MessagePassesWhenItsLevelIsAtLeastTheCurrentOne) {
    const auto [current, level] = GetParam();
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    Logger::logger().SetLogLevel(current);
    // IsEnabled holds exactly when the message level is at or above the current one; for example,
    // current Warning with message Info gives false and no delivery, while current Info with
    // message Warning gives one line.
    EXPECT_EQ(Logger::logger().IsEnabled(level), level >= current);
    Log(level, "message");
    EXPECT_EQ(delivered.size(), level >= current ? 1u : 0u);
}

const auto kAllLevels = ::testing::Values(Logger::Debug, Logger::Info, Logger::Warning, Logger::Error,
                                          Logger::Critical, Logger::Security);
// Combine yields all 36 pairs of the six levels, so every ordering, including equal levels, is
// checked.
INSTANTIATE_TEST_SUITE_P(Levels, LoggerLevelFilter, ::testing::Combine(kAllLevels, kAllLevels));

struct SplitCase {
    const char* message;
    std::vector<std::string> lines;
};

class LoggerLineSplit : public LoggerTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(LoggerLineSplit, EachLineReachesTheSinkOnItsOwn) {
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    Log(Logger::Warning, GetParam().message);
    std::vector<std::string> texts;
    for (const Delivered& line : delivered) {
        texts.push_back(line.text);
        EXPECT_EQ(line.level, Logger::Warning);
        EXPECT_EQ(line.function, "Caller");
        EXPECT_EQ(line.line, 11);
    }
    EXPECT_EQ(texts, GetParam().lines);
}

// The rows pin the splitting rule: an empty message gives no lines, a trailing newline ends the
// last line without adding an empty one, so "\n\n" gives two empty lines, and a carriage return is
// kept as ordinary text rather than treated as a separator.
INSTANTIATE_TEST_SUITE_P(Messages, LoggerLineSplit,
                         ::testing::Values(SplitCase{"", {}}, SplitCase{"\n", {""}},
                                           SplitCase{"one", {"one"}}, SplitCase{"one\n", {"one"}},
                                           SplitCase{"a\nb\nc", {"a", "b", "c"}},
                                           SplitCase{"a\n\nb", {"a", "", "b"}}, SplitCase{"\n\n", {"", ""}},
                                           SplitCase{"crlf\r\nline\r\n", {"crlf\r", "line\r"}},
                                           SplitCase{"\ra\r", {"\ra\r"}}));

// Each line of a message gets its own timestamp; the test expects them to lie between the clock
// readings taken before and after the call and never to go backwards.
TEST_F(LoggerTest, LinesOfOneMessageCarryNonDecreasingTimeStamps) {
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    const long before = Misc::Time::GetCurrentMsTimeStamp();
    Log(Logger::Info, "1\n2\n3");
    const long after = Misc::Time::GetCurrentMsTimeStamp();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_GE(delivered[0].timestampMs, before);
    EXPECT_LE(delivered[0].timestampMs, delivered[1].timestampMs);
    EXPECT_LE(delivered[1].timestampMs, delivered[2].timestampMs);
    EXPECT_LE(delivered[2].timestampMs, after);
}

TEST_F(LoggerTest, SinksAreCalledInRegistrationOrder) {
    std::vector<std::string> calls;
    auto sink = [&calls](const std::string& name) {
        return [&calls, name](Logger::LogLevel, const std::string&, int, long, const std::string& text) {
            calls.push_back(name + ":" + text);
        };
    };
    AddSink(sink("A"));
    const auto middle = AddSink(sink("B"));
    AddSink(sink("C"));
    Log(Logger::Info, "x\ny");
    // Delivery is line by line: the first line reaches every sink in registration order before the
    // second line reaches any of them.
    EXPECT_EQ(calls, (std::vector<std::string>{"A:x", "B:x", "C:x", "A:y", "B:y", "C:y"}));

    calls.clear();
    Forget(middle);
    // A record with no function is harmless if it is removed before any delivery reaches it.
    Logger::logger().RemoveLogFunc(Logger::logger().AddLogFunc(nullptr));  // a record removed at once
    Log(Logger::Info, "z");
    EXPECT_EQ(calls, (std::vector<std::string>{"A:z", "C:z"}));
}

TEST_F(LoggerTest, RemovingTheEndPositionDoesNothing) {
    std::vector<Delivered> delivered;
    const auto position = AddRecorder(delivered);
    auto end = std::next(position);  // the list's end: ours is the last record
    Logger::logger().RemoveLogFunc(end);
    Log(Logger::Info, "still here");
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(LoggerTest, ErrorLinesGoToLogSinksThenErrorSinks) {
    std::vector<std::string> calls;
    std::vector<long> logStamps;
    std::vector<long> errorStamps;
    AddSink([&](Logger::LogLevel, const std::string&, int, long timestamp, const std::string& text) {
        calls.push_back("log:" + text);
        logStamps.push_back(timestamp);
    });
    // Arbitrary code and address values, used only to check that the error sink receives exactly
    // what LogImpl was given.
    const LoggerExceptionInfo info{7, 1234567890123LL};
    errorSinks.push_back(Logger::logger().AddErrorFunc(
        [&](Logger::LogLevel level, const std::string& function, int line, long timestamp,
            const LoggerExceptionInfo& received, const std::string& text) {
            calls.push_back("error:" + text);
            errorStamps.push_back(timestamp);
            EXPECT_EQ(level, Logger::Error);
            EXPECT_EQ(function, "Failing");
            EXPECT_EQ(line, 99);
            EXPECT_EQ(received.code, info.code);
            EXPECT_EQ(received.address, info.address);
        }));

    Logger::logger().LogImpl(Logger::Error, "Failing", 99, info, "first\nsecond");
    // For an Error message each line goes to the log sinks and then to the error sinks before the
    // next line, and both see the same timestamp per line.
    EXPECT_EQ(calls, (std::vector<std::string>{"log:first", "error:first", "log:second", "error:second"}));
    EXPECT_EQ(logStamps, errorStamps);

    calls.clear();
    Log(Logger::Critical, "critical");
    Log(Logger::Warning, "warning");
    // Critical and Warning messages reach only the log sinks, so error sinks are fed by the Error
    // level alone.
    EXPECT_EQ(calls, (std::vector<std::string>{"log:critical", "log:warning"}));
}

TEST_F(LoggerTest, ThrowingSinkEndsOnlyTheCurrentMessage) {
    std::vector<std::string> calls;
    bool throwOnce = true;
    AddSink([&](Logger::LogLevel, const std::string&, int, long, const std::string& text) {
        calls.push_back("first:" + text);
        if (throwOnce) {
            throwOnce = false;
            throw std::runtime_error("sink failed");
        }
    });
    AddSink([&](Logger::LogLevel, const std::string&, int, long, const std::string& text) {
        calls.push_back("second:" + text);
    });
    // The exception from the first sink on line "a" propagates out of LogImpl at once: the second
    // sink never sees "a" and line "b" is never delivered.
    EXPECT_THROW(Log(Logger::Info, "a\nb"), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<std::string>{"first:a"}));

    calls.clear();
    Log(Logger::Info, "c");
    // The next message reaches both sinks, so the failed delivery left the Logger usable.
    EXPECT_EQ(calls, (std::vector<std::string>{"first:c", "second:c"}));
}

TEST_F(LoggerTest, SinkWithoutFunctionFailsTheDelivery) {
    AddSink(nullptr);
    // Calling the empty std::function of the registered record throws std::bad_function_call,
    // which LogImpl lets through.
    EXPECT_THROW(Log(Logger::Info, "x"), std::bad_function_call);
}

TEST_F(LoggerTest, LogStatementsAreGuardedAndNameTheirFunction) {
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    const int fmtLine = __LINE__ + 1;
    // The macros record the calling function and line; inside a gtest TEST_F the body runs in
    // TestBody, hence the expected name.
    QUORV_LOGGER(Logger::Warning, "fmt {} {}", 1, "two");
    const int printfLine = __LINE__ + 1;
    QUORV_LOG_PRINTF(Logger::Error, "printf %d %s", 0, "zero");
    // Dropped because the level restored from the previous state is Info, so Debug is filtered
    // before formatting.
    QUORV_LOGGER(Logger::Debug, "below the level {}", 3);
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].text, "fmt 1 two");
    EXPECT_EQ(delivered[0].function, "TestBody");
    EXPECT_EQ(delivered[0].line, fmtLine);
    EXPECT_EQ(delivered[1].text, "printf 0 zero");
    EXPECT_EQ(delivered[1].level, Logger::Error);
    EXPECT_EQ(delivered[1].line, printfLine);

    AddSink([](Logger::LogLevel, const std::string&, int, long, const std::string&) {
        throw std::runtime_error("sink failed");
    });
    // Both macros must catch the sink's exception; the recorder registered earlier still gets each
    // line, bringing the count from two to four.
    EXPECT_NO_THROW(QUORV_LOGGER(Logger::Error, "guarded {}", 1));
    EXPECT_NO_THROW(QUORV_LOG_PRINTF(Logger::Error, "guarded %d", 2));
    EXPECT_EQ(delivered.size(), 4u);
}

TEST_F(LoggerTest, PrintfLogDeliversTheErrorTextWhenFormattingFails) {
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    // No conversion of a non-ASCII wide character in the C locale.
    Logger::Log(Logger::Info, "Fn", 5, "%ls", L"\u00e9");
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].text, "vsprintf-error");
}

// Only sinks registered with a flush function take part in the collection pass; for each, flush is
// called before its getAll.
TEST_F(LoggerTest, CollectionPassTakesSinksWithAFlushFunction) {
    std::vector<std::string> calls;
    auto ignore = [](Logger::LogLevel, const std::string&, int, long, const std::string&) {};
    auto getAll = [&calls](const std::string& name) {
        return [&calls, name](bool reset, Logger::CollectCallback callback, long value) {
            calls.push_back(name + ".getAll(" + std::to_string(reset) + "," + std::to_string(value) + ")");
            std::vector<unsigned char> bytes{'o', 'k'};
            std::string text = name;
            callback(bytes, text);
        };
    };
    auto flush = [&calls](const std::string& name) {
        return [&calls, name] { calls.push_back(name + ".flush"); };
    };

    AddSink(ignore);                                 // one-argument registration
    AddSink(ignore, getAll("noFlush"), nullptr);     // skipped entirely
    AddSink(ignore, getAll("both"), flush("both"));  // flushed, then collected
    AddSink(ignore, nullptr, flush("flushOnly"));    // flushed only
    AddSink(ignore, getAll("second"), flush("second"));

    std::vector<std::string> collected;
    // The reset flag and the value 42 are passed unchanged to each getAll, whose callback gets the
    // bytes "ok" and the sink's name.
    Logger::logger().GetAllLinesAndReset(
        true,
        [&collected](std::vector<unsigned char>& bytes, std::string& text) {
            collected.push_back(text + "=" + std::string(bytes.begin(), bytes.end()));
        },
        42);
    EXPECT_EQ(calls, (std::vector<std::string>{"both.flush", "both.getAll(1,42)", "flushOnly.flush",
                                               "second.flush", "second.getAll(1,42)"}));
    EXPECT_EQ(collected, (std::vector<std::string>{"both=ok", "second=ok"}));
}

// An empty payload type: only its identity matters, checked through its address in the security
// sink.
class Payload : public Logger::SecurityLogEntry::SecurityLogData {};

TEST_F(LoggerTest, SecurityRecordsBypassTheLevelFilter) {
    // Security is the highest level, so every ordinary message is filtered, while security records
    // still reach their sinks.
    Logger::logger().SetLogLevel(Logger::Security);
    const Payload payload;
    std::vector<std::string> calls;
    const long before = Misc::Time::GetCurrentMsTimeStamp();
    securitySinks.push_back(Logger::logger().AddSecurityLogFunc(
        [&](const std::string& first, const std::string& second, unsigned long number, long timestamp,
            double value, unsigned long timestampAgain,
            const Logger::SecurityLogEntry::SecurityLogData& data) {
            calls.push_back(first + "|" + second);
            EXPECT_EQ(number, 77ul);
            EXPECT_DOUBLE_EQ(value, 2.5);
            EXPECT_GE(timestamp, before);
            // The same timestamp arrives twice, once as long and once as unsigned long.
            EXPECT_EQ(static_cast<unsigned long>(timestamp), timestampAgain);
            EXPECT_EQ(&data, &payload);
        },
        nullptr));
    std::vector<Delivered> ordinary;
    AddRecorder(ordinary);

    // A security record reaches each security sink once with its whole text, newlines included,
    // not split into lines.
    Logger::Log("kind", "multi\nline", 77, 2.5, payload);
    Log(Logger::Critical, "filtered");
    EXPECT_EQ(calls, (std::vector<std::string>{"kind|multi\nline"}));
    EXPECT_TRUE(ordinary.empty());

    Logger::logger().RemoveSecurityLogFunc(securitySinks.back());
    securitySinks.pop_back();
    Logger::logger().LogImpl("kind", "again", 77, 2.5, payload);
    // After removal no security sink is left, so the second record reaches nobody and the count
    // stays at one.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(LoggerTest, SecurityCollectionPassForwardsTheCallback) {
    auto ignore = [](const std::string&, const std::string&, unsigned long, long, double, unsigned long,
                     const Logger::SecurityLogEntry::SecurityLogData&) {};
    std::vector<long> values;
    // A security sink registered with a null collection function is skipped by
    // GetSecurityLogLines.
    securitySinks.push_back(Logger::logger().AddSecurityLogFunc(ignore, nullptr));
    securitySinks.push_back(Logger::logger().AddSecurityLogFunc(
        ignore, [&values](Logger::SecurityCollectCallback callback, long value) {
            values.push_back(value);
            std::vector<std::shared_ptr<Logger::SecurityLogEntry>> entries{
                std::make_shared<Logger::SecurityLogEntry>()};
            callback(entries);
        }));
    size_t received = 0;
    Logger::logger().GetSecurityLogLines(
        [&received](std::vector<std::shared_ptr<Logger::SecurityLogEntry>>& entries) {
            received += entries.size();
        },
        9);
    // The value 9 reaches only the sink that has a collection function, and its single entry is
    // handed on to the caller's callback.
    EXPECT_EQ(values, std::vector<long>{9});
    EXPECT_EQ(received, 1u);
}

TEST(LoggerLevelNames, FiveLevelsHaveNames) {
    EXPECT_EQ(Logger::LogLevelToString(Logger::Debug), "Logger::Debug");
    EXPECT_EQ(Logger::LogLevelToString(Logger::Info), "Logger::Info");
    EXPECT_EQ(Logger::LogLevelToString(Logger::Warning), "Logger::Warning");
    EXPECT_EQ(Logger::LogLevelToString(Logger::Error), "Logger::Error");
    EXPECT_EQ(Logger::LogLevelToString(Logger::Critical), "Logger::Critical");
    EXPECT_EQ(Logger::LogLevelToString(Logger::Security), "");
    // Security and an out-of-range value both map to an empty name; only the five ordinary levels
    // have names.
    EXPECT_EQ(Logger::LogLevelToString(static_cast<Logger::LogLevel>(-1)), "");
}

// Many threads logging while sinks come and go: the lines of one message
// reach a sink in order, and no sink is entered by two deliveries at once.
TEST_F(LoggerTest, ConcurrentLoggingKeepsEachMessageInOrder) {
    std::mutex seenMutex;
    std::vector<std::string> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    AddSink([&](Logger::LogLevel, const std::string&, int, long, const std::string& text) {
        // fetch_add returns the previous count, so a nonzero result means another delivery was
        // already inside this sink.
        if (inside.fetch_add(1) != 0) {
            overlapped = true;
        }
        {
            std::lock_guard<std::mutex> guard(seenMutex);
            seen.push_back(text);
        }
        inside.fetch_sub(1);
    });

    constexpr int kThreads = 4;
    constexpr int kMessages = 200;
    std::atomic<bool> loggingDone{false};
    // Keeps adding and removing an empty sink the whole time, so deliveries run while the list of
    // sinks changes.
    auto churn = std::async(std::launch::async, [&] {
        while (!loggingDone.load()) {
            auto position = Logger::logger().AddLogFunc(
                [](Logger::LogLevel, const std::string&, int, long, const std::string&) {});
            Logger::logger().RemoveLogFunc(position);
        }
    });
    std::vector<std::future<void>> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.push_back(std::async(std::launch::async, [t] {
            for (int m = 0; m < kMessages; ++m) {
                const std::string id = std::to_string(t) + "." + std::to_string(m);
                // Each message has three lines such as "2.17:0", "2.17:1" and "2.17:2", so the id
                // and the line index can be recovered later.
                QUORV_LOGGER(Logger::Info, "{}:0\n{}:1\n{}:2", id, id, id);
            }
        }));
    }
    for (auto& logger : loggers) {
        logger.get();
    }
    loggingDone = true;
    churn.get();

    EXPECT_FALSE(overlapped.load());
    // 4 threads times 200 messages times 3 lines gives 2400 delivered lines, so no line was lost
    // or duplicated.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kMessages * 3));
    std::map<std::string, int> nextLine;
    for (const std::string& text : seen) {
        const size_t colon = text.find(':');
        const std::string id = text.substr(0, colon);
        const int lineNumber = std::stoi(text.substr(colon + 1));
        // nextLine starts each id at zero through map default insertion, so the lines of one
        // message must arrive as 0, then 1, then 2, even when other messages interleave with them.
        EXPECT_EQ(lineNumber, nextLine[id]) << text;
        nextLine[id] = lineNumber + 1;
    }
}

}  // namespace

namespace {

// One row: the wide word given to SetLogLevel, the level expected afterwards, and the narrow text
// expected in the announcement line.
struct LevelWordCase {
    const wchar_t* word;
    Logger::LogLevel level;
    const char* logged;
};

class LoggerSetLogLevel : public LoggerTest, public ::testing::WithParamInterface<LevelWordCase> {};

TEST_P(LoggerSetLogLevel, SetsTheLevelAndLogsTheWordAtIt) {
    const LevelWordCase& row = GetParam();
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    // Setting the level from the enum announces nothing; only the word form logs a line, which is
    // why exactly one line is expected.
    Logger::logger().SetLogLevel(Logger::Debug);
    Logger::logger().SetLogLevel(std::wstring(row.word));
    EXPECT_EQ(Logger::logger().GetLogLevel(), row.level);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].level, row.level);
    EXPECT_EQ(delivered[0].function, "SetLogLevel");
    // The announcement is logged at the new level from the function "SetLogLevel", with the word
    // as given; for example "verbose" is unknown, so the level falls back to Info and the line
    // reads "Set Logger level to: verbose".
    EXPECT_EQ(delivered[0].text, std::string("Set Logger level to: ") + row.logged);
}

// Matching ignores case, as the DEBUG and ERROR rows show, but must be exact otherwise: an empty
// word, a trailing space or an accented letter all fall back to Info.
INSTANTIATE_TEST_SUITE_P(Words, LoggerSetLogLevel,
                         ::testing::Values(LevelWordCase{L"debug", Logger::Debug, "debug"},
                                           LevelWordCase{L"DEBUG", Logger::Debug, "DEBUG"},
                                           LevelWordCase{L"Info", Logger::Info, "Info"},
                                           LevelWordCase{L"warning", Logger::Warning, "warning"},
                                           LevelWordCase{L"ERROR", Logger::Error, "ERROR"},
                                           LevelWordCase{L"Critical", Logger::Critical, "Critical"},
                                           LevelWordCase{L"security", Logger::Security, "security"},
                                           LevelWordCase{L"", Logger::Info, ""},
                                           LevelWordCase{L"verbose", Logger::Info, "verbose"},
                                           LevelWordCase{L"debug ", Logger::Info, "debug "},
                                           LevelWordCase{L"d\u00e9bug", Logger::Info,
                                                         "d\xc3\xa9"
                                                         "bug"}));

TEST_F(LoggerTest, SecurityLevelFiltersEveryOrdinaryMessage) {
    std::vector<Delivered> delivered;
    // The recorder is added after the level change, so the announcement line is not recorded and
    // only the five filtered messages could appear.
    Logger::logger().SetLogLevel(std::wstring(L"security"));
    AddRecorder(delivered);
    for (Logger::LogLevel level :
         {Logger::Debug, Logger::Info, Logger::Warning, Logger::Error, Logger::Critical}) {
        Log(level, "filtered");
    }
    EXPECT_TRUE(delivered.empty());
}

TEST_F(LoggerTest, SetLogLevelKeepsTheLevelWhenItsLineCannotBeConverted) {
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    Logger::logger().SetLogLevel(Logger::Error);
    // The word holds a single code unit that cannot be converted; SetLogLevel must not throw and
    // must announce nothing.
    EXPECT_NO_THROW(Logger::logger().SetLogLevel(std::wstring(1, static_cast<wchar_t>(0xD800))));
    EXPECT_EQ(Logger::logger().GetLogLevel(), Logger::Info);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(LoggerTest, WideMessageReachesSinksAsUtf8Lines) {
    std::vector<Delivered> delivered;
    AddRecorder(delivered);
    Logger::logger().LogImpl(Logger::Warning, "Wide", 3, LoggerExceptionInfo{},
                             std::wstring(L"caf\u00e9\n\u20ac 5"));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].text, "caf\xc3\xa9");
    EXPECT_EQ(delivered[1].text, "\xe2\x82\xac 5");
    EXPECT_EQ(delivered[1].function, "Wide");
}

// The wide text is converted before the level is tested, so a failed conversion throws even for a
// Debug message that the Critical level would have dropped.
TEST_F(LoggerTest, WideMessageIsConvertedBeforeTheLevelTest) {
    Logger::logger().SetLogLevel(Logger::Critical);
    const std::wstring broken(1, static_cast<wchar_t>(0xD800));
    EXPECT_ANY_THROW(Logger::logger().LogImpl(Logger::Debug, "Wide", 3, LoggerExceptionInfo{}, broken));
}

}  // namespace

// ---- Removal while other threads deliver ---------------------------------------

namespace {

enum class Kind { Log, Error, Security };

// Supplies the readable suffix of each parameterized test name.
std::string KindName(const testing::TestParamInfo<Kind>& info) {
    switch (info.param) {
        case Kind::Log:
            return "LogSink";
        case Kind::Error:
            return "ErrorSink";
        case Kind::Security:
            return "SecuritySink";
    }
    // Reached only for a value outside the three enumerators; it keeps the function from ending
    // without a return.
    return "";
}

// At namespace scope so it outlives any delivery thread that still holds a reference to it.
const Payload kPayload;

// One message that reaches the sinks of `kind`: ordinary messages are split into
// lines, a security record reaches each sink once with the whole text.
void Deliver(Kind kind, const std::string& message) {
    if (kind == Kind::Security) {
        Logger::logger().LogImpl("record", message.c_str(), 1, 0.0, kPayload);
        return;
    }
    Logger::logger().LogImpl(kind == Kind::Error ? Logger::Error : Logger::Info, "Caller", 11,
                             LoggerExceptionInfo{}, message);
}

// A sink of any kind whose body gets the text of each call; removed when it goes
// unless it was removed before.
class AnySink {
public:
    using Body = std::function<void(const std::string& text)>;

    // Only the position for `kind` is set; the body is copied into the registered lambda, so the
    // caller's Body object need not outlive the sink.
    AnySink(Kind kind, Body body) : kind(kind) {
        Logger& logger = Logger::logger();
        switch (kind) {
            case Kind::Log:
                logPosition = logger.AddLogFunc([body](Logger::LogLevel, const std::string&, int, long,
                                                       const std::string& text) { body(text); });
                break;
            case Kind::Error:
                errorPosition = logger.AddErrorFunc([body](Logger::LogLevel, const std::string&, int, long,
                                                           const LoggerExceptionInfo&,
                                                           const std::string& text) { body(text); });
                break;
            case Kind::Security:
                securityPosition = logger.AddSecurityLogFunc(
                    [body](const std::string&, const std::string& text, unsigned long, long, double,
                           unsigned long, const Logger::SecurityLogEntry::SecurityLogData&) { body(text); },
                    nullptr);
                break;
        }
    }
    ~AnySink() { Remove(); }
    AnySink(const AnySink&) = delete;
    AnySink& operator=(const AnySink&) = delete;

    // Once only; later calls do nothing.
    void Remove() {
        // The atomic exchange lets only the first caller, on any thread, remove the record. The
        // destructor's call after an explicit Remove then does nothing instead of removing an
        // already erased position.
        if (removed.exchange(true)) {
            return;
        }
        switch (kind) {
            case Kind::Log:
                Logger::logger().RemoveLogFunc(logPosition);
                break;
            case Kind::Error:
                Logger::logger().RemoveErrorFunc(errorPosition);
                break;
            case Kind::Security:
                Logger::logger().RemoveSecurityLogFunc(securityPosition);
                break;
        }
    }

private:
    Kind kind;
    std::atomic<bool> removed{false};
    std::list<Logger::LogFuncItem>::const_iterator logPosition;
    std::list<Logger::LogErrorFuncItem>::const_iterator errorPosition;
    std::list<Logger::LogSecurityFuncItem>::const_iterator securityPosition;
};

// What a sink uses of its owner: the owner marks itself gone once the removal
// has returned, where a real owner would free what the sink uses.
struct Owner {
    // `entered` is set once a call has begun, `gone` once the removal has returned, and
    // `foundGone` counts calls that were still running after that.
    std::atomic<bool> entered{false};
    std::atomic<bool> gone{false};
    std::atomic<int> foundGone{0};  // calls that found the owner gone

    // A call of the sink on another thread: stays inside until the owner is
    // gone, or for a while, as a removal that waits for the call ends the while first.
    void StayInside() {
        entered = true;
        // The 100 ms cap lets a call end when the removal waits for it: the owner sets `gone` only
        // after the removal returns, so a waiting removal sees the call leave with `foundGone`
        // unchanged.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (!gone.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (gone.load()) {
            foundGone.fetch_add(1);
        }
    }

    // Spins until some call of the sink has begun, so the removal that follows is sure to overlap
    // a call on another thread.
    void AwaitEntry() const {
        while (!entered.load()) {
            std::this_thread::yield();
        }
    }
};

class LoggerRemovalTest : public LoggerTest, public testing::WithParamInterface<Kind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, LoggerRemovalTest, testing::Values(Kind::Log, Kind::Error, Kind::Security),
                         KindName);

// As an owner that removes its sink in its destructor does (the test log capture,
// for one) while another thread logs all the time.
TEST_P(LoggerRemovalTest, RemovedSinkIsNoLongerRunningWhenTheRemovalReturns) {
    constexpr int kRounds = 100;
    std::atomic<bool> stop{false};
    std::thread logging([&stop, kind = GetParam()] {
        while (!stop.load()) {
            Deliver(kind, "busy");
        }
    });
    // A deque keeps earlier owners at fixed addresses while new ones are appended.
    std::deque<Owner> owners;  // kept to the end, so that a late call reads a flag, not freed memory
    std::atomic<int> foundGone{0};
    for (int round = 0; round < kRounds; ++round) {
        Owner& owner = owners.emplace_back();
        // The body sleeps briefly and then checks `gone`, so a removal that returned while the
        // call was still running would be counted.
        AnySink sink(GetParam(), [&owner, &foundGone](const std::string&) {
            owner.entered = true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            if (owner.gone.load()) {
                foundGone.fetch_add(1);
            }
        });
        // Removal starts only once the logging thread is inside this sink.
        owner.AwaitEntry();
        sink.Remove();
        owner.gone = true;
    }
    stop = true;
    logging.join();
    EXPECT_EQ(foundGone.load(), 0) << "calls that found their owner gone, in " << kRounds << " rounds";
}

TEST_P(LoggerRemovalTest, DeliveryThatCopiedTheSinksBeforeTheRemovalSkipsTheRemovedOne) {
    std::promise<void> firstEntered;
    std::promise<void> secondRemoved;
    std::shared_future<void> removed = secondRemoved.get_future().share();
    AnySink first(GetParam(), [&firstEntered, removed](const std::string&) {
        // Blocks the delivery inside the first sink until the second has been removed; the test
        // relies on removing the second not waiting for this call of the first.
        firstEntered.set_value();
        removed.wait();
    });
    Owner owner;
    std::atomic<int> secondCalls{0};
    auto second = std::make_unique<AnySink>(GetParam(), [&owner, &secondCalls](const std::string&) {
        secondCalls.fetch_add(1);
        EXPECT_FALSE(owner.gone.load()) << "called after its removal returned";
    });

    // The delivery copies both sinks, then stays in the first while the second goes.
    std::thread delivering([kind = GetParam()] { Deliver(kind, "one line"); });
    firstEntered.get_future().wait();
    // The delivery thread already took its copy of the sinks, yet the removed second sink must be
    // skipped when the delivery reaches it.
    second->Remove();
    owner.gone = true;
    secondRemoved.set_value();
    delivering.join();
    EXPECT_EQ(secondCalls.load(), 0);
}

TEST_P(LoggerRemovalTest, SinkThatRemovesItselfReturnsAndIsNotCalledAgain) {
    std::vector<std::string> calls;
    std::unique_ptr<AnySink> sink;
    // The sink removes itself during its own call; Remove must return there rather than wait for
    // that call to finish.
    sink = std::make_unique<AnySink>(GetParam(), [&calls, &sink](const std::string& text) {
        calls.push_back(text);
        sink->Remove();
    });
    Deliver(GetParam(), "1\n2\n3");
    Deliver(GetParam(), "4");
    // An ordinary message stops after line "1", and message "4" reaches nobody; a security record
    // had already arrived whole.
    EXPECT_EQ(calls, std::vector<std::string>{GetParam() == Kind::Security ? "1\n2\n3" : "1"});
}

// A sink that removes another keeps the rule of a delivery for its own message:
// the removed sink still gets that message's lines. Its removal still waits for
// the removed sink's call on another thread.
TEST_P(LoggerRemovalTest, SinkRemovedFromInsideADeliveryGetsThatMessageAndIsNotRunningElsewhere) {
    const std::thread::id here = std::this_thread::get_id();
    Owner owner;
    std::vector<std::string> linesHere;
    std::unique_ptr<AnySink> removed;
    // Removes the other sink only on this thread and only for the first line here, or the whole
    // security text; the delivery on the other thread passes through untouched.
    AnySink remover(GetParam(), [&removed, &owner, here](const std::string& text) {
        if (std::this_thread::get_id() == here && (text == "1" || text == "1\n2\n3")) {
            removed->Remove();
            owner.gone = true;
        }
    });
    removed = std::make_unique<AnySink>(GetParam(), [&](const std::string& text) {
        if (std::this_thread::get_id() == here) {
            linesHere.push_back(text);
        } else {
            // On the other thread the removed sink lingers in its call, so the removal made here
            // has a running call to wait for.
            owner.StayInside();
        }
    });

    std::thread other([kind = GetParam()] { Deliver(kind, "elsewhere"); });
    owner.AwaitEntry();
    // The remover runs first, as it was registered first; it removes the other sink, which still
    // gets every line of this message here while its call elsewhere is waited for.
    Deliver(GetParam(), "1\n2\n3");
    other.join();
    // After its removal the sink gets nothing, so "4" never joins linesHere.
    Deliver(GetParam(), "4");
    EXPECT_EQ(owner.foundGone.load(), 0);
    if (GetParam() == Kind::Security) {
        EXPECT_EQ(linesHere, std::vector<std::string>{"1\n2\n3"});
    } else {
        EXPECT_EQ(linesHere, (std::vector<std::string>{"1", "2", "3"}));
    }
}

// The collection passes call their sinks without a lock, and a removal waits
// for them too; a sink that removes itself from there returns.
TEST_F(LoggerTest, RemovalWaitsForACollectionCallUnderWay) {
    const auto ignoreLine = [](Logger::LogLevel, const std::string&, int, long, const std::string&) {};
    const auto ignoreRecord = [](const std::string&, const std::string&, unsigned long, long, double,
                                 unsigned long, const Logger::SecurityLogEntry::SecurityLogData&) {};
    const auto noLines = [](std::vector<unsigned char>&, std::string&) {};
    const auto noEntries = [](std::vector<std::shared_ptr<Logger::SecurityLogEntry>>&) {};
    Logger& logger = Logger::logger();
    // Collects on another thread, and removes the sink while it stays in its call.
    const auto removeWhileCollecting = [](Owner& owner, const std::function<void()>& collect,
                                          const std::function<void()>& remove) {
        std::thread collecting(collect);
        owner.AwaitEntry();
        remove();
        owner.gone = true;
        collecting.join();
        EXPECT_EQ(owner.foundGone.load(), 0);
    };

    {
        SCOPED_TRACE("log sink");
        Owner owner;
        const auto position = logger.AddLogFunc(
            ignoreLine, [&owner](bool, Logger::CollectCallback, long) { owner.StayInside(); }, [] {});
        removeWhileCollecting(
            owner, [&] { logger.GetAllLinesAndReset(false, noLines, 0); },
            [&] { logger.RemoveLogFunc(position); });
    }
    {
        SCOPED_TRACE("security sink");
        Owner owner;
        const auto position = logger.AddSecurityLogFunc(
            ignoreRecord, [&owner](Logger::SecurityCollectCallback, long) { owner.StayInside(); });
        removeWhileCollecting(
            owner, [&] { logger.GetSecurityLogLines(noEntries, 0); },
            [&] { logger.RemoveSecurityLogFunc(position); });
    }
    {
        // Each collection function removes its own sink from inside its call; the second pass of
        // each kind finds nothing, so exactly two calls are expected.
        SCOPED_TRACE("sinks that remove themselves");
        int calls = 0;
        std::list<Logger::LogFuncItem>::const_iterator logPosition;
        logPosition = logger.AddLogFunc(
            ignoreLine,
            [&](bool, Logger::CollectCallback, long) {
                ++calls;
                logger.RemoveLogFunc(logPosition);
            },
            [] {});
        std::list<Logger::LogSecurityFuncItem>::const_iterator securityPosition;
        securityPosition =
            logger.AddSecurityLogFunc(ignoreRecord, [&](Logger::SecurityCollectCallback, long) {
                ++calls;
                logger.RemoveSecurityLogFunc(securityPosition);
            });
        logger.GetAllLinesAndReset(false, noLines, 0);
        logger.GetSecurityLogLines(noEntries, 0);
        logger.GetAllLinesAndReset(false, noLines, 0);
        logger.GetSecurityLogLines(noEntries, 0);
        EXPECT_EQ(calls, 2);
    }
}

}  // namespace
