#include "core/FileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "testsupport/FileOpenWatch.h"
#include "testsupport/TempDir.h"
#include "testsupport/Unprivileged.h"
#include "testsupport/WithoutProc.h"

namespace {

namespace fs = std::filesystem;
using QuorvTest::RunWithoutProc;
using QuorvTest::TempDir;

constexpr const char* NoNamespace = "no mount namespace without /proc could be made (unshare refused?)";
constexpr const char* NeedsRoot = "opening a file by its handle needs root";

// Where /proc is mounted the checked file is opened again through /proc/self/fd;
// where it is not, through its file handle.
enum class Proc { Mounted, Absent };

// What OpenRegularFileAt makes of one kind of entry.
struct EntryCase {
    const char* name;
    bool opened;
    mode_t type;  // of the status reported; 0: unreachable
};

void PrintTo(const EntryCase& entry, std::ostream* out) { *out << entry.name; }
void PrintTo(Proc proc, std::ostream* out) {
    *out << (proc == Proc::Mounted ? "with /proc" : "without /proc");
}

// What OpenRegularFileAt made of `name`, in words that a child process can report.
std::string Outcome(int directoryFd, const char* name) {
    struct stat status {};
    status.st_mode = S_IFSOCK;  // must be overwritten either way
    const FileDescriptor file = FileDescriptor::OpenRegularFileAt(directoryFd, name, status);
    std::ostringstream text;
    text << (file ? "opened" : "not opened") << ", type " << std::oct << (status.st_mode & S_IFMT);
    if (file) {
        char bytes[16] = {};
        const ssize_t count = ::read(file.Get(), bytes, sizeof bytes);
        text << ((::fcntl(file.Get(), F_GETFL) & O_ACCMODE) == O_RDONLY ? ", read-only" : ", writable")
             << ((::fcntl(file.Get(), F_GETFD) & FD_CLOEXEC) != 0 ? ", close-on-exec" : ", inherited")
             << ", reads '" << std::string(bytes, count > 0 ? static_cast<size_t>(count) : 0) << "'";
    }
    return text.str();
}

std::string ExpectedOutcome(const EntryCase& entry) {
    std::ostringstream text;
    text << (entry.opened ? "opened" : "not opened") << ", type " << std::oct << entry.type;
    if (entry.opened) {
        text << ", read-only, close-on-exec, reads 'content'";
    }
    return text.str();
}

class OpenRegularFileAt : public ::testing::TestWithParam<std::tuple<EntryCase, Proc>> {
protected:
    void SetUp() override {
        temp.WriteFile("file", "content");
        fs::create_symlink("file", temp.Path("link-to-file"));
        fs::create_directory(temp.Path("directory"));
        ASSERT_EQ(::mkfifo(temp.Path("fifo").c_str(), 0600), 0);
        fs::create_symlink("fifo", temp.Path("link-to-fifo"));
        fs::create_symlink("missing", temp.Path("dangling-link"));
    }

