/*
 * Checks the two behaviours of the launcher's host that are not plain no-ops: the temp folder it
 * reports and which log lines reach the Logger.
 */
#include "launcher/AgentLauncherFrameworkInterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "testsupport/LogCapture.h"

namespace {

using QuorvTest::LogCapture;

TEST(AgentLauncherFrameworkInterface, TempFolderIsTheEmptyHostsOne) {
    struct Case {
        bool buffer;
        unsigned int size;
        bool written;
    };
    // The result is always 5, the length of "/tmp" with its terminator; it is written only into a
    // buffer that holds all five wide characters, so with size 4 or no buffer the fill stays.
    for (const Case& c :
         {Case{false, 100, false}, Case{true, 4, false}, Case{true, 5, true}, Case{true, 64, true}}) {
        SCOPED_TRACE(c.size);
        AgentLauncherFrameworkInterface host;
        wchar_t buffer[64];
        std::wmemset(buffer, L'x', 64);
        EXPECT_EQ(host.GetTempFolder(TempFileType::Default, c.buffer ? buffer : nullptr, c.size), 5u);
        if (c.written) {
            EXPECT_EQ(std::wstring(buffer), L"/tmp");
        } else {
            EXPECT_EQ(buffer[0], L'x');
        }
    }
}

TEST(AgentLauncherFrameworkInterface, LogHandsTheFinishedTextToTheLogger) {
    AgentLauncherFrameworkInterface host;
    LogCapture log;
    // The formatted text holds a conversion of its own, which must not be applied again.
    host.Log(Logger::Warning, "Caller", 42, "%s of %d", "100%s", 7);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, Logger::Warning);
    EXPECT_EQ(lines[0].function, "Caller");
    EXPECT_EQ(lines[0].line, 42);
    EXPECT_EQ(lines[0].text, "100%s of 7");
}

TEST(AgentLauncherFrameworkInterface, FrameworkObjectLinesAreDropped) {
    AgentLauncherFrameworkInterface host;
    LogCapture log;
    // Lines given to LogFmt are the framework objects' own, which this host drops, so the capture
    // stays empty.
    host.LogFmt(Logger::Error, "Caller", 1, "dropped {}", 1);
    EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
