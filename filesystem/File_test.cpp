/*
 * Tests File on real files, FIFOs, sockets, /dev/full and /proc entries. They check the effect of
 * each access mode on open, the thrown and logged failure texts, and the object without a stream
 * that a quiet open leaves. They check that new files get mode 0600 whatever the umask, even when
 * chmod is refused, and that streams are close-on-exec. Writes are shown to reach the file at
 * once, and size, offset and seeks are tested. Sized reads and their limits are covered, as are
 * whole-file reads of regular files, proc files and pipes, and reads at an offset that restore the
 * position. The static path operations are tested last. The Fifo and BoundSocket helpers supply
 * entries that behave unlike regular files.
 */
#include "filesystem/File.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/FailureText.h"
#include "testsupport/RecordingHost.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"
#include "testsupport/Umask.h"

namespace {

using QuorvTest::FailureTextIs;
using QuorvTest::ReadWholeFile;
using QuorvTest::RecordingHost;
using QuorvTest::TempDir;
using QuorvTest::ThrownText;
using QuorvTest::UmaskScope;
using QuorvTest::Widen;

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// stat follows links, and masking with 07777 keeps the permission and special bits while dropping
// the type. EXPECT is used because an ASSERT cannot appear in a function that returns a value.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A FIFO whose write end this object holds open, so that opening the FIFO for
// reading returns at once; Release closes it and the reader then sees end of file.
class Fifo {
  public:
    // Opening a FIFO O_RDWR on Linux does not wait for a peer, so the constructor never blocks,
    // and the held descriptor counts as a writer.
    explicit Fifo(const std::string& path) : path(path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
        holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_NE(holder, -1);
    }
    ~Fifo() { Release(); }
    // Nothing reads the FIFO yet, so the data must fit the pipe's buffer, or this write blocks.
    void Put(const std::string& data) const {
        EXPECT_EQ(write(holder, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    }
    // Resetting holder to -1 makes Release idempotent, so the destructor after an explicit Release
    // does not close a second time.
    void Release() {
        if (holder != -1) {
            close(holder);
            holder = -1;
        }
    }

  private:
    std::string path;
    int holder = -1;
};

// A listening UNIX socket bound at `path`: an entry that exists but that open refuses.
class BoundSocket {
  public:
    // bind creates a socket entry at the path. strncpy copies at most sizeof(sun_path) - 1 bytes
    // into the zeroed address, so the name stays terminated.
    explicit BoundSocket(const std::string& path) : fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof(address.sun_path));
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
    }
    ~BoundSocket() { close(fd); }

