/*
 * Tests SigActionWrapper against real signals, and tests fnptr_ slots by calling the pointers they
 * hand out. Each Record<Id> handler adds its Id to the shared g_calls log, which SetUp empties, so
 * a test can see which handlers ran and in what order. RecordingHost stands in for the interface
 * where the test checks the logged lines. Each fnptr_ test relies on slot 0 of its own callable
 * type, so replacing a callable affects only pointers of that same type.
 */
#include "process/SigActionWrapper.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SignalTesting.h"

// Every test takes signal numbers of its own (managers live until process
// exit); SIGTERM is only used in a child process.
namespace {

using QuorvTest::FailureTextIs;
using QuorvTest::SendToSelf;
using QuorvTest::ThrownText;
using QuorvTest::WaitUntil;

QuorvTest::SignalCallLog g_calls;

// Each Id instantiates a distinct plain function of the handler type, so registrations can be told
// apart by the ids they log.
template <int Id>
void Record(int, siginfo_t*, void*) {
    g_calls.Add(Id);
}

class SigActionWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { g_calls.Clear(); }
};

TEST_F(SigActionWrapperTest, TwoWrappersAreCalledInCreationOrderUntilEachIsDestroyed) {
    const int signum = SIGRTMIN + 11;
    // Holding the first wrapper in std::optional lets the test destroy it while the second stays
    // registered.
    std::optional<SigActionWrapper> first(std::in_place, nullptr, signum, &Record<1>);
    SigActionWrapper second(nullptr, signum, &Record<2>);

    ASSERT_EQ(kill(getpid(), signum), 0);
    // Both handlers must have run before the order is checked.
    ASSERT_TRUE(WaitUntil([] { return g_calls.Count() >= 2; }));
    // One signal reaches both handlers, in the order the wrappers were created.
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1, 2}));

    // Destroying the first wrapper unregisters only Record<1>, so the next signal logs 2 alone.
    first.reset();
    g_calls.Clear();
    SendToSelf(signum);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{2}));
}

TEST_F(SigActionWrapperTest, AFailedRegistrationLeavesTheConstructor) {
    // SIGKILL cannot be given a handler, so sigaction fails and the exception leaves the
    // constructor; ThrownText returns its text.
    const std::string text = ThrownText([] { SigActionWrapper wrapper(nullptr, SIGKILL, &Record<1>); });
    EXPECT_THAT(text, ::testing::HasSubstr("sigaction failed - error: "));
    EXPECT_THAT(text, ::testing::StartsWith("EXCEPTION [SigActionRegistration("));
}

TEST_F(SigActionWrapperTest, AFailedUnregistrationBecomesAWarningOfTheDestructor) {
    const int signum = SIGRTMIN + 12;
    QuorvTest::RecordingHost host;
    const SigActionHandler handler = &Record<1>;
    std::string failure;
    {
        SigActionWrapper wrapper(&host, signum, handler);
        // Taken away behind the wrapper's back, so its own removal fails.
        SigActionManager::UnregisterHandler(nullptr, signum, handler);
        // Removing the handler a second time by hand throws the same "missing" failure that the
        // wrapper's destructor will meet.
        failure = ThrownText([&] { SigActionManager::UnregisterHandler(nullptr, signum, handler); });
    }
    // Exactly one line is expected: the destructor's Warning, reported under the destructor's
    // function name.
    const auto lines = host.Lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, Logger::Warning);
    EXPECT_EQ(lines[0].function, "~SigActionWrapper");
    const std::string prefix =
        fmt::format("Failed cleaning handler {} for signal {} with error ", fmt::ptr(handler), signum);
    ASSERT_THAT(lines[0].text, ::testing::StartsWith(prefix));
    // The rest of the line is the text of the exception from UnregisterHandler, which names the
    // missing handler.
    EXPECT_THAT(lines[0].text.substr(prefix.size()),
                FailureTextIs("UnregisterHandler",
                              fmt::format("Handler {} is missing, cannot unregister it", fmt::ptr(handler))));
    EXPECT_THAT(failure, ::testing::HasSubstr("is missing, cannot unregister it"));
}

TEST_F(SigActionWrapperTest, AWrapperWithoutHostRegistersAndUnregistersQuietly) {
    const int signum = SIGRTMIN + 13;
    {
        // A null iface: registering and unregistering must both work with no host to log to.
        SigActionWrapper wrapper(nullptr, signum, &Record<1>);
        SendToSelf(signum);
    }
    // After the wrapper is gone, the process still survives this signal and Record<1> is not
    // called again, so the log keeps a single 1.
    SendToSelf(signum);
    EXPECT_EQ(g_calls.Ids(), (std::vector<int>{1}));
}

