/*
 * Runs AgentImage::Read on real files in a temporary directory. For each way someone other than
 * the test's user could write the agent binary, it checks whether the image is started from the
 * file itself or from a sealed copy, and that the copy keeps the verified bytes after the file is
 * rewritten. Further tests cover rejected and empty files, descriptors that are no regular file,
 * and CanStart with and without a proc file system. Cases that chown the file or leave /proc
 * behind skip unless run as root.
 */
#include "launcher/AgentImage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testsupport/FailureText.h"
#include "testsupport/TempDir.h"
#include "testsupport/WithoutProc.h"

namespace {

using QuorvTest::TempDir;

// An owner other than the test's own user makes OnlyThisUserMayWrite fail; giving the file to it
// needs root, so that case skips otherwise.
constexpr uid_t NobodyUid = 65534;

FileDescriptor OpenForReading(const std::string& path) {
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Sized by fstat and read with pread from offset 0, so the descriptor's own offset is neither used
// nor moved; a short read fails the expectation and leaves '\0' in the tail.
std::string ContentOf(int fd) {
    struct stat status {};
    EXPECT_EQ(::fstat(fd, &status), 0);
    std::string content(static_cast<size_t>(status.st_size), '\0');
    EXPECT_EQ(::pread(fd, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    return content;
}

// True when the descriptor and the path reach the same inode on the same device, i.e. the image
// kept the file itself rather than a copy; false when either stat fails.
bool SameFile(int fd, const std::string& path) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// Who, besides this process's user, could write the agent binary, and what the image
// is then started from.
struct Ownership {
    const char* name;
    mode_t mode;
    bool otherOwner;          // owned by nobody (needs root to arrange)
    bool heldOpenForWriting;  // by a descriptor opened before the image is read
    // Expected for the case: whether Executable() is the file itself rather than the sealed copy.
    bool fromTheFile;
};

// Lets gtest name a case by its name in messages instead of dumping the struct's bytes.
void PrintTo(const Ownership& ownership, std::ostream* out) { *out << ownership.name; }

class AgentImageOwnership : public ::testing::TestWithParam<Ownership> {};

TEST_P(AgentImageOwnership, StartsExactlyTheVerifiedBytes) {
    const Ownership& ownership = GetParam();
    if (ownership.otherOwner && ::geteuid() != 0) {
        GTEST_SKIP() << "giving the file to another user needs root";
    }
    TempDir temp;
    const std::string original = "#!/bin/sh\nexit 0\n";
    const std::string path = temp.WriteFile("velmor", original);
    ASSERT_EQ(::chmod(path.c_str(), ownership.mode), 0);
    if (ownership.otherOwner) {
        ASSERT_EQ(::chown(path.c_str(), NobodyUid, NobodyUid), 0);
    }
    // Opened before Read, so the read lease is refused and the copy is made even with mode 0755.
    FileDescriptor writable;
    if (ownership.heldOpenForWriting) {
        writable = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writable);
    }

    std::string verified;
    // The verifier records what it was handed and accepts it, so the test can compare it with the
    // file's content.
    const auto image = AgentImage::Read(OpenForReading(path), [&verified](std::span<const uint8_t> bytes) {
        verified.assign(bytes.begin(), bytes.end());
        return true;
    });
    ASSERT_TRUE(image);
    EXPECT_EQ(verified, original);
    EXPECT_EQ(SameFile(image->Executable(), path), ownership.fromTheFile);
    // An image started from the file is open to its user's later writes, so only the copy cases go
    // on.
    if (ownership.fromTheFile) {
        return;
    }
    // Someone who may write the file changes it in place: the image keeps what was verified.
    const std::string rewritten = "#!/bin/sh\necho rewritten\n";
    // In the group- and all-writable cases the test's user still owns the file; in the other-owner
    // case the test runs as root, so the open succeeds either way.
    if (!writable) {
        writable = FileDescriptor(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    }
    ASSERT_EQ(::pwrite(writable.Get(), rewritten.data(), rewritten.size(), 0),
              static_cast<ssize_t>(rewritten.size()));
    // The memory file still holds the bytes copied before sealing, not the rewrite.
    EXPECT_EQ(ContentOf(image->Executable()), original);
    // And nobody can change the copy, this process included.
    const int seals = ::fcntl(image->Executable(), F_GET_SEALS);
    const int required = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    EXPECT_EQ(seals & required, required);
    // F_SEAL_WRITE makes even this process's own write fail.
    EXPECT_EQ(::pwrite(image->Executable(), "x", 1, 0), -1);
}

// Only the first case keeps the file; a group- or all-writable mode, an earlier writer or another
// owner each force the sealed copy.
INSTANTIATE_TEST_SUITE_P(Owners, AgentImageOwnership,
                         ::testing::Values(Ownership{"OwnFileWritableByOwnerOnly", 0755, false, false, true},
                                           Ownership{"OwnFileHeldOpenForWriting", 0755, false, true, false},
                                           Ownership{"OwnFileWritableByTheGroup", 0775, false, false, false},
                                           Ownership{"OwnFileWritableByAll", 0757, false, false, false},
                                           Ownership{"OtherUsersFile", 0755, true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentImage, BytesThatAreNotAcceptedGiveNoImage) {
    TempDir temp;
    // 0755 lets Read use the file itself where leases work, 0775 forces the copy; a rejecting
    // verifier gives null either way.
    for (const mode_t mode : {0755, 0775}) {
        SCOPED_TRACE(mode);
        const std::string path = temp.WriteFile("velmor", "#!/bin/sh\n");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_FALSE(AgentImage::Read(OpenForReading(path), [](std::span<const uint8_t>) { return false; }));
    }
}

TEST(AgentImage, AnEmptyFileIsHandedOverEmpty) {
    TempDir temp;
    for (const mode_t mode : {0755, 0775}) {
        SCOPED_TRACE(mode);
        const std::string path = temp.WriteFile("velmor", "");
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        // Starts at 1 so that a verifier never called, or handed bytes, fails the check; on the
        // copy path an empty file is verified as an empty span without any mapping.
        size_t seen = 1;
        AgentImage::Read(OpenForReading(path), [&seen](std::span<const uint8_t> bytes) {
            seen = bytes.size();
            return false;
        });
        EXPECT_EQ(seen, 0u);
    }
}

TEST(AgentImage, WhatIsNoRegularFileCannotBeRead) {
    TempDir temp;
    const auto accept = [](std::span<const uint8_t>) { return true; };
    // A directory fails the regular-file check and an empty descriptor is expected to fail fstat;
    // both throw the same text.
    EXPECT_EQ(QuorvTest::ThrownText([&] { AgentImage::Read(OpenForReading(temp.Path()), accept); }),
              "Cannot read file");
    EXPECT_EQ(QuorvTest::ThrownText([&] { AgentImage::Read(FileDescriptor(), accept); }), "Cannot read file");
}

// A script is started through its interpreter, which is handed /dev/fd/N of the image:
// where no proc file system is mounted that path leads nowhere, and only a compiled
// program can be started. The same whether the image is the file or a sealed copy.
TEST(AgentImage, WithoutProcOnlyACompiledProgramCanStart) {
    TempDir temp;
    const std::string script = temp.WriteFile("script", "#!/bin/sh\nexit 0\n");
    // Seven bytes that do not start with '#!', so IsScript is false; nothing here runs them.
    const std::string compiled = temp.WriteFile("compiled", std::string("\x7f"
                                                                        "ELF\x02\x01\x01",
                                                                        7));
    // Reads both files under both modes and lists, per image, whether it is a script and whether
    // CanStart holds; a setup failure returns a short marker instead, which no expected text
    // matches.
    const auto describe = [&] {
        std::string text;
        for (const mode_t mode : {0755, 0775}) {
            for (const std::string& path : {script, compiled}) {
                if (::chmod(path.c_str(), mode) != 0) {
                    return std::string("cannot chmod");
                }
                const auto image =
                    AgentImage::Read(OpenForReading(path), [](std::span<const uint8_t>) { return true; });
                if (!image) {
                    return std::string("no image");
                }
                text += std::string(image->IsScript() ? "script " : "compiled ") +
                        (image->CanStart() ? "can start; " : "cannot start; ");
            }
        }
        return text;
    };
    // With /proc mounted, /dev/fd/N of every image leads back to the very file, so all four can
    // start.
    EXPECT_EQ(describe(), "script can start; compiled can start; script can start; compiled can start; ");
    if (::geteuid() != 0) {
        GTEST_SKIP() << "leaving /proc behind needs root";
    }
    // Runs the same listing where no proc file system is mounted: only the script images, whose
    // check opens /dev/fd/N, now cannot start.
    const std::optional<std::string> withoutProc = QuorvTest::RunWithoutProc(describe);
    if (!withoutProc) {
        GTEST_SKIP() << "no mount namespace without /proc could be made (unshare refused?)";
    }
    EXPECT_EQ(*withoutProc,
              "script cannot start; compiled can start; script cannot start; compiled can start; ");
}

}  // namespace