  private:
    int fd;
};

// --- Opening ---------------------------------------------------------------

TEST(FileOpenTest, ReadOfMissingFileThrowsBeforeOpeningAndCreatesNothing) {
    // A read of a missing path throws before any fopen; Exists then shows that nothing was
    // created.
    TempDir dir;
    const std::string path = dir.Path("missing");
    const std::string failure = ThrownText([&] { File file(nullptr, Widen(path), File::ReadAccess, true); });
    EXPECT_THAT(failure, FailureTextIs(
                             "File", "The desired access is to read, but the file does not exist - " + path));
    EXPECT_FALSE(File::Exists(nullptr, path));
}

// The quiet failure logs nothing and keeps the path. GetSize and ReadToEOF check for the missing
// stream themselves and throw "File pointer is null" instead of touching a null FILE.
TEST(FileOpenTest, QuietReadOfMissingFileLeavesObjectWithoutStreamAndLogsNothing) {
    TempDir dir;
    RecordingHost host;
    File file(&host, dir.WPath("missing"), File::ReadAccess, false);
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(file.GetPath(), dir.WPath("missing"));
    EXPECT_TRUE(host.Lines().empty());
    EXPECT_THAT(ThrownText([&] { file.GetSize(); }), FailureTextIs("GetSize", "File pointer is null"));
    EXPECT_THAT(ThrownText([&] { file.ReadToEOF(); }), FailureTextIs("ReadToEOF", "File pointer is null"));
}

// Values outside 1 through 4 (here 0, 5 and -1) throw from TranslateDesiredAccess under either
// throwOnError. No file "f" appears afterwards, so validation comes before any open.
TEST(FileOpenTest, InvalidAccessValueThrowsEvenWhenToldNotTo) {
    TempDir dir;
    for (int access : {0, 5, -1}) {
        SCOPED_TRACE(access);
        for (bool throwOnError : {false, true}) {
            const std::string failure = ThrownText([&] {
                File file(nullptr, dir.WPath("f"), static_cast<File::DesiredAccess>(access), throwOnError);
            });
            EXPECT_THAT(failure, FailureTextIs("TranslateDesiredAccess",
                                               "Invalid DesiredAccess, access=" + std::to_string(access)));
        }
    }
    EXPECT_FALSE(File::Exists(nullptr, dir.Path("f")));
}

// Each case fails inside fopen with its own errno text: a missing parent gives ENOENT, a socket
// gives ENXIO for both read and append, and a directory opened for writing gives EISDIR. The quiet
// form of the same opens neither throws nor logs.
TEST(FileOpenTest, FailedOpenThrowsWithSystemTextOrLeavesInvalidObject) {
    TempDir dir;
    BoundSocket socket(dir.Path("sock"));
    struct Case {
        std::string path;
        File::DesiredAccess access;
        const char* error;
    } cases[] = {
        {dir.Path("no/such/dir/f"), File::WriteAccess, "No such file or directory"},
        {dir.Path("sock"), File::ReadAccess, "No such device or address"},
        {dir.Path("sock"), File::AppendAccess, "No such device or address"},
        {dir.Path(), File::WriteAccess, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string failure = ThrownText([&] { File file(nullptr, Widen(c.path), c.access, true); });
        EXPECT_THAT(failure, FailureTextIs("File", "fopen on " + c.path + " failed! with " + c.error));

        RecordingHost host;
        File quiet(&host, Widen(c.path), c.access, false);
        EXPECT_FALSE(quiet.IsValid());
        EXPECT_TRUE(host.Lines().empty());
    }
}

// Worked case: "hello" opened for append and then given "xy" becomes "helloxy". WriteAccess and
// ReadWriteAccess leave just "xy", and ReadAccess writes nothing.
TEST(FileOpenTest, AccessModesTruncateOrKeepContent) {
    struct Case {
        File::DesiredAccess access;
        std::string after;  // content after opening and writing "xy"
    } cases[] = {
        {File::ReadAccess, "hello"},
        {File::WriteAccess, "xy"},
        {File::ReadWriteAccess, "xy"},
        {File::AppendAccess, "helloxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.access);
        TempDir dir;
        const std::string path = dir.WriteFile("f", "hello");
        File file(nullptr, Widen(path), c.access, true);
        ASSERT_TRUE(file.IsValid());
        if (c.access != File::ReadAccess) {
            // The content is checked before the write, which shows that truncation happens at open
            // time.
            EXPECT_EQ(ReadWholeFile(path), c.access == File::AppendAccess ? "hello" : "");
            file.Write(Bytes("xy"));
        }
        EXPECT_EQ(ReadWholeFile(path), c.after);
    }
}

// Under umask 0277 a plain creation with 0600 would end at 0400. The expected 0600 shows that the
// mode is set regardless of the mask. An existing file opened for writing keeps its own 0644.
TEST(FileOpenTest, NewFileGetsMode0600WhateverTheUmaskAndExistingFileKeepsItsMode) {
    for (mode_t mask : {0000, 0022, 0277}) {
        SCOPED_TRACE(mask);
        UmaskScope scope(mask);
        TempDir dir;
        for (File::DesiredAccess access : {File::WriteAccess, File::ReadWriteAccess, File::AppendAccess}) {
            // The access value is in each name, so every open creates a fresh file.
            const std::string path = dir.Path("new" + std::to_string(access));
            File file(nullptr, Widen(path), access, true);
            EXPECT_EQ(ModeOf(path), 0600u);
        }
        const std::string existing = dir.WriteFile("existing", "x");
        ASSERT_EQ(chmod(existing.c_str(), 0644), 0);
        File file(nullptr, Widen(existing), File::WriteAccess, true);
        EXPECT_EQ(ModeOf(existing), 0644u);
    }
}

// Descriptors 3 to 1023 are scanned, and the one whose /proc link names the file must have
// FD_CLOEXEC set.
TEST(FileOpenTest, StreamIsNotInheritedAcrossExec) {
    TempDir dir;
    File file(nullptr, dir.WPath("f"), File::WriteAccess, true);
    // The newest descriptor of this process is the file's; find it by its link.
    bool found = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char target[4096] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
        if (length > 0 && std::string(target) == dir.Path("f")) {
            found = true;
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_TRUE(found);
}

// With chmod refused, the mode a new file is created with shows: under the
// daemon's umask of 0 it must already be 0600, and the refusal is only logged.
void CreateWithChmodForbidden(const std::string& path) {
    // Runs in the death-test child. The umask of 0 makes the creation mode alone decide the result
    // once chmod is refused. Each exit code from 2 to 6 names the step that went wrong, and only 0
    // passes. _exit ends the child without running the parent's cleanup.
    umask(0);
    if (!QuorvTest::FailChmodFromNowOn(EPERM)) {
        fprintf(stderr, "seccomp unavailable: %s\n", strerror(errno));
        _exit(2);
    }
    RecordingHost host;
    {
        // throwOnError is true, yet the refused chmod must not throw: it is logged once, at Info
        // level, from function "File".
        File file(&host, Widen(path), File::WriteAccess, true);
        if (!file.IsValid()) {
            _exit(3);
        }
        file.Write(Bytes("data"));
    }
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        _exit(4);
    }
    const std::vector<RecordingHost::Line> lines = host.Lines();
    const std::string expected =
        "Unable to set the correct permissions for " + path + ". Got error " + strerror(EPERM) + ".";
    if (lines.size() != 1 || lines[0].text != expected || lines[0].level != Logger::Info ||
        lines[0].function != "File") {
        fprintf(stderr, "unexpected log: %s\n", lines.empty() ? "(none)" : lines[0].text.c_str());
        _exit(5);
    }
    // The mode is printed so the "mode 600" pattern of EXPECT_EXIT can match stderr.
    fprintf(stderr, "mode %o\n", static_cast<unsigned>(info.st_mode & 07777));
    _exit((info.st_mode & 07777) == 0600 ? 0 : 6);
}

TEST(FileOpenDeathTest, NewFileIsCreatedWith0600AndAFailedChmodIsOnlyLogged) {
    // The threadsafe style runs the child in a freshly started copy of the test binary, so the
    // chmod filter and umask affect only that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(CreateWithChmodForbidden(dir.Path("f")), ::testing::ExitedWithCode(0), "mode 600");
}

// --- Writing ---------------------------------------------------------------

TEST(FileWriteTest, WrittenBytesReachTheFileBeforeTheCallReturns) {
    // Each Write flushes, so a separate read of the path sees the bytes immediately, even for
    // 300000 bytes. A null pointer with count 0 and an empty vector are accepted and add nothing,
    // leaving 3 + 300000 bytes.
    TempDir dir;
    const std::string path = dir.Path("f");
    File file(nullptr, Widen(path), File::WriteAccess, true);
    file.Write(Bytes("abc"));
    EXPECT_EQ(ReadWholeFile(path), "abc");
    const std::string big(300000, 'z');
    file.Write(reinterpret_cast<const uint8_t*>(big.data()), static_cast<unsigned int>(big.size()));
    EXPECT_EQ(ReadWholeFile(path), "abc" + big);
    file.Write(nullptr, 0);
    file.Write(std::vector<uint8_t>{});
    file.Flush();
    EXPECT_EQ(ReadWholeFile(path).size(), 3 + big.size());
}

// Every write to /dev/full fails. Because Write flushes each piece, even 1 byte that fits the
// stream's buffer fails inside the call. WriteAllBytes with Begin or End fails with Write's text,
// as it writes through Write.
TEST(FileWriteTest, FullDeviceFailsEvenWhenTheBytesFitTheStreamBuffer) {
    for (size_t count : {size_t{1}, size_t{100}, size_t{200000}}) {
        SCOPED_TRACE(count);
        File file(nullptr, L"/dev/full", File::WriteAccess, true);
        const std::vector<uint8_t> data(count, 'x');
        const std::string failure = ThrownText([&] { file.Write(data); });
        EXPECT_THAT(failure, FailureTextIs("Write", "fwrite failed!"));
    }
    for (File::OffsetMode mode : {File::Begin, File::End}) {
        EXPECT_THAT(ThrownText([&] { File::WriteAllBytes(nullptr, L"/dev/full", Bytes("x"), mode); }),
                    FailureTextIs("Write", "fwrite failed!"));
    }
}

// Begin truncates and End appends. Current also replaces the content, as "new" shows. An empty
// vector with Begin empties the file, and with End it still creates the file. A new file gets mode
// 0600.
TEST(FileWriteTest, WriteAllBytesCreatesTruncatesOrAppends) {
    TempDir dir;
    const std::wstring path = dir.WPath("f");
    File::WriteAllBytes(nullptr, path, Bytes("first"));
    EXPECT_EQ(ReadWholeFile(dir.Path("f")), "first");
    EXPECT_EQ(ModeOf(dir.Path("f")), 0600u);
    File::WriteAllBytes(nullptr, path, Bytes("+more"), File::End);
    EXPECT_EQ(ReadWholeFile(dir.Path("f")), "first+more");
    File::WriteAllBytes(nullptr, path, Bytes("new"), File::Current);
    EXPECT_EQ(ReadWholeFile(dir.Path("f")), "new");
    File::WriteAllBytes(nullptr, path, {}, File::Begin);
    EXPECT_EQ(ReadWholeFile(dir.Path("f")), "");
    File::WriteAllBytes(nullptr, dir.WPath("empty"), {}, File::End);
    EXPECT_TRUE(File::Exists(nullptr, dir.Path("empty")));
}

// --- Size, position, seeking -----------------------------------------------

TEST(FilePositionTest, SizeOffsetAndSeekOnARegularFile) {
    // Seeks: 4 from the start, then 2 further, gives 6, and Read(2) there gives "67". Passing -3
    // through the unsigned parameter is expected to reach fseek as -3, so reading starts at 10 - 3
    // = 7, and Read(10) returns only the 3 bytes left.
    TempDir dir;
    File file(nullptr, Widen(dir.WriteFile("f", "0123456789")), File::ReadAccess, true);
    EXPECT_EQ(file.GetSize(), 10u);
    EXPECT_EQ(file.GetFilePointerOffset(), 0);
    file.SeekInternal(4, File::Begin);
    EXPECT_EQ(file.GetFilePointerOffset(), 4);
    file.SeekInternal(2, File::Current);
    EXPECT_EQ(file.GetFilePointerOffset(), 6);
    EXPECT_EQ(Text(file.Read(2)), "67");
    file.SeekInternal(static_cast<unsigned long>(-3L), File::End);
    EXPECT_EQ(Text(file.Read(10)), "789");
}

// On a FIFO, GetSize refuses without logging. The offset query fails with ESPIPE and is logged at
// Warning level with the errno number, then thrown. A failed seek is logged with the path and the
// offset but thrown with a shorter text.
TEST(FilePositionTest, FifoHasNoSizeOffsetOrSeekAndTheFailuresAreLogged) {
    TempDir dir;
    Fifo fifo(dir.Path("fifo"));
    RecordingHost host;
    File file(&host, dir.WPath("fifo"), File::ReadAccess, true);
    ASSERT_TRUE(file.IsValid());

    EXPECT_THAT(ThrownText([&] { file.GetSize(); }),
                FailureTextIs("GetSize", "Not a regular file, size not available"));
    EXPECT_TRUE(host.Lines().empty());

    const std::string offsetText = "Failed to get offset, errno=" + std::to_string(ESPIPE);
    const std::string offsetFailure = ThrownText([&] { file.GetFilePointerOffset(); });
    EXPECT_THAT(offsetFailure, FailureTextIs("GetFilePointerOffset", offsetText));
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0].text, offsetText);
    EXPECT_EQ(host.Lines()[0].function, "GetFilePointerOffset");
    EXPECT_EQ(host.Lines()[0].level, Logger::Warning);

    host.Clear();
    const std::string seekFailure = ThrownText([&] { file.SeekInternal(5, File::Begin); });
    EXPECT_THAT(seekFailure, FailureTextIs("SeekInternal", "Failed to move file pointer"));
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0].text, "Failed to move file pointer - " + dir.Path("fifo") + " - at offset - 5");
    EXPECT_EQ(host.Lines()[0].function, "SeekInternal");
    EXPECT_EQ(host.Lines()[0].level, Logger::Warning);
}

