/*
 * Checks ReadLink and ReadLinkTarget on links made with symlink in a temporary directory. The
 * narrow form must return the stored target byte for byte, unresolved, for the listed targets. The
 * wide form must convert both path and target, and a conversion failure must come out as
 * std::runtime_error, not ReadLinkError. Failures in both forms must give a ReadLinkError whose
 * text carries only the errno value. Small capacities passed to ReadLinkTarget show that a read
 * filling the buffer is repeated with more room, and that one still filling the largest buffer
 * fails instead of returning a cut target.
 */
#include "filesystem/ReadLink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "testsupport/TempDir.h"

namespace {

using QuorvTest::TempDir;

// Setup failures throw std::system_error with errno and the link path, so a broken setup stops the
// test rather than surfacing later as a wrong ReadLink result.
void MakeLink(const std::string& target, const std::string& linkPath) {
    if (symlink(target.c_str(), linkPath.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(), "symlink " + linkPath);
    }
}

// The text ReadLink throws for an errno value.
std::string ErrorText(int error) { return "ReadLink Failed! errno - " + std::to_string(error); }

struct TargetCase {
    const char* name;
    std::string target;
};

// gtest prints a parameter with this in failure messages, showing the row name instead of the
// target's bytes (which may be 4095 characters or not UTF-8).
void PrintTo(const TargetCase& row, std::ostream* out) { *out << row.name; }

class ReadLinkTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ReadLinkTargetTest, ReturnsTheStoredTargetWholeAndUnresolved) {
    const TempDir dir;
    dir.WriteFile("existing", "x");
    const std::string link = dir.Path("link");
    // The link is made after "existing" is written, so RelativeToExistingFile points at a real
    // file; MissingTarget shows the target need not exist.
    MakeLink(GetParam().target, link);

    const std::string narrow = ReadLink(link);
    EXPECT_EQ(narrow.size(), GetParam().target.size());
    EXPECT_EQ(narrow, GetParam().target);
}

INSTANTIATE_TEST_SUITE_P(Targets, ReadLinkTargetTest,
                         ::testing::Values(TargetCase{"OneCharacter", "e"},
                                           TargetCase{"RelativeToExistingFile", "existing"},
                                           TargetCase{"RelativeWithDotDot", "../elsewhere/./x"},
                                           TargetCase{"MissingTarget", "/no/such/target/anywhere"},
                                           TargetCase{"BytesThatAreNotUtf8", "bad\xff\xfe name"},
                                           TargetCase{"LongestLinuxStores", std::string(PATH_MAX - 1, 'a')}),
                         [](const ::testing::TestParamInfo<TargetCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReadLinkTest, WideFormConvertsPathAndTarget) {
    const TempDir dir;
    const std::string link = dir.Path("l\xc3\xafnk");  // "lïnk"
    MakeLink("t\xc3\xa4rget/\xe2\x82\xac", link);      // "tärget/€"

    EXPECT_EQ(ReadLink(dir.WPath() + L"/l\u00efnk"), L"t\u00e4rget/\u20ac");
}

TEST(ReadLinkTest, WideFormLetsAConversionFailureThroughAsItself) {
    const TempDir dir;
    MakeLink("bad\xff", dir.Path("link"));

    EXPECT_EQ(ReadLink(dir.Path("link")), "bad\xff");
    try {
        // Catching ReadLinkError first matters: it derives from std::runtime_error, so the later
        // handler would otherwise accept it silently.
        ReadLink(dir.WPath("link"));
        FAIL() << "a target that is not UTF-8 cannot become wide text";
    } catch (const ReadLinkError& error) {
        FAIL() << "the conversion failure became a ReadLinkError: " << error.what();
    } catch (const std::runtime_error&) {
    }
}

TEST(ReadLinkTest, ReadsAProcLinkLikeTheProcessInformationReaders) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The cwd link of /proc/self stores the absolute working directory, which is the same text
    // getcwd gives.
    EXPECT_EQ(ReadLink(std::string("/proc/self/cwd")), cwd);
}

