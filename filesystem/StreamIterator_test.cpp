/*
 * Tests the stream iterators on real directory and mount-table streams and on Script, a fake
 * handle whose open, read and close functions are plain functions and lambdas over a list of
 * steps. Each test builds a StatefulStreamIterator around a handle, drains it with Next, then
 * checks what was read, how many reads and yields happened and whether close ran once.
 * RecordingHost counts the yields Next makes before every read, so the yield count doubles as a
 * read count.
 */
#include "filesystem/StreamIterator.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mntent.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/TempDir.h"

namespace {

using QuorvTest::FailureTextIs;
using QuorvTest::RecordingHost;
using QuorvTest::TempDir;
using QuorvTest::ThrownText;

// A scripted stream: each read gives the next step, a record or a failure with an errno.
struct Script {
    struct Step {
        int* record;  // null: a failed read (or the end) with `error`
        int error;
    };
    std::vector<Step> steps;
    size_t reads = 0;  // every call, the ends included
    int closes = 0;
    bool closeThrows = false;
};

// Plays the next step and sets errno as that step says. Past the last step every read is the end
// with errno 0, and reads still grows so that reads made after the end can be counted.
int* ReadScript(Script* script) {
    if (script->reads >= script->steps.size()) {
        ++script->reads;
        errno = 0;
        return nullptr;
    }
    const Script::Step step = script->steps[script->reads++];
    errno = step.error;
    return step.record;
}

// Counts before throwing, so a close that throws is still seen to have run.
int CloseScript(Script* script) {
    ++script->closes;
    if (script->closeThrows) {
        throw std::runtime_error("close failed");
    }
    return 0;
}

TEST(StreamIteratorTest, DirectoryStreamGivesEveryEntryThenEndsWithErrnoZero) {
    TempDir dir;
    dir.WriteFile("a", "");
    dir.WriteFile("b", "");
    RecordingHost host;
    DirStreamIterator stream(&host, dir.Path(), &opendir, &closedir, &readdir, true);

    std::set<std::string> names;
    dirent* record = nullptr;
    while (stream.Next(&record)) {
        names.insert(record->d_name);
    }
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", "b"}));
    // Next returns false only when the failed read left errno 0 or ESRCH, so errno 0 here shows
    // that the loop stopped at the real end of the directory.
    EXPECT_EQ(errno, 0);

    // A sentinel that no read could give: if Next stored anything at the end, this pointer would
    // change.
    dirent* untouched = reinterpret_cast<dirent*>(&names);
    EXPECT_FALSE(stream.Next(&untouched));
    EXPECT_EQ(untouched, reinterpret_cast<dirent*>(&names)) << "nothing is stored at the end";
    // One yield per read: four records, then two reads that found the end.
    EXPECT_EQ(host.YieldCount(), 6);
}

TEST(StreamIteratorTest, FailedOpenThrowsWhateverThrowOnErrorSays) {
    TempDir dir;
    const std::string missing = dir.Path("missing");
    for (const bool throwOnError : {true, false}) {
        EXPECT_THAT(ThrownText([&] {
                        // A null host is enough, because the constructor throws before any yield
                        // could use it.
                        DirStreamIterator stream(nullptr, missing, &opendir, &closedir, &readdir,
                                                 throwOnError);
                    }),
                    FailureTextIs("ValidateMembers", "Unable to open path " + missing));
    }

    int closes = 0;
    const auto openNothing = [](const char*) -> Script* { return nullptr; };
    const auto countClose = [&closes](Script*) { return ++closes; };
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments. The constructor throws, so no destructor runs and close is never called.
    EXPECT_THROW(
        (StatefulStreamIterator<int, Script>(nullptr, "x", openNothing, countClose, &ReadScript, false)),
        std::runtime_error);
    EXPECT_EQ(closes, 0) << "a stream that never opened is never closed";
}

TEST(StreamIteratorTest, OpenFunctionGetsThePathAndCloseRunsOnceAtTheEnd) {
    Script script;
    std::string opened;
    {
        // The enclosing block ends the iterator before the checks below, so the counted close
        // comes from its destructor.
        StatefulStreamIterator<int, Script> stream(
            nullptr, "some/path",
            [&](const char* path) {
                opened = path;
                return &script;
            },
            &CloseScript, &ReadScript, true);
        EXPECT_EQ(script.closes, 0);
    }
    EXPECT_EQ(opened, "some/path");
    EXPECT_EQ(script.closes, 1);
}

TEST(StreamIteratorTest, ThrowingCloseIsSwallowed) {
    Script script;
    script.closeThrows = true;
    auto make = [&] {
        StatefulStreamIterator<int, Script> stream(
            nullptr, "p", [&](const char*) { return &script; }, &CloseScript, &ReadScript, true);
    };
    // The destructor swallows the exception, so leaving the lambda's scope does not throw.
    EXPECT_NO_THROW(make());
    EXPECT_EQ(script.closes, 1);
}

TEST(StreamIteratorTest, ReadFailuresAndEnds) {
    int one = 1;
    int two = 2;
    struct Case {
        const char* name;
        std::vector<Script::Step> steps;
        bool throwOnError;
        std::vector<int> expectedValues;
        std::string expectedFailure;  // empty: no failure
        size_t expectedReads;
    };
    // Traces: with ESRCH, read 2 ends the stream and the third step is never read. EIO with
    // throwOnError throws at read 2. Without it, EIO and EBADF are two failures, read 3 gives 2
    // and read 4 finds the end. Three EIO in a row reach MaxConsecutiveReadFailures at read 4, so
    // the step holding 2 is never read.
    const std::vector<Case> cases = {
        {"ESRCH ends the stream", {{&one, 0}, {nullptr, ESRCH}, {&two, 0}}, true, {1}, "", 2},
        {"a failure throws with throwOnError",
         {{&one, 0}, {nullptr, EIO}},
         true,
         {1},
         "Error trying to get next stream struct. errno - 5",
         2},
        {"a passing failure is retried", {{nullptr, EIO}, {nullptr, EBADF}, {&two, 0}}, false, {2}, "", 4},
        {"failures in a row end the stream",
         {{&one, 0}, {nullptr, EIO}, {nullptr, EIO}, {nullptr, EIO}, {&two, 0}},
         false,
         {1},
         "",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        script.steps = c.steps;
        RecordingHost host;
        StatefulStreamIterator<int, Script> stream(
            &host, "p", [&](const char*) { return &script; }, &CloseScript, &ReadScript, c.throwOnError);
        std::vector<int> values;
        std::string failure;
        // A throw from Next ends the loop, and the values read before it stay collected.
        try {
            int* record = nullptr;
            while (stream.Next(&record)) {
                values.push_back(*record);
            }
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        EXPECT_EQ(values, c.expectedValues);
        if (c.expectedFailure.empty()) {
            EXPECT_EQ(failure, "");
        } else {
            EXPECT_THAT(failure, FailureTextIs("Next", c.expectedFailure));
        }
        EXPECT_EQ(script.reads, c.expectedReads);
        EXPECT_EQ(host.YieldCount(), static_cast<long>(c.expectedReads)) << "one yield before every read";
    }
}

TEST(StreamIteratorTest, YieldIsCalledWithErrnoClearedAroundIt) {
    // A yield that leaves errno behind must not turn the end of the stream into a failure.
    RecordingHost host;
    host.SetYieldHook([] { errno = EIO; });
    Script script;
    StatefulStreamIterator<int, Script> stream(
        &host, "p", [&](const char*) { return &script; }, &CloseScript,
        [](Script*) -> int* { return nullptr; }, true);
    int* record = nullptr;
    EXPECT_FALSE(stream.Next(&record));
}

TEST(StreamIteratorTest, MountTableInstanceReadsRecordsInFileOrder) {
    TempDir dir;
    const std::string table =
        dir.WriteFile("mtab", "none /sys sysfs rw 0 0\nPROC /mnt/p proc rw 0 0\nproc /other proc rw 0 0\n");
    // setmntent is wrapped to supply its mode argument; endmntent and getmntent already fit the
    // close and next signatures.
    StatefulStreamIterator<mntent, _IO_FILE> stream(
        nullptr, table, [](const char* path) { return setmntent(path, "r"); }, &endmntent, &getmntent, true);
    std::vector<std::string> devices;
    std::vector<std::string> directories;
    mntent* record = nullptr;
    while (stream.Next(&record)) {
        devices.emplace_back(record->mnt_fsname);
        directories.emplace_back(record->mnt_dir);
    }
    // Records come back in file order and unchanged, including the upper-case device name.
    EXPECT_EQ(devices, (std::vector<std::string>{"none", "PROC", "proc"}));
    EXPECT_EQ(directories, (std::vector<std::string>{"/sys", "/mnt/p", "/other"}));
}

}  // namespace