// --- Sized reads -----------------------------------------------------------

TEST(FileReadTest, ReadsUpToCountAtThePositionAndLessAtEndOfFile) {
    // Read(0) returns nothing and leaves the position at 0. A count equal to the limit, 20971520,
    // is allowed and returns just the remaining "ef"; at end of file the result is empty.
    TempDir dir;
    File file(nullptr, Widen(dir.WriteFile("f", "abcdef")), File::ReadAccess, true);
    EXPECT_TRUE(file.Read(0).empty());
    EXPECT_EQ(file.GetFilePointerOffset(), 0);
    EXPECT_EQ(Text(file.Read(4)), "abcd");
    EXPECT_EQ(Text(file.Read(20971520)), "ef");
    EXPECT_TRUE(file.Read(1).empty());
}

// 20971521 is one past the limit, and -1 arrives as 4294967295, which the text shows. Each is
// logged once at Warning level and refused, and the file still reads normally afterwards.
TEST(FileReadTest, CountsAboveTheLimitAreLoggedAndRefused) {
    TempDir dir;
    RecordingHost host;
    File file(&host, Widen(dir.WriteFile("f", "abc")), File::ReadAccess, true);
    for (int count : {20971521, -1}) {
        SCOPED_TRACE(count);
        host.Clear();
        const std::string text = "The given size is too large - " +
                                 std::to_string(static_cast<unsigned int>(count)) +
                                 " - the limit is - 20971520";
        const std::string failure = ThrownText([&] { file.Read(count); });
        EXPECT_THAT(failure, FailureTextIs("AssertSize", text));
        ASSERT_EQ(host.Lines().size(), 1u);
        EXPECT_EQ(host.Lines()[0].text, text);
        EXPECT_EQ(host.Lines()[0].function, "AssertSize");
        EXPECT_EQ(host.Lines()[0].level, Logger::Warning);
    }
    EXPECT_EQ(Text(file.Read(3)), "abc");
}