TEST_F(SigActionWrapperTest, AfterTheLastSigtermWrapperASigtermIsCaughtAndIgnored) {
    // The "threadsafe" style runs the death test in a freshly started copy of the binary rather
    // than a plain fork of this multithreaded process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits 0 only if the manager's dispatcher is still installed for SIGTERM after the
    // last wrapper is gone and no Record ran. That means the raised SIGTERM was caught and ignored
    // rather than ending the child.
    EXPECT_EXIT(
        {
            { SigActionWrapper wrapper(nullptr, SIGTERM, &Record<1>); }
            raise(SIGTERM);
            struct sigaction current {};
            sigaction(SIGTERM, nullptr, &current);
            _exit(current.sa_sigaction == &SigActionManager::_global_signal_handler && g_calls.Count() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// fnptr_ ---------------------------------------------------------------------

auto MakeAdder(int amount) {
    // Capturing amount gives the lambda state, so it has no conversion to a plain function
    // pointer; fnptr_ provides one. Every call returns the same lambda type, so all these pointers
    // share one slot.
    return [amount](int value) { return value + amount; };
}

TEST(FnPtrTest, ALaterCallReplacesTheCallableForEveryPointerHandedOut) {
    // The null pointer argument only names the function type int(int).
    int (*const first)(int) = fnptr_<0>(MakeAdder(1), static_cast<int (*)(int)>(nullptr));
    EXPECT_EQ(first(10), 11);
    int (*const second)(int) = fnptr_<0>(MakeAdder(2), static_cast<int (*)(int)>(nullptr));
    EXPECT_EQ(second(10), 12);
    // The second call replaced the callable in the shared slot, so the first pointer now adds 2 as
    // well: 10 + 2 = 12.
    EXPECT_EQ(first(10), 12);

    // Another N is another slot.
    int (*const other)(int) = fnptr_<1>(MakeAdder(100), static_cast<int (*)(int)>(nullptr));
    EXPECT_EQ(other(10), 110);
    // Filling slot 1 left slot 0 alone.
    EXPECT_EQ(first(10), 12);
}

TEST(FnPtrTest, AReplacedCallableIsDestroyedAndTheCurrentOneKept) {
    auto firstState = std::make_shared<int>(1);
    auto secondState = std::make_shared<int>(2);
    const auto make = [](std::shared_ptr<int> state) { return [state] { return *state; }; };

    int (*const call)() = fnptr_<0>(make(firstState), static_cast<int (*)()>(nullptr));
    // Two owners: the test's own pointer and the lambda copy held in the slot.
    EXPECT_EQ(firstState.use_count(), 2);
    EXPECT_EQ(call(), 1);

    fnptr_<0>(make(secondState), static_cast<int (*)()>(nullptr));
    // Replacing the callable deletes the old lambda, so firstState drops back to 1 owner and
    // secondState's lambda now holds the second reference.
    EXPECT_EQ(firstState.use_count(), 1);
    EXPECT_EQ(secondState.use_count(), 2);
    EXPECT_EQ(call(), 2);
}

// A callable whose copy constructor throws while throwOnCopy is set, used to check what fnptr_
// does when the copy fails.
struct CopyMayThrow {
    static inline bool throwOnCopy = false;
    int value;

    explicit CopyMayThrow(int value) : value(value) {}
    CopyMayThrow(const CopyMayThrow& other) : value(other.value) {
        if (throwOnCopy) {
            throw std::runtime_error("copy failed");
        }
    }
    int operator()() const { return value; }
};

TEST(FnPtrTest, ACallableWhoseCopyThrowsLeavesTheSlotAsItWas) {
    const CopyMayThrow seven(7);
    // seven is a const lvalue, so fnptr_ copies it; F decays to CopyMayThrow, the slot type shared
    // by every call in this test.
    int (*const call)() = fnptr_<0>(seven, static_cast<int (*)()>(nullptr));
    EXPECT_EQ(call(), 7);

    CopyMayThrow::throwOnCopy = true;
    const CopyMayThrow eight(8);
    // fnptr_ makes the copy before it touches the slot, so the throw leaves the slot holding 7.
    EXPECT_THROW(fnptr_<0>(eight, static_cast<int (*)()>(nullptr)), std::runtime_error);
    // The flag is cleared before the next copy so that the copy can succeed.
    CopyMayThrow::throwOnCopy = false;
    EXPECT_EQ(call(), 7);

    fnptr_<0>(eight, static_cast<int (*)()>(nullptr));
    EXPECT_EQ(call(), 8);
}

// A global atomic, because the lambda bumps it from signal context.
std::atomic<int> g_lambdaCalls{0};

TEST_F(SigActionWrapperTest, AFnPtrHandlerCanBeRegisteredAndOtherFnPtrUsersLeaveTheDispatcherAlone) {
    const int signum = SIGRTMIN + 10;
    // Capturing the pointer gives the lambda state, so fnptr_ is needed to turn it into a
    // SigActionHandler.
    std::atomic<int>* const calls = &g_lambdaCalls;
    SigActionWrapper wrapper(nullptr, signum,
                             fnptr_<0>([calls](int, siginfo_t*, void*) { calls->fetch_add(1); },
                                       static_cast<SigActionHandler>(nullptr)));
    // A plain function of the handler type in slot 0, as the registry's own
    // dispatcher would be if it went through fnptr_.
    fnptr_<0>(&Record<99>, static_cast<SigActionHandler>(nullptr));

    SendToSelf(signum);
    EXPECT_EQ(g_lambdaCalls.load(), 1);
    // Record<99> was never registered, so it never runs.
    EXPECT_EQ(g_calls.Count(), 0);
    struct sigaction current {};
    sigaction(signum, nullptr, &current);
    // What sigaction reports is the manager's dispatcher, not the function handed out by fnptr_;
    // the dispatcher then calls the registered handlers.
    EXPECT_EQ(current.sa_sigaction, &SigActionManager::_global_signal_handler);
}

}  // namespace
