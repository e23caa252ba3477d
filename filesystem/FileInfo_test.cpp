/*
 * Tests FileInfo against real entries in a temporary directory and against values built by hand.
 * They check how a path is split into directory and name, and that the path constructors lstat an
 * entry rather than following it. They cover the type flags taken from mode bits, the failure
 * texts that carry errno descriptions, the time texts that are made once and then kept, how the
 * absolute path is resolved and kept, the dump-name rule, and disk space from statvfs.
 */
#include "filesystem/FileInfo.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#include "testsupport/FailureText.h"
#include "testsupport/TempDir.h"
#include "testsupport/WorkingDirectory.h"

namespace {

using QuorvFramework::FileInfo;
using QuorvTest::FailureTextIs;
using QuorvTest::TempDir;
using QuorvTest::ThrownText;
using QuorvTest::Widen;
using QuorvTest::WorkingDirectoryScope;

// Sets whole-second access and write times. AT_SYMLINK_NOFOLLOW makes a link's own times change
// rather than its target's. An ASSERT in this void helper returns only from the helper, so the
// calling test keeps running and reports the failure.
void SetTimes(const std::string& path, time_t access, time_t write) {
    const timespec times[2] = {{access, 0}, {write, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
}

// "a//b" splits at the last slash, so the doubled slash stays in dirName. "/" leaves both parts
// empty, and "" has no slash, so both parts stay as the value constructor left them.
TEST(FileInfoPathTest, SplitsAtTheLastSlashOnly) {
    struct Case {
        std::wstring path;
        std::wstring dirName;
        std::wstring fileName;
    } cases[] = {
        {L"/a/b", L"/a", L"b"}, {L"/a", L"", L"a"}, {L"a", L"", L"a"}, {L"a/", L"a", L""},
        {L"a//b", L"a/", L"b"}, {L"/", L"", L""},   {L"", L"", L""},   {L"/a/b/", L"/a/b", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        // Each case starts from empty parts, so the cases without a slash show an empty dirName
        // left over from construction.
        FileInfo info(L"", L"", 0, 0, 0, 0, 0);
        info.InitializePathComponents(c.path);
        EXPECT_EQ(info.DirName(), c.dirName);
        EXPECT_EQ(info.FileName(), c.fileName);
    }
    // Without a slash the directory part is left as it was.
    FileInfo info(L"kept", L"x", 0, 0, 0, 0, 0);
    info.InitializePathComponents(L"name");
    EXPECT_EQ(info.DirName(), L"kept");
    EXPECT_EQ(info.FileName(), L"name");
}

// The mode and the access and write times are set so the expected values are known. The
// status-change time cannot be set, so it is compared against an lstat made here.
TEST(FileInfoPathTest, PathConstructorsDescribeARegularFile) {
    TempDir dir;
    const std::string path = dir.WriteFile("data.bin", "0123456789");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    SetTimes(path, 1000, 2000);
    struct stat expected {};
    ASSERT_EQ(lstat(path.c_str(), &expected), 0);

    // All three constructors must describe the same file identically. The directory-and-name form
    // keeps its dirName as given, which here equals the split produced by the path forms.
    for (const FileInfo& info : {FileInfo(Widen(path)), FileInfo(path), FileInfo(dir.WPath(), L"data.bin")}) {
        EXPECT_EQ(info.FilePath(), Widen(path));
        EXPECT_EQ(info.DirName(), dir.WPath());
        EXPECT_EQ(info.FileName(), L"data.bin");
        EXPECT_TRUE(info.IsFile());
        EXPECT_FALSE(info.IsDir());
        EXPECT_FALSE(info.IsLink());
        EXPECT_EQ(info.GetSize(), 10u);
        // The full st_mode is compared, type bits as well as permissions.
        EXPECT_EQ(info.GetAttributes(), static_cast<uint32_t>(S_IFREG | 0640));
        EXPECT_EQ(info.GetLastAccessTimeT(), 1000);
        EXPECT_EQ(info.GetLastWriteTimeT(), 2000);
        EXPECT_EQ(info.GetCreationTimeT(), expected.st_ctime);
        EXPECT_EQ(info.GetFileVersion(), 0u);
    }
}

// The trailing slash stays in DirName, while FilePath is combined with a single slash.
TEST(FileInfoPathTest, DirectoryAndNameAreKeptAsGiven) {
    TempDir dir;
    dir.WriteFile("f", "x");
    FileInfo info(dir.WPath() + L"/", L"f");
    EXPECT_EQ(info.DirName(), dir.WPath() + L"/");
    EXPECT_EQ(info.FileName(), L"f");
    EXPECT_EQ(info.FilePath(), dir.WPath("f"));
    EXPECT_TRUE(info.IsFile());
}

// The name's UTF-8 bytes must come out as the one wide character the test names, not as two
// separate bytes.
TEST(FileInfoPathTest, Utf8PathIsConvertedToWideText) {
    TempDir dir;
    const std::string path = dir.WriteFile("caf\xC3\xA9", "x");
    FileInfo info(path);
    EXPECT_EQ(info.FileName(), std::wstring(L"caf") + wchar_t(0xE9));
    EXPECT_TRUE(info.IsFile());
}

// lstat describes each entry itself: a link to a directory is a link, not a directory. A FIFO sets
// none of the three flags, although its type bits still show S_IFIFO.
TEST(FileInfoTypeTest, EntriesAreDescribedThemselvesNotFollowed) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
    const std::string target = dir.Path("sub");
    ASSERT_EQ(symlink(target.c_str(), dir.Path("link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", dir.Path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool isDir, isFile, isLink;
        uint32_t type;
    } cases[] = {
        {"sub", true, false, false, S_IFDIR},
        {"link", false, false, true, S_IFLNK},
        {"dangling", false, false, true, S_IFLNK},
        {"fifo", false, false, false, S_IFIFO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileInfo info(dir.Path(c.name));
        EXPECT_EQ(info.IsDir(), c.isDir);
        EXPECT_EQ(info.IsFile(), c.isFile);
        EXPECT_EQ(info.IsLink(), c.isLink);
        EXPECT_EQ(info.GetAttributes() & S_IFMT, c.type);
    }
    // A link's size is the length of its target text: "nowhere" has 7 characters, so the dangling
    // link reports 7.
    EXPECT_EQ(FileInfo(dir.Path("link")).GetSize(), target.size());
    EXPECT_EQ(FileInfo(dir.Path("dangling")).GetSize(), 7u);
}

// The type comes only from the masked bits. 0x1000 | 0644 (FIFO bits), 0xC000 and 0x2000 set no
// flag, and 0777 has no type bits at all. GetAttributes returns the value unmasked.
TEST(FileInfoTypeTest, ValueConstructorTakesTheTypeFromTheModeBits) {
    struct Case {
        unsigned int mode;
        bool isDir, isFile, isLink;
    } cases[] = {
        {0xA000 | 0777, false, false, true},  {0x4000 | 0755, true, false, false},
        {0x4000, true, false, false},         {0x8000 | 0644, false, true, false},
        {0x1000 | 0644, false, false, false}, {0xC000, false, false, false},
        {0x2000, false, false, false},        {0777, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const FileInfo info(L"/d", L"n", c.mode, 42, 1, 2, 3);
        EXPECT_EQ(info.IsDir(), c.isDir);
        EXPECT_EQ(info.IsFile(), c.isFile);
        EXPECT_EQ(info.IsLink(), c.isLink);
        EXPECT_EQ(info.GetAttributes(), c.mode);
    }
    // A size above 32 bits and a negative time are stored unchanged, and a dirName ending in '/'
    // combines to "/d/n" rather than "/d//n".
    const FileInfo info(L"/d/", L"n", 0x8000, 1ULL << 40, -5, 7, 9);
    EXPECT_EQ(info.DirName(), L"/d/");
    EXPECT_EQ(info.FileName(), L"n");
    EXPECT_EQ(info.FilePath(), L"/d/n");
    EXPECT_EQ(info.GetSize(), 1ULL << 40);
    EXPECT_EQ(info.GetCreationTimeT(), -5);
    EXPECT_EQ(info.GetLastAccessTimeT(), 7);
    EXPECT_EQ(info.GetLastWriteTimeT(), 9);
}

// The missing entry gives ENOENT, and a path through a regular file gives ENOTDIR. Both
// constructor forms throw from InitializeAttributes, with the path and the strerror text.
TEST(FileInfoTypeTest, MissingEntryThrowsWithTheSystemText) {
    TempDir dir;
    struct Case {
        std::string path;
        int error;
    } cases[] = {{dir.Path("missing"), ENOENT}, {dir.WriteFile("file", "x") + "/below", ENOTDIR}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string expected =
            "Failed querying file or directory " + c.path + ", errno: " + strerror(c.error);
        EXPECT_THAT(ThrownText([&] { FileInfo info(Widen(c.path)); }),
                    FailureTextIs("InitializeAttributes", expected));
        EXPECT_THAT(ThrownText([&] { FileInfo info(c.path); }),
                    FailureTextIs("InitializeAttributes", expected));
    }
    // The directory-and-name constructor also queries the combined path and fails the same way.
    EXPECT_THAT(
        ThrownText([&] { FileInfo info(dir.WPath(), L"missing"); }),
        FailureTextIs("InitializeAttributes", "Failed querying file or directory " + dir.Path("missing") +
                                                  ", errno: " + strerror(ENOENT)));
}

// Times 0 and 86400 are the epoch and one day after it, formatted as UTC.
TEST(FileInfoTimeTest, TextsAreUtcAndKeptOnceMade) {
    FileInfo epoch(L"", L"x", 0x8000, 0, 0, 86400, 1715000000);
    EXPECT_EQ(epoch.GetCreationTime(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(epoch.GetLastAccessTime(), "1970-01-02T00:00:00Z");
    EXPECT_EQ(epoch.GetLastWriteTime(), "2024-05-06T12:53:20Z");
    EXPECT_EQ(FileInfo(L"", L"x", 0, 0, 253402300800L, 0, 0).GetCreationTime(), "1900-01-01T00:00:00Z");

    // A text once made is kept: re-reading the attributes does not remake it.
    TempDir dir;
    // The file's times are set to 0 before the object is made, so the first write-time text is the
    // epoch.
    const std::string path = dir.WriteFile("f", "x");
    SetTimes(path, 0, 0);
    FileInfo info(path);
    EXPECT_EQ(info.GetLastWriteTime(), "1970-01-01T00:00:00Z");
    // The copy is taken after the write-time text was cached, so it carries that text with it.
    const FileInfo copy = info;
    SetTimes(path, 86400, 86400);
    // Re-reading the attributes updates the numeric time to 86400, but the cached write-time text
    // stays at the epoch. The access-time text had not been made yet, so it is made from the new
    // value, one day after the epoch.
    info.InitializeAttributes();
    EXPECT_EQ(info.GetLastWriteTimeT(), 86400);
    EXPECT_EQ(info.GetLastWriteTime(), "1970-01-01T00:00:00Z");
    EXPECT_EQ(info.GetLastAccessTime(), "1970-01-02T00:00:00Z");

    // Copying carries the cache again, so the text still shows the epoch.
    FileInfo copied = copy;
    EXPECT_EQ(copied.GetLastWriteTime(), "1970-01-01T00:00:00Z");
}

// An absolute path is returned verbatim: the "./" and ".." components are not collapsed.
TEST(FileInfoAbsolutePathTest, AbsolutePathIsKeptUnchanged) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
    dir.WriteFile("f", "x");
    const std::wstring path = dir.WPath("sub/./../f");
    FileInfo info(path);
    EXPECT_EQ(info.GetAbsolutePath(), path);
}

// A relative path that goes through a symbolic link and ".." must resolve, at the time of the
// call, to the same canonical path that realpath gives here.
TEST(FileInfoAbsolutePathTest, RelativePathResolvesAgainstTheWorkingDirectoryAtTheCall) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
    dir.WriteFile("sub/f", "x");
    ASSERT_EQ(symlink("sub", dir.Path("alias").c_str()), 0);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.Path("sub/f").c_str(), resolved), nullptr);

    // The scope restores the working directory after the test, since chdir affects the whole
    // process.
    WorkingDirectoryScope scope;
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    FileInfo info(L"alias/../alias/f");
    EXPECT_EQ(info.DirName(), L"alias/../alias");
    EXPECT_EQ(info.GetAbsolutePath(), Widen(resolved));
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(info.GetAbsolutePath(), Widen(resolved));  // kept, not resolved again
}

// The link dangles, so resolution fails and throws. Once the target exists, the same object
// resolves, which shows that the failure was not cached.
TEST(FileInfoAbsolutePathTest, FailedResolutionThrowsAndIsTriedAgain) {
    TempDir dir;
    ASSERT_EQ(symlink("target", dir.Path("link").c_str()), 0);
    WorkingDirectoryScope scope;
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    FileInfo info(L"link");
    EXPECT_THROW(info.GetAbsolutePath(), std::exception);
    dir.WriteFile("target", "x");
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(dir.Path("target").c_str(), resolved), nullptr);
    EXPECT_EQ(info.GetAbsolutePath(), Widen(resolved));
}

// The prefix test is case-sensitive and ignores the type: a directory named "core" counts, while
// "Core", "a.core", "cor" and "" do not.
TEST(FileInfoDumpTest, NameThatBeginsWithCoreIsADump) {
    struct Case {
        std::wstring name;
        unsigned int mode;
        bool dump;
    } cases[] = {
        {L"core", 0x8000, true}, {L"core.1234", 0x8000, true}, {L"corefile", 0x8000, true},
        {L"core", 0x4000, true}, {L"Core", 0x8000, false},     {L"a.core", 0x8000, false},
        {L"cor", 0x8000, false}, {L"", 0x8000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(FileInfo::IsDumpFile(FileInfo(L"/var/crash", c.name, c.mode, 0, 0, 0, 0)), c.dump);
    }
    // "core" in the directory part alone does not make a dump.
    EXPECT_FALSE(FileInfo::IsDumpFile(FileInfo(L"/core", L"x", 0x8000, 0, 0, 0, 0)));
}

// The total is f_blocks times f_frsize. A file and its directory share a file system and so report
// the same total, and the available bytes never exceed it. The test expects /proc/self to report a
// total of 0.
TEST(FileInfoDiskSpaceTest, CountsBlocksInFragmentSizeUnits) {
    TempDir dir;
    const std::string path = dir.WriteFile("f", "x");
    const FileInfo::DiskSpace ofFile = FileInfo(path).getMountPointDiskSpace();
    const FileInfo::DiskSpace ofDir = FileInfo(dir.Path()).getMountPointDiskSpace();
    struct statvfs expected {};
    ASSERT_EQ(statvfs(path.c_str(), &expected), 0);
    EXPECT_EQ(ofFile.total, static_cast<uint64_t>(expected.f_blocks) * expected.f_frsize);
    EXPECT_EQ(ofDir.total, ofFile.total);
    EXPECT_GT(ofFile.total, 0u);
    EXPECT_LE(ofFile.available, ofFile.total);

    const FileInfo::DiskSpace ofProc = FileInfo(std::string("/proc/self")).getMountPointDiskSpace();
    EXPECT_EQ(ofProc.total, 0u);
}

// The object is made while the file exists; after unlink, statvfs of the stored path fails with
// ENOENT, and the path appears in the thrown text.
TEST(FileInfoDiskSpaceTest, VanishedEntryThrowsWithTheSystemText) {
    TempDir dir;
    const std::string path = dir.WriteFile("f", "x");
    const FileInfo info(path);
    ASSERT_EQ(unlink(path.c_str()), 0);
    const std::string failure = ThrownText([&] { info.getMountPointDiskSpace(); });
    EXPECT_THAT(failure,
                FailureTextIs("getMountPointDiskSpace", "Failed getting MountPoint " + path +
                                                            " free space, errno=" + strerror(ENOENT)));
}

}  // namespace