    TempDir temp;
};

TEST_P(OpenRegularFileAt, OpensRegularFilesAlone) {
    const auto& [entry, proc] = GetParam();
    const FileDescriptor directory(::open(temp.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    std::optional<std::string> outcome;
    if (proc == Proc::Mounted) {
        outcome = Outcome(directory.Get(), entry.name);
    } else {
        if (::geteuid() != 0) {
            GTEST_SKIP() << NeedsRoot;
        }
        outcome = RunWithoutProc([&] { return Outcome(directory.Get(), entry.name); });
        if (!outcome) {
            GTEST_SKIP() << NoNamespace;
        }
    }
    EXPECT_EQ(*outcome, ExpectedOutcome(entry));
}

const EntryCase Entries[] = {
    {"file", true, S_IFREG},  {"link-to-file", true, S_IFREG},  {"directory", false, S_IFDIR},
    {"fifo", false, S_IFIFO}, {"link-to-fifo", false, S_IFIFO}, {"dangling-link", false, 0},
    {"missing", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Entries, OpenRegularFileAt,
                         ::testing::Combine(::testing::ValuesIn(Entries),
                                            ::testing::Values(Proc::Mounted, Proc::Absent)),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             std::erase(name, '-');
                             return name +
                                    (std::get<1>(info.param) == Proc::Mounted ? "WithProc" : "WithoutProc");
                         });

// Opening a FIFO or a device can act; inotify sees any open of one.
TEST(OpenRegularFileAtFifo, NeverOpensIt) {
    TempDir temp;
    const std::string fifo = temp.Path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const QuorvTest::FileOpenWatch watch({fifo});

    struct stat status {};
    const FileDescriptor file = FileDescriptor::OpenRegularFileAt(AT_FDCWD, fifo.c_str(), status);
    EXPECT_FALSE(file);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(watch.AnyOpened()) << "the FIFO was opened";
}

// ---- Without /proc: the file handle, or nothing ----

// Ways in which the checked file cannot be reached again through its handle. Nothing
// is opened then: opening the name again would open whatever it leads to by now.
enum class Refusal {
    PathOnlyDirectory,   // open_by_handle_at takes no path-only descriptor for the mount
    FileOnAnotherMount,  // a handle decoded on another mount could name an unrelated inode
    NoPrivilege,         // opening by handle needs CAP_DAC_READ_SEARCH
};

struct RefusalCase {
    const char* name;
    Refusal refusal;
    int error;
};

void PrintTo(const RefusalCase& refusal, std::ostream* out) { *out << refusal.name; }

class OpenRegularFileAtWithoutProc : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(OpenRegularFileAtWithoutProc, OpensNothingWhereTheHandleCannotBeUsed) {
    const RefusalCase& refusal = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting and giving up capabilities need root";
    }
    TempDir temp;
    temp.WriteFile("file", "content");
    fs::create_directory(temp.Path("mount"));

    const std::optional<std::string> outcome = RunWithoutProc([&]() -> std::string {
        int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        std::string name = "file";
        switch (refusal.refusal) {
            case Refusal::PathOnlyDirectory:
                directoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
                break;
            case Refusal::FileOnAnotherMount:
                // Mounted in the child's namespace alone, gone with it.
                if (::mount("tmpfs", temp.Path("mount").c_str(), "tmpfs", 0, nullptr) != 0) {
                    return "cannot mount a tmpfs: " + std::string(std::strerror(errno));
                }
                temp.WriteFile("mount/file", "content");
                name = "mount/file";
                break;
            case Refusal::NoPrivilege:
                if (!QuorvTest::DropFileCapabilities()) {
                    return "cannot give up the capabilities";
                }
                break;
        }
        const FileDescriptor directory(::open(temp.Path("").c_str(), directoryFlags));
        if (!directory) {
            return "cannot open the directory: " + std::string(std::strerror(errno));
        }
        struct stat status {};
        const FileDescriptor file = FileDescriptor::OpenRegularFileAt(directory.Get(), name.c_str(), status);
        const int error = errno;
        std::ostringstream text;
        text << (file ? "opened" : "not opened") << ", type " << std::oct << (status.st_mode & S_IFMT);
        if (!file) {
            text << ": " << std::strerror(error);
        }
        return text.str();
    });
    if (!outcome) {
        GTEST_SKIP() << NoNamespace;
    }
    std::ostringstream expected;
    expected << "not opened, type " << std::oct << S_IFREG << ": " << std::strerror(refusal.error);
    EXPECT_EQ(*outcome, expected.str());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, OpenRegularFileAtWithoutProc,
    ::testing::Values(RefusalCase{"PathOnlyDirectory", Refusal::PathOnlyDirectory, EBADF},
                      RefusalCase{"FileOnAnotherMount", Refusal::FileOnAnotherMount, EXDEV},
                      RefusalCase{"NoPrivilege", Refusal::NoPrivilege, EPERM}),
    [](const auto& info) { return std::string(info.param.name); });

// Enough calls for the name to change between the check and the open many times over
// wherever the open goes by the name again.
constexpr int RaceCalls = 20000;

// Another thread keeps giving the name of the file to a FIFO and to a device node (1:3,
// as harmless as a device gets) and back, while the file is opened again and again
// without /proc: neither node may ever be opened, and whatever is opened is the file.
TEST(OpenRegularFileAtRace, WithoutProcANodeThatTakesTheNameIsNeverOpened) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a device node and opening a file by its handle need root";
    }
    TempDir temp;
    temp.WriteFile("file", "content");
    ASSERT_EQ(::mkfifo(temp.Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod(temp.Path("device").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    struct stat file {};
    ASSERT_EQ(::stat(temp.Path("file").c_str(), &file), 0);
    const FileDescriptor directory(::open(temp.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);

    const std::optional<std::string> report = RunWithoutProc([&] {
        const QuorvTest::FileOpenWatch watch({temp.Path("fifo"), temp.Path("device")});
        std::atomic<bool> done{false};
        std::thread exchanger([&] {
            // Each second exchange gives the file its name back.
            for (unsigned round = 0; !done.load(); ++round) {
                const char* const node = round % 2 == 0 ? "fifo" : "device";
                for (int exchange = 0; exchange < 2; ++exchange) {
                    ::renameat2(directory.Get(), "file", directory.Get(), node, RENAME_EXCHANGE);
                }
            }
        });
        size_t nodeOpens = 0;
        int opened = 0;
        int others = 0;
        for (int call = 0; call < RaceCalls; ++call) {
            struct stat status {};
            const FileDescriptor descriptor =
                FileDescriptor::OpenRegularFileAt(directory.Get(), "file", status);
            if (descriptor) {
                ++opened;
                struct stat what {};
                if (::fstat(descriptor.Get(), &what) != 0 || !S_ISREG(what.st_mode) ||
                    what.st_dev != file.st_dev || what.st_ino != file.st_ino) {
                    ++others;
                }
            }
            // Read often, so that inotify merges few opens into one event.
            nodeOpens += watch.Opens();
        }
        done = true;
        exchanger.join();
        nodeOpens += watch.Opens();
        std::ostringstream text;
        text << nodeOpens << " opens of the nodes, " << others << " descriptors of another file";
        if (opened == 0) {
            text << ", the file never opened";
        }
        return text.str();
    });
    if (!report) {
        GTEST_SKIP() << NoNamespace;
    }
    EXPECT_EQ(*report, "0 opens of the nodes, 0 descriptors of another file");
}

}  // namespace