// An append stream is write-only, so fread fails.
TEST(FileReadTest, ReadFromAWriteOnlyStreamFails) {
    TempDir dir;
    File file(nullptr, Widen(dir.WriteFile("f", "abc")), File::AppendAccess, true);
    const std::string failure = ThrownText([&] { file.Read(2); });
    EXPECT_THAT(failure, FailureTextIs("Read", "fread failed"));
}

// --- Whole-file reads ------------------------------------------------------

TEST(FileReadToEOFTest, RegularFileIsReadWholeFromOffsetZeroWithOneYieldPerRead) {
    // Byte values i * 7 run through every byte value, zero included, so any loss or truncation at
    // a zero byte would show. The earlier Read(10) does not shorten the result, because a regular
    // file with a size is read again from offset 0 in one descriptor read.
    TempDir dir;
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>(i * 7);
    }
    RecordingHost host;
    File file(&host, Widen(dir.WriteFile("f", content)), File::ReadAccess, true);
    file.Read(10);
    EXPECT_EQ(Text(file.ReadToEOF()), content);
    EXPECT_EQ(host.YieldCount(), 1);

    File empty(&host, Widen(dir.WriteFile("empty", "")), File::ReadAccess, true);
    EXPECT_TRUE(empty.ReadToEOF().empty());
}

