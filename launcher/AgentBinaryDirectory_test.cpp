/*
 * Tests AgentBinaryDirectory's validity checks on version directories built in a temporary folder,
 * one Layout per parameterised case, and also tests its path and ordering helpers. Each case
 * builds the directory and calls isValid while the log is captured. It then compares the result,
 * the single expected Error line and whether the signature fallback line was logged. There is at
 * most one Error line because isValid returns at its first failed check. Separate tests cover a
 * script agent without /proc, a signature entry that cannot be read, the agent path and sorting by
 * version.
 */
#include "launcher/AgentBinaryDirectory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/FrameworkObject.h"
#include "testsupport/AgentSigning.h"
#include "testsupport/LogCapture.h"
#include "testsupport/TempDir.h"
#include "testsupport/WithoutProc.h"

namespace {

namespace fs = std::filesystem;
using QuorvTest::LogCapture;
using QuorvTest::TempDir;
using ::testing::HasSubstr;

const std::string AgentText = "#!/bin/sh\nexit 0\n";
const std::string FallbackLine = "Signature file wasn't found. Falling back old signature location.";

// Sets up one version directory in a temporary folder.
struct Layout {
    // Also names the gtest case, through the name generator given as the instantiation's last
    // argument.
    std::string name;
    std::function<void(const std::string& directory)> make;
    bool valid;
    std::string errorLine;  // expected Error text, with @ standing for the directory
    // isValid logs the fallback Info line only after the binary checks pass and no
    // velmor.signature entry exists.
    bool fallbackLogged;
};

// A shell script, made 0755 so that the owner-execute check passes.
void WriteAgent(const std::string& directory) {
    QuorvTest::WriteFileBytes(directory + "/velmor",
                              std::vector<uint8_t>(AgentText.begin(), AgentText.end()));
    chmod((directory + "/velmor").c_str(), 0755);
}

void MarkReady(const std::string& directory) { QuorvTest::WriteFileBytes(directory + "/.ready", {}); }

// Signs the agent through a separate file, which isValid consults in place of any signature inside
// the binary.
void Detached(const std::string& directory) {
    WriteAgent(directory);
    QuorvTest::WriteDetachedSignature(directory + "/velmor", directory + "/velmor.signature");
}

// Signs the agent inside its own bytes and leaves no detached file, so isValid logs the fallback.
void Footer(const std::string& directory) {
    WriteAgent(directory);
    QuorvTest::AppendSignatureFooter(directory + "/velmor");
}

// Only the first @ is replaced, and each expected line holds exactly one.
std::string Replace(std::string text, const std::string& directory) {
    const size_t at = text.find('@');
    return at == std::string::npos ? text : text.replace(at, 1, directory);
}

// gtest prints a parameter through this overload, so a failure names the layout.
void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class AgentBinaryDirectoryValidity : public ::testing::TestWithParam<Layout> {};

TEST_P(AgentBinaryDirectoryValidity, ChecksBinaryPermissionSignatureAndMarkerInOrder) {
    const Layout& layout = GetParam();
    TempDir temp;
    const std::string directory = temp.Path("1.2.3");
    fs::create_directory(directory);
    layout.make(directory);

    LogCapture log;
    // verified stays null: the one-argument isValid discards what the checks were made on.
    const AgentBinaryDirectory entry{QuorvTest::Widen(directory), Version("1.2.3")};
    EXPECT_EQ(entry.isValid(FrameworkObject::default_iface), layout.valid);

    std::vector<std::string> errors;
    for (const LogCapture::Line& line : log.Lines()) {
        if (line.level == Logger::Error) {
            errors.push_back(line.text);
            // Every Error line must come from isValid itself.
            EXPECT_EQ(line.function, "isValid");
        }
    }
    if (layout.errorLine.empty()) {
        EXPECT_THAT(errors, ::testing::IsEmpty());
    } else {
        EXPECT_THAT(errors, ::testing::ElementsAre(Replace(layout.errorLine, directory)));
    }
    EXPECT_EQ(log.Count(FallbackLine), layout.fallbackLogged ? 1u : 0u);
}

// The cases follow the order of isValid's checks: the binary exists, it is a regular file with
// owner execute, its signature verifies, it can start, and the marker exists.
INSTANTIATE_TEST_SUITE_P(
    Layouts, AgentBinaryDirectoryValidity,
    ::testing::Values(
        Layout{"DetachedSignature", [](const std::string& d) { Detached(d), MarkReady(d); }, true, "", false},
        Layout{"EmbeddedFooter", [](const std::string& d) { Footer(d), MarkReady(d); }, true, "", true},
        Layout{"OlderTrailer",
               [](const std::string& d) {
                   WriteAgent(d);
                   QuorvTest::AppendSignatureTrailer(d + "/velmor");
                   MarkReady(d);
               },
               true, "", true},
        Layout{"NoAgentBinary", [](const std::string& d) { MarkReady(d); }, false,
               "agent binary file in '@/velmor' does not exists", false},
        Layout{"DanglingAgentLink",
               [](const std::string& d) {
                   // A link to nothing gets the same message as no entry at all.
                   fs::create_symlink(d + "/elsewhere", d + "/velmor");
                   MarkReady(d);
               },
               false, "agent binary file in '@/velmor' does not exists", false},
        // Signed and marked, but the cycle could never start it.
        Layout{"AgentWithoutOwnerExecute",
               [](const std::string& d) {
                   Detached(d);
                   MarkReady(d);
                   // 0655 clears only the owner-execute bit, and does so after signing, so every
                   // later check would pass.
                   chmod((d + "/velmor").c_str(), 0655);
               },
               false, "agent binary in '@/velmor' is not a regular file with the owner-execute permission",
               false},
        Layout{"AgentIsADirectory",
               [](const std::string& d) {
                   fs::create_directory(d + "/velmor");
                   MarkReady(d);
               },
               false, "agent binary in '@/velmor' is not a regular file with the owner-execute permission",
               false},
        Layout{"AgentIsAFifo",
               [](const std::string& d) {
                   // A FIFO is refused by its type; the binary is opened only if it is a regular
                   // file.
                   mkfifo((d + "/velmor").c_str(), 0755);
                   MarkReady(d);
               },
               false, "agent binary in '@/velmor' is not a regular file with the owner-execute permission",
               false},
        Layout{"Unsigned", [](const std::string& d) { WriteAgent(d), MarkReady(d); }, false,
               "agent binary in '@/velmor' cannot be verified", true},
        // The detached file is the only signature consulted when it exists.
        Layout{"BadDetachedOverValidFooter",
               [](const std::string& d) {
                   Footer(d);
                   // A footer-sized detached file that does not sign this binary. Because the
                   // detached file exists, the valid footer inside the binary is never tried.
                   std::vector<uint8_t> footer(QuorvTest::kSignatureFooterSize, 0);
                   footer.back() = 0;
                   footer[footer.size() - 2] = 1;
                   QuorvTest::WriteFileBytes(d + "/velmor.signature", footer);
                   MarkReady(d);
               },
               false, "agent binary in '@/velmor' cannot be verified", false},
        Layout{
            "DetachedForOtherContent",
            [](const std::string& d) {
                Detached(d);
                // Overwrites the binary after signing, so the detached signature no longer matches
                // its bytes.
                QuorvTest::WriteFileBytes(d + "/velmor", std::vector<uint8_t>{'#', '!', '/', 'b', 'i', 'n'});
                MarkReady(d);
            },
            false, "agent binary in '@/velmor' cannot be verified", false},
        // Far too long to be a detached signature: refused unread, not by running out of memory.
        Layout{"HugeDetached",
               [](const std::string& d) {
                   Detached(d);
                   // truncate extends the signature file to 2^40 bytes without writing them.
                   truncate((d + "/velmor.signature").c_str(), off_t(1) << 40);
                   MarkReady(d);
               },
               false, "agent binary in '@/velmor' cannot be verified", false},
        Layout{"NoReadyMarker", [](const std::string& d) { Detached(d); }, false,
               "agent directory in '@' does not have the .ready marker", false},
        Layout{"ReadyMarkerIsADirectory",
               [](const std::string& d) {
                   Detached(d);
                   // The marker is only checked for existence, so a directory satisfies it.
                   fs::create_directory(d + "/.ready");
               },
               true, "", false},
        Layout{"ReadyMarkerLinksToAnEntry",
               [](const std::string& d) {
                   Detached(d);
                   // The existence check follows links: a link to the agent binary counts as the
                   // marker, while a dangling link does not.
                   fs::create_symlink(d + "/velmor", d + "/.ready");
               },
               true, "", false},
        Layout{"ReadyMarkerDangles",
               [](const std::string& d) {
                   Detached(d);
                   fs::create_symlink(d + "/gone", d + "/.ready");
               },
               false, "agent directory in '@' does not have the .ready marker", false}),
    [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// Without /proc a script's interpreter cannot open the /dev/fd/N it is handed: a script
// version could never be started, so it is not valid (neither run nor deleted), while a
// compiled one is.
TEST(AgentBinaryDirectory, WithoutProcAScriptAgentIsNotValid) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "leaving /proc behind needs root";
    }
    TempDir temp;
    const std::string script = temp.Path("1.0.0");
    fs::create_directory(script);
    Detached(script);
    MarkReady(script);
    const std::string compiled = temp.Path("2.0.0");
    fs::create_directory(compiled);
    // The second version is not a script, so it stays valid without /proc.
    QuorvTest::WriteFileBytes(compiled + "/velmor", std::vector<uint8_t>{0x7f, 'E', 'L', 'F', 2, 1, 1});
    chmod((compiled + "/velmor").c_str(), 0755);
    QuorvTest::WriteDetachedSignature(compiled + "/velmor", compiled + "/velmor.signature");
    MarkReady(compiled);

    // Runs the lambda where /proc is absent and returns its text, or nullopt when that environment
    // could not be made.
    const std::optional<std::string> outcome = QuorvTest::RunWithoutProc([&] {
        LogCapture log;
        std::string text;
        // Checking the script version first fixes the order of the results in the text; only the
        // script logs an Error line.
        for (const auto& [directory, version] : {std::pair{script, "1.0.0"}, std::pair{compiled, "2.0.0"}}) {
            const AgentBinaryDirectory entry{QuorvTest::Widen(directory), Version(version)};
            text += std::string(version) +
                    (entry.isValid(FrameworkObject::default_iface) ? " valid; " : " not valid; ");
        }
        for (const LogCapture::Line& line : log.Lines()) {
            if (line.level == Logger::Error) {
                text += line.text + "; ";
            }
        }
        return text;
    });
    if (!outcome) {
        GTEST_SKIP() << "no mount namespace without /proc could be made (unshare refused?)";
    }
    EXPECT_EQ(*outcome, "1.0.0 not valid; 2.0.0 valid; agent binary in '" + script +
                            "/velmor' is a script, which cannot be started where its interpreter cannot open "
                            "/dev/fd (no proc file system); ");
}

TEST(AgentBinaryDirectory, UnreadableSignatureFileIsThrownNotLogged) {
    TempDir temp;
    const std::string directory = temp.Path("1.0.0");
    fs::create_directory(directory);
    WriteAgent(directory);
    // A directory stands where the signature should be. It exists, so isValid reads it, and that
    // read throws before any Error line.
    fs::create_directory(directory + "/velmor.signature");
    MarkReady(directory);

    LogCapture log;
    const AgentBinaryDirectory entry{QuorvTest::Widen(directory), Version("1.0.0")};
    // The two-argument isValid never uses the interface, so null is enough.
    EXPECT_THROW(entry.isValid(nullptr), std::runtime_error);
    for (const LogCapture::Line& line : log.Lines()) {
        EXPECT_NE(line.level, Logger::Error) << line.text;
    }
}

TEST(AgentBinaryDirectory, AgentPathIsTheBinaryInsideTheDirectory) {
    const AgentBinaryDirectory entry{L"/opt/velmor/2.0.1", Version("2.0.1")};
    EXPECT_EQ(entry.getAgentPath(), L"/opt/velmor/2.0.1/velmor");
}

TEST(AgentBinaryDirectory, SortingByIsHigherVersionPutsTheHighestFirst) {
    std::vector<AgentBinaryDirectory> entries;
    for (const char* name : {"1.9.9", "1.10.0", "-1.0.0", "2.0.0", "1.99.99", "0.0.1"}) {
        entries.push_back(AgentBinaryDirectory{QuorvTest::Widen(name), Version(name)});
    }
    std::sort(entries.begin(), entries.end(), AgentBinaryDirectory::isHigherVersion);
    std::vector<std::string> order;
    for (const AgentBinaryDirectory& entry : entries) {
        order.push_back(entry.version.toString());
    }
    // Components compare as numbers, not as text: 1.10.0 ranks above 1.9.9, and 1.99.99 ranks
    // above both.
    EXPECT_THAT(order, ::testing::ElementsAre("2.0.0", "1.99.99", "1.10.0", "1.9.9", "0.0.1", "-1.0.0"));

    const AgentBinaryDirectory a{L"a", Version("1.2.3")};
    const AgentBinaryDirectory b{L"b", Version("1.2.3-rc")};
    // Neither is higher, so the comparator treats 1.2.3 and 1.2.3-rc as equivalent, and std::sort
    // may leave them in either order.
    EXPECT_FALSE(AgentBinaryDirectory::isHigherVersion(a, b));
    EXPECT_FALSE(AgentBinaryDirectory::isHigherVersion(b, a));
}

}  // namespace