struct FailureCase {
    const char* name;
    const char* entry;  // inside the temporary directory; nullptr for the empty path
    int error;
};

void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class ReadLinkFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReadLinkFailureTest, ThrowsReadLinkErrorWithTheErrnoValueOnly) {
    const TempDir dir;
    dir.WriteFile("file", "content");
    MakeLink("file", dir.Path("link"));
    // A null entry gives the empty path of the EmptyPath row; every other entry is joined to the
    // temporary directory.
    const std::string path = GetParam().entry == nullptr ? std::string() : dir.Path(GetParam().entry);

    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "wide" : "narrow");
        try {
            if (wide) {
                ReadLink(QuorvTest::Widen(path));
            } else {
                ReadLink(path);
            }
            FAIL() << "no exception";
        } catch (const ReadLinkError& error) {
            EXPECT_EQ(std::string(error.what()), ErrorText(GetParam().error));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, ReadLinkFailureTest,
                         ::testing::Values(FailureCase{"MissingPath", "missing", ENOENT},
                                           FailureCase{"EmptyPath", nullptr, ENOENT},
                                           FailureCase{"RegularFile", "file", EINVAL},
                                           FailureCase{"Directory", "", EINVAL},
                                           FailureCase{"ThroughAFileAsDirectory", "file/link", ENOTDIR},
                                           FailureCase{"LinkToFileFollowedBySlash", "link/", ENOTDIR}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ReadLinkTest, ErrorIsARuntimeErrorWithThePlainText) {
    const ReadLinkError error("errno - 5");
    const std::runtime_error& base = error;
    EXPECT_EQ(std::string(base.what()), "ReadLink Failed! errno - 5");
}

// readlink gives no sign that it cut a target short: a read that fills the buffer is
// read again with more room instead of being returned cut.
TEST(ReadLinkTest, TargetThatFillsTheBufferIsReadAgainWhole) {
    const TempDir dir;
    struct Row {
        size_t targetLength;
        size_t firstCapacity;
    };
    // Traced: {8,8} fills 8 and is reread into 16. {9,8} comes back cut at 8 and is reread into
    // 16, giving 9. {100,8} grows 8→16→32→64→128. {1000,1} grows by doubling to 1024, below the
    // 4096 cap.
    const Row rows[] = {{7, 8}, {8, 8}, {9, 8}, {100, 8}, {1000, 1}};
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.targetLength);
        // A different letter per row keeps one row's target from matching another's link.
        const std::string target(row.targetLength, static_cast<char>('a' + index % 26));
        const std::string link = dir.Path("link" + std::to_string(index++));
        MakeLink(target, link);
        EXPECT_EQ(ReadLinkInternal::ReadLinkTarget(link, row.firstCapacity, 4096), target);
    }
}

TEST(ReadLinkTest, TargetBeyondTheLargestBufferFailsInsteadOfComingBackCut) {
    const TempDir dir;
    MakeLink(std::string(100, 'x'), dir.Path("link"));
    MakeLink(std::string(64, 'y'), dir.Path("exact"));

    // Growth 8→16→32→64→min(128,101)=101; 100 < 101, so the target is known whole.
    EXPECT_EQ(ReadLinkInternal::ReadLinkTarget(dir.Path("link"), 8, 101), std::string(100, 'x'));
    for (const std::string name : {"link", "exact"}) {
        SCOPED_TRACE(name);
        try {
            // With a cap of 64, both links fill 64 bytes at the cap. "exact" is whole, but a full
            // buffer cannot be told from a cut one, so it fails too.
            ReadLinkInternal::ReadLinkTarget(dir.Path(name), 8, 64);
            FAIL() << "no exception";
        } catch (const ReadLinkError& error) {
            EXPECT_EQ(std::string(error.what()), ErrorText(ENAMETOOLONG));
        }
    }
}

}  // namespace