TEST(FileReadToEOFTest, ProcFileThatReportsSizeZeroIsReadWhole) {
    // This proc file reports size 0 yet has content, so it is read until end of file and must
    // equal an independent read of the same file.
    File file(nullptr, L"/proc/self/cmdline", File::ReadAccess, true);
    ASSERT_EQ(file.GetSize(), 0u);
    const std::string content = Text(file.ReadToEOF());
    EXPECT_FALSE(content.empty());
    EXPECT_EQ(content, ReadWholeFile("/proc/self/cmdline"));
}

// Release closes the held writer before the read, so end of file follows directly after the 10000
// bytes and the loop ends. Each chunk read yields once.
TEST(FileReadToEOFTest, PipeIsReadInChunksUntilEndOfFile) {
    TempDir dir;
    Fifo fifo(dir.Path("fifo"));
    RecordingHost host;
    File file(&host, dir.WPath("fifo"), File::ReadAccess, true);
    const std::string content(10000, 'p');
    fifo.Put(content);
    fifo.Release();
    EXPECT_EQ(Text(file.ReadToEOF()), content);
    EXPECT_EQ(host.YieldCount(), 3);  // 4096 + 4096 + 1808
}

// fopen with "r" succeeds on a directory, but reading it fails with EISDIR. A directory is not a
// regular file, so the failure comes from the path for files without a size.
TEST(FileReadToEOFTest, ReadErrorWithoutSizeReachesTheCaller) {
    TempDir dir;
    File file(nullptr, Widen(dir.Path()), File::ReadAccess, true);  // a directory opens, but cannot be read
    const std::string failure = ThrownText([&] { file.ReadToEOF(); });
    EXPECT_THAT(failure, FailureTextIs("ReadToEOFWithoutSizeHint", "Read error: " + std::to_string(EISDIR) +
                                                                       " (" + strerror(EISDIR) + ")"));
}

// The regular file of size 3 takes the sized path, where the descriptor opened only for appending
// fails the read with EBADF.
TEST(FileReadToEOFTest, SizedReadErrorReachesTheCaller) {
    TempDir dir;
    File file(nullptr, Widen(dir.WriteFile("f", "abc")), File::AppendAccess, true);
    const std::string failure = ThrownText([&] { file.ReadToEOF(); });
    EXPECT_THAT(failure, FailureTextIs("ReadToEOF", "Read error: " + std::to_string(EBADF) + " (" +
                                                        strerror(EBADF) + ")"));
}

// A sized read leaves in the stream's buffer what the kernel gave beyond it: a FIFO's
// next 4086 bytes, the rest of a small proc file. Where the file shows no size, the
// whole-file read takes those first and reads on; a file with a size is read again
// from its start. The FIFO is written whole and closed by its writer before anything
// is read, so the buffer holds the same bytes in every run.
TEST(FileReadToEOFTest, AfterASizedReadNoByteTheStreamHeldIsLost) {
    // The repeating letters make any shifted or missing bytes visible. Expected results: for the
    // FIFO and the proc file, the 10 bytes read first plus the rest give the whole content once.
    // For the regular file, the whole-file read starts over at 0, giving 10 + 10000 bytes.
    TempDir dir;
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
        content[i] = static_cast<char>('a' + i % 26);
    }
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    const struct {
        const char* what;
        std::string path;
        bool fifo;             // written by a thread of its own
        std::string expected;  // of Read(10) followed by ReadToEOF()
    } cases[] = {
        {"a FIFO", dir.Path("fifo"), true, content},
        {"a proc file of size 0", "/proc/self/cmdline", false, ReadWholeFile("/proc/self/cmdline")},
        {"a regular file, read whole from its start", dir.WriteFile("regular", content), false,
         content.substr(0, 10) + content},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::thread writer;
        if (c.fifo) {
            // For a FIFO, opening for reading waits until a writer opens it. The thread therefore
            // opens, writes all 10000 bytes and closes, and the join before any read makes every
            // run see the same buffered data.
            writer = std::thread([&] {
                const int fd = open(c.path.c_str(), O_WRONLY | O_CLOEXEC);
                EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
                close(fd);
            });
        }
        File file(nullptr, Widen(c.path), File::ReadAccess, true);  // a FIFO: once the writer has opened it
        if (writer.joinable()) {
            writer.join();
        }
        std::string read = Text(file.Read(10));
        ASSERT_EQ(read.size(), 10u);
        read += Text(file.ReadToEOF());
        EXPECT_EQ(read.size(), c.expected.size());
        EXPECT_TRUE(read == c.expected);
    }
}

// --- Reads at an offset ----------------------------------------------------

