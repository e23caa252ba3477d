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
#include "testsupport/SyscallFailure.h"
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

// ---- Without /proc: the file handle, else the name where nobody else can change it ----

// What a child without /proc made of `name` in `directoryFd`, in words it can report.
std::string OutcomeWithError(int directoryFd, const char* name) {
    struct stat status {};
    const FileDescriptor file = FileDescriptor::OpenRegularFileAt(directoryFd, name, status);
    const int error = errno;
    if (!file) {
        return "not opened: " + std::string(std::strerror(error));
    }
    char bytes[16] = {};
    const ssize_t count = ::read(file.Get(), bytes, sizeof bytes);
    return "opened, reads '" + std::string(bytes, count > 0 ? static_cast<size_t>(count) : 0) + "'";
}

std::string NotOpened(int error) { return "not opened: " + std::string(std::strerror(error)); }
const std::string Opened = "opened, reads 'content'";

// What keeps the checked file from being reached again through its handle.
enum class Obstacle {
    None,                 // the handle serves
    PathOnlyDirectory,    // open_by_handle_at takes no path-only descriptor for the mount
    FileOnAnotherMount,   // a name through a mount: a handle decoded on another mount could
                          // name an unrelated inode
    SingleFileBindMount,  // the file itself is a mount, as containers give single files
    NoPrivilege,          // opening by handle needs CAP_DAC_READ_SEARCH
    HandlesRefused,       // an older container runtime's seccomp filter refuses the calls
    StatxRefused,         // a filter older than statx refuses it: the mount is told otherwise
};

// The directory that holds the name, root's own as the caller is root.
enum class Holder {
    RootOnly,        // nobody but root can change its entries
    OthersWritable,  // mode 0777: anybody can put anything under the name
};

struct ObstacleCase {
    const char* name;
    Obstacle obstacle;
    Holder holder;
    std::string expected;
};

void PrintTo(const ObstacleCase& obstacle, std::ostream* out) { *out << obstacle.name; }

class OpenRegularFileAtWithoutProc : public ::testing::TestWithParam<ObstacleCase> {};

TEST_P(OpenRegularFileAtWithoutProc, OpensByNameOnlyWhereNobodyElseCanChangeTheName) {
    const ObstacleCase& obstacle = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting, filtering system calls and giving up capabilities need root";
    }
    TempDir temp;
    fs::create_directory(temp.Path("directory"));
    ASSERT_EQ(::chmod(temp.Path("directory").c_str(), obstacle.holder == Holder::RootOnly ? 0755 : 0777), 0);
    temp.WriteFile("directory/file", "content");
    fs::create_directory(temp.Path("directory/mount"));
    temp.WriteFile("directory/bound", "");
    temp.WriteFile("elsewhere", "content");

    const std::optional<std::string> outcome = RunWithoutProc([&]() -> std::string {
        int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        std::string name = "file";
        // Mounts are made in the child's namespace alone and go with it.
        switch (obstacle.obstacle) {
            case Obstacle::None:
                break;
            case Obstacle::PathOnlyDirectory:
                directoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
                break;
            case Obstacle::FileOnAnotherMount:
                if (::mount("tmpfs", temp.Path("directory/mount").c_str(), "tmpfs", 0, nullptr) != 0) {
                    return "cannot mount a tmpfs: " + std::string(std::strerror(errno));
                }
                temp.WriteFile("directory/mount/file", "content");
                name = "mount/file";
                break;
            case Obstacle::SingleFileBindMount:
                if (::mount(temp.Path("elsewhere").c_str(), temp.Path("directory/bound").c_str(), nullptr,
                            MS_BIND, nullptr) != 0) {
                    return "cannot bind a file: " + std::string(std::strerror(errno));
                }
                name = "bound";
                break;
            case Obstacle::NoPrivilege:
                if (!QuorvTest::DropFileCapabilities()) {
                    return "cannot give up the capabilities";
                }
                break;
            case Obstacle::HandlesRefused:
                if (!QuorvTest::SyscallFilter::FailingFileHandles(EPERM).Install()) {
                    return "cannot filter system calls";
                }
                break;
            case Obstacle::StatxRefused:
                if (!QuorvTest::SyscallFilter::FailingStatx(EPERM).Install()) {
                    return "cannot filter system calls";
                }
                break;
        }
        const FileDescriptor directory(::open(temp.Path("directory").c_str(), directoryFlags));
        if (!directory) {
            return "cannot open the directory: " + std::string(std::strerror(errno));
        }
        return OutcomeWithError(directory.Get(), name.c_str());
    });
    if (!outcome) {
        GTEST_SKIP() << NoNamespace;
    }
    EXPECT_EQ(*outcome, obstacle.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, OpenRegularFileAtWithoutProc,
    ::testing::Values(
        ObstacleCase{"HandleServesRootOnly", Obstacle::None, Holder::RootOnly, Opened},
        ObstacleCase{"HandleServesOthersWritable", Obstacle::None, Holder::OthersWritable, Opened},
        ObstacleCase{"PathOnlyDirectoryRootOnly", Obstacle::PathOnlyDirectory, Holder::RootOnly, Opened},
        ObstacleCase{"PathOnlyDirectoryOthersWritable", Obstacle::PathOnlyDirectory, Holder::OthersWritable,
                     NotOpened(EBADF)},
        // A name with '/' is never opened again: a directory on the way could be changed.
        ObstacleCase{"FileOnAnotherMountRootOnly", Obstacle::FileOnAnotherMount, Holder::RootOnly,
                     NotOpened(EXDEV)},
        ObstacleCase{"FileOnAnotherMountOthersWritable", Obstacle::FileOnAnotherMount, Holder::OthersWritable,
                     NotOpened(EXDEV)},
        ObstacleCase{"SingleFileBindMountRootOnly", Obstacle::SingleFileBindMount, Holder::RootOnly, Opened},
        ObstacleCase{"SingleFileBindMountOthersWritable", Obstacle::SingleFileBindMount,
                     Holder::OthersWritable, NotOpened(EXDEV)},
        ObstacleCase{"NoPrivilegeRootOnly", Obstacle::NoPrivilege, Holder::RootOnly, Opened},
        ObstacleCase{"NoPrivilegeOthersWritable", Obstacle::NoPrivilege, Holder::OthersWritable,
                     NotOpened(EPERM)},
        ObstacleCase{"HandlesRefusedRootOnly", Obstacle::HandlesRefused, Holder::RootOnly, Opened},
        ObstacleCase{"HandlesRefusedOthersWritable", Obstacle::HandlesRefused, Holder::OthersWritable,
                     NotOpened(EPERM)},
        // The mount is then told through the handle calls, and the handle still serves.
        ObstacleCase{"StatxRefusedRootOnly", Obstacle::StatxRefused, Holder::RootOnly, Opened},
        ObstacleCase{"StatxRefusedOthersWritable", Obstacle::StatxRefused, Holder::OthersWritable, Opened}),
    [](const auto& info) { return std::string(info.param.name); });

