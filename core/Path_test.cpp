/*
 * Checks the path text operations against tables of expected results, running each case on the
 * narrow form and, through W, on the wide form. Only the GetAbsoluteRealPath tests touch the disk:
 * they build a temporary directory holding a subdirectory, a file and symlinks, and compare
 * results against that directory's own resolved path. SystemPath, SystemArgument and
 * GetAbsoluteRealPath failures are checked either by exception type or by their full message text,
 * through the testsupport matchers.
 */
#include "core/Path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/Error.h"
#include "testsupport/FailureText.h"
#include "testsupport/TempDir.h"

namespace {

using namespace Misc::Path;
using Misc::StringUtils::GetAbsoluteRealPath;
using Misc::StringUtils::GetPathFirstParent;

// Copies each char into a wchar_t. The tables hold ASCII only, so both forms expect the same
// characters.
std::wstring W(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// One input path, with the expected result of each of the four text operations.
struct PathParts {
    std::string path;
    std::string dirname;
    std::string basename;
    std::string extension;
    std::string withoutExtension;
};

// Nothing is normalised: repeated separators and dot components stay as they stand.
const PathParts kPathParts[] = {
    {"", ".", "", "", ""},
    {"/", "/", "", "", "/"},
    {"//", "/", "", "", "//"},
    {"a", ".", "a", "", "a"},
    {"a/", ".", "a", "", "a/"},
    {"a//", ".", "a", "", "a//"},
    {"/a", "/", "a", "", "/a"},
    {"/a/", "/", "a", "", "/a/"},
    {"/a//", "/", "a", "", "/a//"},
    {"//a", "/", "a", "", "//a"},
    {"///a", "//", "a", "", "///a"},
    {"a/b", "a", "b", "", "a/b"},
    {"a//b", "a/", "b", "", "a//b"},
    {"/a/b/", "/a", "b", "", "/a/b/"},
    {"/a//b", "/a/", "b", "", "/a//b"},
    {"../a", "..", "a", "/a", "."},
    {"./a/../b", "./a/..", "b", "/b", "./a/."},
    {"x.d/f", "x.d", "f", "d/f", "x"},
    {"f.tar.gz", ".", "f.tar.gz", "gz", "f.tar"},
    {".rc", ".", ".rc", "rc", ""},
    {"f.", ".", "f.", "", "f"},
    {"/usr/lib/libc.so.6", "/usr/lib", "libc.so.6", "6", "/usr/lib/libc.so"},
};

TEST(PathParts, DirnameBasenameAndExtensionTakeTheTextApart) {
    for (const PathParts& c : kPathParts) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(Dirname(c.path), c.dirname);
        EXPECT_EQ(Basename(c.path), c.basename);
        EXPECT_EQ(GetExtension(c.path), c.extension);
        EXPECT_EQ(RemoveExtension(c.path), c.withoutExtension);
        EXPECT_EQ(Dirname(W(c.path)), W(c.dirname));
        EXPECT_EQ(Basename(W(c.path)), W(c.basename));
        EXPECT_EQ(GetExtension(W(c.path)), W(c.extension));
        EXPECT_EQ(RemoveExtension(W(c.path)), W(c.withoutExtension));
        // Both functions split at the same last dot, so the halves rejoin: "f.tar.gz" gives
        // "f.tar" + "." + "gz", and "x.d/f" gives "x" + "." + "d/f".
        if (c.path.find('.') != std::string::npos) {
            EXPECT_EQ(RemoveExtension(c.path) + "." + GetExtension(c.path), c.path);
        }
    }
}

TEST(PathParts, DirnameOfSeparatorsAloneIsTheRoot) {
    // However many there are, as a directory climb may meet them.
    for (const std::string& path : {std::string("/"), std::string("//"), std::string("///"),
                                    std::string("////"), std::string(64, '/')}) {
        SCOPED_TRACE("path \"" + path + "\"");
        // None of these paths has a character other than '/', so DirnameImpl takes its
        // separators-only branch.
        EXPECT_EQ(Dirname(path), "/");
        EXPECT_EQ(Dirname(W(path)), L"/");
    }
}

// A character outside ASCII never equals '/' or '.', so it passes through whole, even where it
// takes more than one wchar_t.
TEST(PathParts, WideFormsKeepCharactersBeyondAscii) {
    EXPECT_EQ(Basename(std::wstring(L"/d\u00e9j\u00e0/\U0001F600.t\u00e9xt")), L"\U0001F600.t\u00e9xt");
    EXPECT_EQ(Dirname(std::wstring(L"/d\u00e9j\u00e0/f")), L"/d\u00e9j\u00e0");
    EXPECT_EQ(GetExtension(std::wstring(L"f.t\u00e9xt")), L"t\u00e9xt");
}

// Each case also runs through the Misc::StringUtils forwarders, whose results must match. ("/",
// "/y") giving "//y" shows that a doubled seam is not collapsed.
TEST(CombinePath, JoinsAtOneSeparatorWithoutNormalising) {
    const struct {
        std::string a;
        std::string b;
        std::string joined;
    } cases[] = {
        {"", "", ""},       {"", "/y", "/y"},   {"x", "", "x"},       {"x", "y", "x/y"},
        {"x/", "y", "x/y"}, {"x", "/y", "x/y"}, {"x/", "/y", "x//y"}, {"/x", "/y", "/x/y"},
        {"/", "y", "/y"},   {"/", "/y", "//y"}, {"..", ".", "../."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.a + "\" + \"" + c.b + "\"");
        EXPECT_EQ(CombinePath(c.a, c.b), c.joined);
        EXPECT_EQ(CombinePath(W(c.a), W(c.b)), W(c.joined));
        EXPECT_EQ(Misc::StringUtils::CombinePath(c.a, c.b), c.joined);
        EXPECT_EQ(Misc::StringUtils::CombinePath(W(c.a), W(c.b)), W(c.joined));
    }
}

// Empty parts leave the running result unchanged, so {"", "/a", "b/"} gives "/a/b/" with its
// trailing separator kept.
TEST(CombinePath, ListFormJoinsInOrderAndPassesOverEmptyParts) {
    EXPECT_EQ(CombinePath(std::initializer_list<std::string>{}), "");
    EXPECT_EQ(CombinePath({std::string("a"), std::string(), std::string("b")}), "a/b");
    EXPECT_EQ(CombinePath({std::string(), std::string("/a"), std::string("b/")}), "/a/b/");
    EXPECT_EQ(CombinePath({std::string("/"), std::string("a"), std::string("/b/"), std::string("c")}),
              "/a/b/c");
    EXPECT_EQ(CombinePath(std::initializer_list<std::wstring>{}), L"");
    EXPECT_EQ(CombinePath({std::wstring(L"/"), std::wstring(L"a"), std::wstring(L"/b/"), std::wstring(L"c")}),
              L"/a/b/c");
    EXPECT_EQ(CombinePath({std::wstring(L"a"), std::wstring(), std::wstring(L"b")}), L"a/b");
}

// isRoot compares with "/" exactly, so "//" and "/." are not root. IsAbsolutePath looks only at
// the first character.
TEST(PathTests, RootAndAbsolute) {
    const struct {
        std::string path;
        bool root;
        bool absolute;
    } cases[] = {
        {"/", true, true},   {"//", false, true},  {"", false, false},    {"/.", false, true},
        {"/a", false, true}, {"a/", false, false}, {"./a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(isRoot(c.path), c.root);
        EXPECT_EQ(isRoot(W(c.path)), c.root);
        EXPECT_EQ(IsAbsolutePath(W(c.path)), c.absolute);
    }
}

// "\\?\C:\f" matches none of the longer prefixes, only the double backslash, so the component
// after it is "?". A single leading backslash gives an empty first component.
TEST(GetPathFirstParent, TakesTheFirstBackslashComponentAfterThePrefix) {
    const struct {
        std::wstring path;
        std::wstring first;
    } cases[] = {
        {L"\\\\?\\UNC\\srv\\share\\f", L"srv"},
        {L"\\\\.\\C:\\f", L"C:"},
        {L"\\\\srv\\share", L"srv"},
        {L"C:\\dir\\f", L"C:"},
        {L"/a/b", L"/a/b"},
        {L"", L""},
        {L"\\\\?\\UNC\\", L""},
        {L"\\a\\b", L""},
        {L"\\\\?\\C:\\f", L"?"},
        {L"name", L"name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.path));
        EXPECT_EQ(GetPathFirstParent(c.path), c.first);
    }
}

// The string overload hands back a reference to its own argument, which is checked by address.
TEST(SystemPath, IsTheUtf8FormOfAPathWithoutNul) {
    EXPECT_EQ(SystemPath(std::wstring(L"/tmp/\u00e9t\u00e9")), "/tmp/\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(SystemPath(std::wstring()), "");
    const std::string utf8 = "dir/file";
    EXPECT_EQ(&SystemPath(utf8), &utf8);
}

// A NUL at the start, middle or end throws, and so does a wide character with no UTF-8 form.
TEST(SystemPath, APathHoldingANulOrWithoutUtf8FormNamesNothing) {
    using namespace std::string_literals;
    for (const std::wstring& path : {L"dir\0/no/such"s, L"\0"s, L"dir/\0"s, std::wstring(1, wchar_t(0xD800))}) {
        SCOPED_TRACE(testing::PrintToString(path));
        EXPECT_THROW(SystemPath(path), std::runtime_error);
    }
    for (const std::string& path : {"dir\0/no/such"s, "\0"s, "dir/\0"s}) {
        SCOPED_TRACE(testing::PrintToString(path));
        // The expected text is built the way SystemPath builds it: the bytes before the NUL, then
        // the NUL's offset.
        EXPECT_THAT(QuorvTest::ThrownText([&] { SystemPath(path); }),
                    QuorvTest::FailureTextIs("SystemPath", "The path " + path.substr(0, path.find('\0')) +
                                                               " holds a NUL at byte " +
                                                               std::to_string(path.find('\0'))));
    }
}

// The inputs that throw from SystemPath give std::nullopt here, while a valid path gives its UTF-8
// bytes.
TEST(SystemPath, TheQuestionFormGivesNothingWhereSystemPathThrows) {
    using namespace std::string_literals;
    EXPECT_EQ(TrySystemPath(L"/tmp/\u00e9t\u00e9"), "/tmp/\xc3\xa9t\xc3\xa9");
    for (const std::wstring& path : {L"dir\0/no/such"s, std::wstring(1, wchar_t(0xD800))}) {
        SCOPED_TRACE(testing::PrintToString(path));
        EXPECT_EQ(TrySystemPath(path), std::nullopt);
    }
}

TEST(SystemArgument, IsTheUtf8FormOfAnArgumentTextWithoutNul) {
    using namespace std::string_literals;
    EXPECT_EQ(SystemArgument(L"-c \"echo \u00e9\""), "-c \"echo \xc3\xa9\"");
    // "one two" is seven bytes long, so the NUL sits at byte 7.
    EXPECT_THAT(
        QuorvTest::ThrownText([] { SystemArgument(L"one two\0three"s); }),
        QuorvTest::FailureTextIs("SystemArgument", "The argument text one two holds a NUL at byte 7"));
    EXPECT_THROW(SystemArgument(std::wstring(1, wchar_t(0xD800))), std::runtime_error);
}

TEST(GetAbsoluteRealPath, ResolvesLinksAndDotComponents) {
    QuorvTest::TempDir dir;
    // The temporary directory's own path is resolved too, so the expectations hold even when it
    // lies behind a link.
    const std::string root = GetAbsoluteRealPath(dir.Path());
    ASSERT_EQ(mkdir(dir.Path("sub").c_str(), 0700), 0);
    dir.WriteFile("sub/file", "x");
    // The target "sub" is relative, so it is resolved against the directory that holds the link.
    ASSERT_EQ(symlink("sub", dir.Path("link").c_str()), 0);
    // The link is resolved before "..", so link/.. is the temporary directory itself; "." is
    // dropped and the doubled separator below collapses.
    EXPECT_EQ(GetAbsoluteRealPath(dir.Path("link/../sub/./file")), root + "/sub/file");
    EXPECT_EQ(GetAbsoluteRealPath(dir.Path("link//file")), root + "/sub/file");
    EXPECT_EQ(GetAbsoluteRealPath("/"), "/");
}

TEST(GetAbsoluteRealPath, EmptyPathGivesEmptyText) { EXPECT_EQ(GetAbsoluteRealPath(""), ""); }

// Each failure message ends with the system's text for the errno realpath set: a missing
// component, a link loop, and a file used as a directory.
TEST(GetAbsoluteRealPath, FailureNamesTheSystemError) {
    QuorvTest::TempDir dir;
    EXPECT_THAT(QuorvTest::ThrownText([&] { GetAbsoluteRealPath(dir.Path("missing/x")); }),
                QuorvTest::FailureTextIs("GetAbsoluteRealPath", "GetAbsoluteRealPath failed, got error " +
                                                                    Error::GetErrorMessage(ENOENT)));
    // A link named "loop" whose target is itself, so resolving it never ends and realpath fails
    // with ELOOP.
    ASSERT_EQ(symlink("loop", dir.Path("loop").c_str()), 0);
    EXPECT_THAT(QuorvTest::ThrownText([&] { GetAbsoluteRealPath(dir.Path("loop")); }),
                QuorvTest::FailureTextIs("GetAbsoluteRealPath", "GetAbsoluteRealPath failed, got error " +
                                                                    Error::GetErrorMessage(ELOOP)));
    dir.WriteFile("file", "x");
    // "file" is a regular file, so any path through it fails with ENOTDIR.
    EXPECT_THAT(QuorvTest::ThrownText([&] { GetAbsoluteRealPath(dir.Path("file/x")); }),
                QuorvTest::FailureTextIs("GetAbsoluteRealPath", "GetAbsoluteRealPath failed, got error " +
                                                                    Error::GetErrorMessage(ENOTDIR)));
}

}  // namespace