TEST(FileReadAsStringTest, ReadsAtOffsetAndKeepsThePosition) {
    // The position is set to 3 and must be back at 3 after every call, as the final Read(2)
    // returning "34" confirms. A read past the end is short ({5, 8} gives "89"), and the size
    // limit itself is accepted.
    TempDir dir;
    File file(nullptr, Widen(dir.WriteFile("f", "0123456789")), File::ReadAccess, true);
    file.SeekInternal(3, File::Begin);
    struct Case {
        unsigned int size;
        unsigned int offset;
        std::string expected;
    } cases[] = {{4, 2, "2345"}, {1, 0, "0"}, {5, 8, "89"}, {10, 0, "0123456789"}, {20971520, 9, "9"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(file.ReadAsString(c.size, c.offset), c.expected);
        EXPECT_EQ(file.GetFilePointerOffset(), 3);
    }
    EXPECT_EQ(Text(file.Read(2)), "34");
}

// A size of 0 is refused. An offset equal to the size of 5 is refused, because it must be strictly
// less. The largest unsigned offset is refused as well. A size over the limit is caught by
// AssertSize. Each refusal logs exactly one Warning line from its own function.
TEST(FileReadAsStringTest, BadArgumentsAreLoggedAndRefused) {
    TempDir dir;
    RecordingHost host;
    File file(&host, Widen(dir.WriteFile("f", "01234")), File::ReadAccess, true);
    struct Case {
        unsigned int size;
        unsigned int offset;
        const char* function;
        std::string text;
    } cases[] = {
        {0, 0, "AssertInputForRead", "The size to read should not be 0"},
        {1, 5, "AssertInputForRead", "The offset - 5 - must be less then the file size - 5"},
        {1, 4294967295u, "AssertInputForRead",
         "The offset - 4294967295 - must be less then the file size - 5"},
        {20971521, 0, "AssertSize", "The given size is too large - 20971521 - the limit is - 20971520"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        host.Clear();
        const std::string failure = ThrownText([&] { file.ReadAsString(c.size, c.offset); });
        EXPECT_THAT(failure, FailureTextIs(c.function, c.text));
        ASSERT_EQ(host.Lines().size(), 1u);
        EXPECT_EQ(host.Lines()[0].text, c.text);
        EXPECT_EQ(host.Lines()[0].function, c.function);
        EXPECT_EQ(host.Lines()[0].level, Logger::Warning);
    }
}

// On the write-only stream the fread fails with EBADF. The thrown text and the logged line differ
// in form, the log adding the description. The position is still returned to 0.
TEST(FileReadAsStringTest, ReadErrorIsLoggedAndThePositionStillRestored) {
    TempDir dir;
    RecordingHost host;
    File file(&host, Widen(dir.WriteFile("f", "01234")), File::AppendAccess, true);
    const std::string failure = ThrownText([&] { file.ReadAsString(2, 1); });
    EXPECT_THAT(failure, FailureTextIs("ReadAsString", "fread failed.Got error " + std::to_string(EBADF)));
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0].text,
              "fread failed. Got error " + std::to_string(EBADF) + " (" + strerror(EBADF) + ")");
    EXPECT_EQ(host.Lines()[0].function, "ReadAsString");
    EXPECT_EQ(file.GetFilePointerOffset(), 0);
}

// ReadAsString must judge its own fread, not the error flag that the failed write left on the
// stream.
TEST(FileReadAsStringTest, StaleStreamErrorDoesNotFailALaterRead) {
    TempDir dir;
    File file(nullptr, Widen(dir.WriteFile("f", "01234")), File::ReadAccess, true);
    // A write to a read-only stream fails and leaves the stream's error flag set.
    EXPECT_THAT(ThrownText([&] { file.Write(Bytes("x")); }), FailureTextIs("Write", "fwrite failed!"));
    EXPECT_EQ(file.ReadAsString(3, 1), "123");
}

// --- Static operations -----------------------------------------------------

TEST(FileExistsTest, FollowsLinksAndCountsAnyType) {
    // stat follows links: a link to a file exists, while a dangling one does not. A socket exists,
    // as any type counts. An empty path, a missing name and a path through a file do not exist.
    // Both overloads must agree.
    TempDir dir;
    dir.WriteFile("file", "x");
    ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.Path("file").c_str(), dir.Path("good-link").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("gone").c_str(), dir.Path("dangling").c_str()), 0);
    BoundSocket socket(dir.Path("sock"));
    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {"", false},
        {dir.Path("file"), true},
        {dir.Path("dir"), true},
        {dir.Path("good-link"), true},
        {dir.Path("sock"), true},
        {dir.Path("dangling"), false},
        {dir.Path("gone"), false},
        {dir.Path("file/below"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(File::Exists(nullptr, c.path), c.exists);
        EXPECT_EQ(File::Exists(nullptr, Widen(c.path)), c.exists);
    }
}

// The name holds two-byte and four-byte UTF-8 sequences. Widening it and converting back must
// reach the same bytes, and the name with those characters dropped finds nothing.
TEST(FileExistsTest, NonAsciiPathIsConvertedToUtf8) {
    TempDir dir;
    const std::string path = dir.WriteFile("caf\xC3\xA9-\xF0\x9F\x98\x80", "x");
    EXPECT_TRUE(File::Exists(nullptr, Widen(path)));
    EXPECT_FALSE(File::Exists(nullptr, dir.WPath("cafe-")));
}