// An ordinary user cannot open by handle at all: without /proc the name is opened again
// where only that user can change it, and nowhere else.
struct NameCase {
    const char* name;
    const char* directory;  // of the temporary folder, see the fixture
    const char* entry;
    enum { Descriptor, PathOnly, WorkingDirectory } through;
    bool opened;
};

void PrintTo(const NameCase& name, std::ostream* out) { *out << name.name; }

constexpr uid_t NobodyUid = 65534;

class OpenRegularFileAtAsAnotherUser : public ::testing::TestWithParam<NameCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "making files of another user and leaving /proc behind need root";
        }
        // The other user must get through the temporary folder.
        ASSERT_EQ(::chmod(temp.Path("").c_str(), 0755), 0);
        const struct {
            const char* name;
            mode_t mode;
            uid_t owner;
        } directories[] = {
            {"own", 0755, NobodyUid},   {"shared", 0777, NobodyUid}, {"sticky", 01777, NobodyUid},
            {"group", 0775, NobodyUid}, {"roots", 0755, 0},
        };
        for (const auto& directory : directories) {
            fs::create_directory(temp.Path(directory.name));
            const std::string file = temp.WriteFile(std::string(directory.name) + "/file", "content");
            ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
            ASSERT_EQ(::chown(file.c_str(), directory.owner, directory.owner), 0);
            ASSERT_EQ(::chmod(temp.Path(directory.name).c_str(), directory.mode), 0);
            ASSERT_EQ(::chown(temp.Path(directory.name).c_str(), directory.owner, directory.owner), 0);
        }
        fs::create_symlink("file", temp.Path("own/link"));
        ASSERT_EQ(::lchown(temp.Path("own/link").c_str(), NobodyUid, NobodyUid), 0);
    }

    TempDir temp;
};

TEST_P(OpenRegularFileAtAsAnotherUser, WithoutProcOpensOnlyWhereNobodyElseCanChangeTheName) {
    const NameCase& entry = GetParam();
    const std::optional<std::string> outcome = RunWithoutProc([&]() -> std::string {
        if (!QuorvTest::BecomeUser(NobodyUid)) {
            return "cannot become user " + std::to_string(NobodyUid);
        }
        const std::string directory = temp.Path(entry.directory);
        if (entry.through == NameCase::WorkingDirectory) {
            if (::chdir(directory.c_str()) != 0) {
                return "cannot change to " + directory;
            }
            return Outcome(AT_FDCWD, entry.entry);
        }
        const int flags = (entry.through == NameCase::PathOnly ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC;
        const FileDescriptor descriptor(::open(directory.c_str(), flags));
        if (!descriptor) {
            return "cannot open " + directory;
        }
        return Outcome(descriptor.Get(), entry.entry);
    });
    if (!outcome) {
        GTEST_SKIP() << NoNamespace;
    }
    EXPECT_EQ(*outcome, ExpectedOutcome({entry.name, entry.opened, S_IFREG}));
}

INSTANTIATE_TEST_SUITE_P(
    Names, OpenRegularFileAtAsAnotherUser,
    ::testing::Values(NameCase{"OwnDirectory", "own", "file", NameCase::Descriptor, true},
                      NameCase{"OwnDirectoryPathOnly", "own", "file", NameCase::PathOnly, true},
                      NameCase{"OwnWorkingDirectory", "own", "file", NameCase::WorkingDirectory, true},
                      NameCase{"OthersWritableDirectory", "shared", "file", NameCase::Descriptor, false},
                      NameCase{"StickyDirectory", "sticky", "file", NameCase::Descriptor, false},
                      NameCase{"GroupWritableDirectory", "group", "file", NameCase::Descriptor, false},
                      NameCase{"AnotherUsersDirectory", "roots", "file", NameCase::Descriptor, false},
                      NameCase{"SymbolicLink", "own", "link", NameCase::Descriptor, false},
                      NameCase{"NameWithASlash", "own", "./file", NameCase::Descriptor, false}),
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
