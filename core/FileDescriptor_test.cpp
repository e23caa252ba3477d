#include "core/FileDescriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testsupport/FileOpenWatch.h"
#include "testsupport/TempDir.h"

namespace {

namespace fs = std::filesystem;
using QuorvTest::TempDir;

// What OpenRegularFileAt makes of one kind of entry.
struct EntryCase {
    const char* name;
    bool opened;
    mode_t type;  // of the status reported; 0: unreachable
};

class OpenRegularFileAt : public ::testing::TestWithParam<EntryCase> {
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
    const EntryCase& entry = GetParam();
    const FileDescriptor directory(::open(temp.Path("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(directory);
    struct stat status {};
    status.st_mode = S_IFSOCK;  // must be overwritten either way
    const FileDescriptor file = FileDescriptor::OpenRegularFileAt(directory.Get(), entry.name, status);

    EXPECT_EQ(static_cast<bool>(file), entry.opened);
    EXPECT_EQ(status.st_mode & S_IFMT, entry.type);
    if (file) {
        EXPECT_EQ(::fcntl(file.Get(), F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_NE(::fcntl(file.Get(), F_GETFD) & FD_CLOEXEC, 0);
        char bytes[16] = {};
        EXPECT_EQ(::read(file.Get(), bytes, sizeof bytes), 7);
        EXPECT_EQ(std::string(bytes), "content");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, OpenRegularFileAt,
    ::testing::Values(EntryCase{"file", true, S_IFREG}, EntryCase{"link-to-file", true, S_IFREG},
                      EntryCase{"directory", false, S_IFDIR}, EntryCase{"fifo", false, S_IFIFO},
                      EntryCase{"link-to-fifo", false, S_IFIFO}, EntryCase{"dangling-link", false, 0},
                      EntryCase{"missing", false, 0}),
    [](const auto& info) {
        std::string name = info.param.name;
        std::erase(name, '-');
        return name;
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

}  // namespace