// After a successful rename only "b" holds the content. Moving the now-missing "a" fails with
// ENOENT, shown as a number in parentheses.
TEST(FileMoveTest, RenamesOrFailsWithTheErrorNumber) {
    TempDir dir;
    dir.WriteFile("a", "content");
    File::Move(nullptr, dir.WPath("a"), dir.WPath("b"));
    EXPECT_FALSE(File::Exists(nullptr, dir.Path("a")));
    EXPECT_EQ(ReadWholeFile(dir.Path("b")), "content");

    const std::string failure = ThrownText([&] { File::Move(nullptr, dir.WPath("a"), dir.WPath("c")); });
    EXPECT_THAT(failure, FailureTextIs("Move", "File move has failed (" + std::to_string(ENOENT) + ")"));
}

// The sizes cover empty, small, exactly one 1048576-byte chunk, exactly two, and two plus 5, so
// the chunk boundaries and a short last chunk are exercised. The source's 0755 is not carried
// over: every copy gets 0600.
TEST(FileCopyTest, CopiesContentOfEverySizeIntoANew0600File) {
    TempDir dir;
    struct Case {
        const char* name;
        size_t size;
    } cases[] = {
        {"empty", 0}, {"small", 17}, {"chunk", 1048576}, {"two-chunks", 2097152}, {"odd", 2097152 + 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.size, '\0');
        for (size_t i = 0; i < content.size(); ++i) {
            content[i] = static_cast<char>((i * 31) ^ (i >> 9));
        }
        const std::string source = dir.WriteFile(c.name, content);
        ASSERT_EQ(chmod(source.c_str(), 0755), 0);
        const std::string destination = dir.Path(std::string(c.name) + ".copy");
        File::Copy(nullptr, Widen(source), Widen(destination));
        EXPECT_TRUE(ReadWholeFile(destination) == content);
        EXPECT_EQ(ModeOf(destination), 0600u);
    }
}

// A missing source fails with the read-open text from the File constructor and creates no "out",
// so the source is opened before the destination. An existing destination keeps "old".
TEST(FileCopyTest, MissingSourceOrExistingDestinationFailsAndWritesNothing) {
    TempDir dir;
    dir.WriteFile("source", "new");
    dir.WriteFile("existing", "old");

    std::string failure = ThrownText([&] { File::Copy(nullptr, dir.WPath("missing"), dir.WPath("out")); });
    EXPECT_THAT(failure,
                FailureTextIs("File", "The desired access is to read, but the file does not exist - " +
                                          dir.Path("missing")));
    EXPECT_FALSE(File::Exists(nullptr, dir.Path("out")));

    failure = ThrownText([&] { File::Copy(nullptr, dir.WPath("source"), dir.WPath("existing")); });
    EXPECT_THAT(failure,
                FailureTextIs("Copy", "Destination file " + dir.Path("existing") + " already exists"));
    EXPECT_EQ(ReadWholeFile(dir.Path("existing")), "old");
}

// The destination is made exclusively, so an entry of any kind in its place fails the
// copy before a byte is written: a link is never followed, dangling or not. In a
// directory others can write, a planted link would otherwise send the copy anywhere.
TEST(FileCopyTest, NeverWritesThroughALinkAndMakesANew0600File) {
    // A umask of 0 leaves the new file's mode to creation alone. In each case the earlier
    // destination is unlinked first, with the result ignored, since in the first case nothing
    // exists yet. A link to the planted target is then put in its place.
    TempDir dir;
    const UmaskScope noMask(0);
    dir.WriteFile("source", "secret");
    ASSERT_EQ(mkdir(dir.Path("elsewhere").c_str(), 0700), 0);
    dir.WriteFile("elsewhere/file", "theirs");
    const struct {
        const char* what;
        std::string target;  // of the link at the destination; "" for none
        bool copied;
    } cases[] = {
        {"a dangling link", dir.Path("elsewhere/planted"), false},
        {"a link to a file", dir.Path("elsewhere/file"), false},
        {"a new name", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string destination = dir.Path("destination");
        unlink(destination.c_str());
        if (!c.target.empty()) {
            ASSERT_EQ(symlink(c.target.c_str(), destination.c_str()), 0);
        }
        const std::string failure =
            QuorvTest::FailureOf([&] { File::Copy(nullptr, dir.WPath("source"), Widen(destination)); });
        // FailureOf gives an empty text when nothing was thrown.
        if (c.copied) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(ReadWholeFile(destination), "secret");
            EXPECT_EQ(ModeOf(destination), 0600u);
        } else {
            EXPECT_THAT(failure,
                        FailureTextIs("Copy", "Destination file " + destination + " already exists"));
            char stored[4096];
            const ssize_t length = readlink(destination.c_str(), stored, sizeof stored);
            EXPECT_EQ(std::string(stored, length > 0 ? static_cast<size_t>(length) : 0), c.target);
        }
        // In every case the link targets stay untouched: no "planted" file appears, and "file"
        // still reads "theirs".
        EXPECT_FALSE(File::Exists(nullptr, dir.Path("elsewhere/planted")));
        EXPECT_EQ(ReadWholeFile(dir.Path("elsewhere/file")), "theirs");
    }
}

// remove deletes a link itself. The link is removed before its target file, and the dangling link
// goes too. lstat then failing for every name confirms that each entry, links included, is gone,
// and nothing is logged on success.
TEST(FileDeleteTest, RemovesFilesLinksAndEmptyDirectories) {
    TempDir dir;
    dir.WriteFile("file", "x");
    ASSERT_EQ(mkdir(dir.Path("empty").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.Path("file").c_str(), dir.Path("link").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("gone").c_str(), dir.Path("dangling").c_str()), 0);
    RecordingHost host;
    for (const char* name : {"link", "dangling", "file", "empty"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(File::TryDelete(&host, dir.WPath(name), true));
        struct stat info {};
        EXPECT_NE(lstat(dir.Path(name).c_str(), &info), 0);
    }
    EXPECT_TRUE(host.Lines().empty());
}

// A non-empty directory fails with ENOTEMPTY and a missing one fails too. Without logOnFailure
// both stay silent; with it, exactly one Warning line gives the path, the errno and its
// description. The directory's contents survive.
TEST(FileDeleteTest, FailedRemovalIsLoggedOnlyWhenAsked) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("full").c_str(), 0700), 0);
    dir.WriteFile("full/inside", "x");
    RecordingHost host;

    EXPECT_FALSE(File::TryDelete(&host, dir.WPath("full"), false));
    EXPECT_FALSE(File::TryDelete(&host, dir.WPath("missing"), false));
    EXPECT_TRUE(host.Lines().empty());

    EXPECT_FALSE(File::TryDelete(&host, dir.WPath("full"), true));
    ASSERT_EQ(host.Lines().size(), 1u);
    EXPECT_EQ(host.Lines()[0].text, "remove failed!, file_path=" + dir.Path("full") + ". Got error " +
                                        std::to_string(ENOTEMPTY) + " (" + strerror(ENOTEMPTY) + ").");
    EXPECT_EQ(host.Lines()[0].function, "TryDelete");
    EXPECT_EQ(host.Lines()[0].level, Logger::Warning);
    EXPECT_TRUE(File::Exists(nullptr, dir.Path("full/inside")));

    // No host: the default one takes the line.
    EXPECT_FALSE(File::TryDelete(nullptr, dir.WPath("missing"), true));
}

// A first Delete removes the file. A second one finds TryDelete returning false and throws its own
// text naming the path.
TEST(FileDeleteTest, DeleteThrowsWhenRemovalFails) {
    TempDir dir;
    dir.WriteFile("file", "x");
    File::Delete(nullptr, dir.WPath("file"));
    EXPECT_FALSE(File::Exists(nullptr, dir.Path("file")));
    const std::string failure = ThrownText([&] { File::Delete(nullptr, dir.WPath("file")); });
    EXPECT_THAT(failure, FailureTextIs("Delete", "TryDelete failed!, filePath = " + dir.Path("file")));
}

// 0644 becomes 0700 when executable, then 0600 otherwise. A missing path throws with the errno and
// its description.
TEST(FileChmodTest, SetsOwnerOnlyModesOrFails) {
    TempDir dir;
    const std::string path = dir.WriteFile("f", "x");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    File::Chmod(nullptr, Widen(path), true);
    EXPECT_EQ(ModeOf(path), 0700u);
    File::Chmod(nullptr, Widen(path), false);
    EXPECT_EQ(ModeOf(path), 0600u);

    const std::string failure = ThrownText([&] { File::Chmod(nullptr, dir.WPath("missing"), false); });
    EXPECT_THAT(failure, FailureTextIs("Chmod", "Unable to chmod " + dir.Path("missing") + ". Got error " +
                                                    std::to_string(ENOENT) + " (" + strerror(ENOENT) + ")."));
}

// The extension is cut at the last dot of the last component: "a.b.c" gives "a.b", ".bashrc" gives
// "" and "/dir.d/file" keeps "file". A trailing separator gives "". The separator set decides the
// split: "a/b\\c.d" gives "c" with "\\" but "b\\c" with "/".
TEST(FileBaseNameTest, LastComponentWithoutExtension) {
    struct Case {
        std::wstring path;
        std::wstring separators;
        std::wstring expected;
    } cases[] = {
        {L"/a/b.txt", L"/", L"b"},       {L"a.b.c", L"/", L"a.b"},        {L".bashrc", L"/", L""},
        {L"/a/b/", L"/", L""},           {L"name", L"/", L"name"},        {L"", L"/", L""},
        {L"/dir.d/file", L"/", L"file"}, {L"c:\\x\\y.exe", L"\\/", L"y"}, {L"a/b\\c.d", L"\\", L"c"},
        {L"a/b\\c.d", L"/", L"b\\c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(File::CommonBaseName(nullptr, c.path, c.separators), c.expected);
        // BaseName must equal CommonBaseName with "/" as the only separator.
        if (c.separators == L"/") {
            EXPECT_EQ(File::BaseName(nullptr, c.path), c.expected);
        }
    }
}

}  // namespace
