// Every call of the framework that hands a path to the kernel, given a path that holds a
// NUL. A C string ends at its first NUL, so the kernel would act on the shorter path
// before it; instead such a path names nothing. Each call fails as it fails for a path
// that has no UTF-8 form, and what the part before the NUL names stays as it was. One
// table across paths, files, directories, walks and processes: this binary links them all.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "core/Event.h"
#include "core/FileDescriptor.h"
#include "core/Path.h"
#include "filesystem/DirList.h"
#include "filesystem/Directory.h"
#include "filesystem/File.h"
#include "filesystem/FileInfo.h"
#include "filesystem/ReadLink.h"
#include "process/Process.h"
#include "testsupport/TempDir.h"
#include "testsupport/Trees.h"
#include "testsupport/WorkingDirectory.h"

namespace {

using namespace std::string_literals;
using QuorvFramework::FileInfo;
using QuorvTest::TempDir;
using QuorvTest::Widen;

// dir: keep/ { file }, link -> keep/file, prog (a script that leaves "ran" behind).
struct Tree {
    // Each row and spoiler pair builds its own Tree, so what one call does to the directory never
    // reaches another pair's before and after snapshots.
    Tree() {
        mkdir(dir.Path("keep").c_str(), 0700);
        dir.WriteFile("keep/file", "data");
        // The link target is relative, so it resolves against the directory that holds the link;
        // the ReadLink rows reach it through a spoiled path to the link.
        symlink("keep/file", dir.Path("link").c_str());
        // When the script runs it creates the file ran in the tree, so a Process row that starts
        // the program despite a spoiled path changes the snapshot compared at the end of the test.
        dir.WriteFile("prog", "#!/bin/sh\n: > '" + dir.Path("ran") + "'\n");
        // Without the execute bit, the rows that keep the program path whole would fail on that
        // alone, and would pass without the spoiled argument or directory being what failed them.
        chmod(dir.Path("prog").c_str(), 0755);
    }

    TempDir dir;
};

// How a path is spoiled: what follows the part a kernel would see.
struct Spoiler {
    // Goes into the trace of every check, so a failure names the spoiler.
    const char* what;
    // Appended after Widen has converted the path, so the tail reaches the call exactly as written
    // here.
    std::wstring wideTail;
    std::optional<std::string> narrowTail;  // none: a UTF-8 path cannot be spoiled so

    std::wstring Wide(const std::string& path) const { return Widen(path) + wideTail; }
    // Dereferences narrowTail unchecked; only narrow rows call it, and the test loop skips narrow
    // rows for any spoiler whose narrowTail is empty.
    std::string Narrow(const std::string& path) const { return path + *narrowTail; }
};

// The s suffix keeps the NUL: a plain "\0.old" would build a string that stops at the NUL, leaving
// an empty tail and an unspoiled path. "\0.old"s has size 5, with the NUL first.
const Spoiler kSpoilers[] = {
    {"a NUL", L"\0.old"s, "\0.old"s},
    {"no UTF-8 form", std::wstring(1, static_cast<wchar_t>(0xD800)) + L".old", std::nullopt},
};

// False is a call that answered false, Throws is a std::runtime_error other than ReadLinkError,
// and ThrowsReadLinkError is that error; a call that answers true has no Outcome at all.
enum class Outcome { False, Throws, ThrowsReadLinkError };

const char* NameOf(Outcome outcome) {
    switch (outcome) {
        case Outcome::False:
            return "false";
        case Outcome::Throws:
            return "std::runtime_error";
        case Outcome::ThrowsReadLinkError:
            return "ReadLinkError";
    }
    // Reached only for a value outside the three enumerators, such as one made by a cast.
    return "?";
}

// Found by argument-dependent lookup, so googletest prints an expected or actual Outcome by its
// name when the check at the end of the test fails.
void PrintTo(Outcome outcome, std::ostream* out) { *out << NameOf(outcome); }

struct Row {
    const char* call;
    Outcome outcome;
    // Narrow rows call Spoiler::Narrow, so they run only with spoilers that have a narrowTail,
    // which is the NUL alone.
    bool narrow;  // takes a UTF-8 path
    // Makes the call with the path spoiled as `spoil` says; its answer, for a call that gives one.
    std::function<bool(const Tree&, const Spoiler& spoil)> run;
};

// Makes a new Event for each call, so no call sees an Event that another row has touched.
std::shared_ptr<Event> NewEvent() { return std::make_shared<Event>(false); }

// Answers whether the walk reported at least one entry: the callback sets called and also returns
// true.
bool Listed(DirList&& list) {
    bool called = false;
    list.Run(2, [&](const FileInfo&) { return called = true; });
    return called;
}

// A description of a directory from values, as a walk makes one.
FileInfo DirectoryInfo(const std::wstring& dir, const std::wstring& name) {
    // The mode marks a directory with permissions 0700. The spoiled name is stored as given, so
    // the call made on the description afterwards is the one that meets it.
    return FileInfo(dir, name, S_IFDIR | 0700, 4096, 0, 0, 0);
}

// Each row runs once with each spoiler it allows, on a fresh tree. A row that is expected to throw
// but returns true after its call ends up with no outcome, and that fails the check.
const Row kRows[] = {
    // Directories
    {"Directory::Exists", Outcome::False, false,
     [](const Tree& t, const Spoiler& s) { return Directory::Exists(nullptr, s.Wide(t.dir.Path("keep"))); }},
    {"Directory::CreateEx, recursive", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The part before the NUL is made, a directory that does not exist yet, so creating it,
         // with or without deep under it, would add entries to the snapshot.
         Directory::CreateEx(nullptr, s.Wide(t.dir.Path("made")) + L"/deep", false, true, 0700);
         return true;
     }},
    {"Directory::Create", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // made does not exist, so a create that acted on the part before the NUL would leave a
         // new directory in the tree.
         Directory::Create(nullptr, s.Wide(t.dir.Path("made")), true, false);
         return true;
     }},
    {"Directory::TryDelete", Outcome::False, false,
     [](const Tree& t, const Spoiler& s) {
         // keep still holds file, so a delete that acted on the part before the NUL would remove
         // both and change the snapshot.
         return Directory::TryDelete(nullptr, s.Wide(t.dir.Path("keep")), NewEvent(), true, true);
     }},
    {"Directory::TryDeleteOpened", Outcome::False, false,
     [](const Tree& t, const Spoiler& s) {
         // Both descriptors are opened through whole paths, so the spoiled wide path is the only
         // input to TryDeleteOpened that is wrong.
         const FileDescriptor parent(open(t.dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         const FileDescriptor keep(open(t.dir.Path("keep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         return Directory::TryDeleteOpened(nullptr, parent.Get(), "keep", keep.Get(),
                                           s.Wide(t.dir.Path("keep")), NewEvent(), true);
     }},
    {"Directory::Delete", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         Directory::Delete(nullptr, s.Wide(t.dir.Path("keep")));
         return true;
     }},
    {"Directory::Chmod", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         Directory::Chmod(nullptr, s.Wide(t.dir.Path("keep")), false);
         return true;
     }},
    // Files
    {"File::Exists", Outcome::False, false,
     [](const Tree& t, const Spoiler& s) { return File::Exists(nullptr, s.Wide(t.dir.Path("keep/file"))); }},
    {"File::Exists, UTF-8", Outcome::False, true,
     [](const Tree& t, const Spoiler& s) {
         return File::Exists(nullptr, s.Narrow(t.dir.Path("keep/file")));
     }},
    {"File::File, quiet", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         return File(nullptr, s.Wide(t.dir.Path("keep/file")), File::WriteAccess, false).IsValid();
     }},
    {"File::Move, from", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // Only the source is spoiled; a move of the part before the NUL would take keep/file away
         // and add moved.
         File::Move(nullptr, s.Wide(t.dir.Path("keep/file")), t.dir.WPath("moved"));
         return true;
     }},
    {"File::Move, to", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // Only the destination is spoiled. The source exists, so the call gets as far as handing
         // the destination on.
         File::Move(nullptr, t.dir.WPath("keep/file"), s.Wide(t.dir.Path("moved")));
         return true;
     }},
    {"File::Copy, from", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The source is spoiled and the destination whole; reading the part before the NUL would
         // produce copy.
         File::Copy(nullptr, s.Wide(t.dir.Path("keep/file")), t.dir.WPath("copy"));
         return true;
     }},
    {"File::Copy, to", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The destination is spoiled; a copy to the part before the NUL would add copy to the
         // tree.
         File::Copy(nullptr, t.dir.WPath("keep/file"), s.Wide(t.dir.Path("copy")));
         return true;
     }},
    {"File::TryDelete", Outcome::False, false,
     [](const Tree& t, const Spoiler& s) {
         return File::TryDelete(nullptr, s.Wide(t.dir.Path("keep/file")), true);
     }},
    {"File::Delete", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         File::Delete(nullptr, s.Wide(t.dir.Path("keep/file")));
         return true;
     }},
    {"File::Chmod", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         File::Chmod(nullptr, s.Wide(t.dir.Path("keep/file")), true);
         return true;
     }},
    {"File::WriteAllBytes", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // A write through the part before the NUL would replace data with x in keep/file.
         File::WriteAllBytes(nullptr, s.Wide(t.dir.Path("keep/file")), {'x'});
         return true;
     }},
    // Walks
    {"DirList::Run", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         return Listed(DirList(nullptr, s.Wide(t.dir.Path("keep")), NewEvent(), true, true));
     }},
    {"DirList::Run, quiet", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The same walk with both flags false; each combination has to reject the path.
         return Listed(DirList(nullptr, s.Wide(t.dir.Path("keep")), NewEvent(), false, false));
     }},
    {"DirList::Run at a name", Outcome::Throws, true,
     [](const Tree& t, const Spoiler& s) {
         // The walk's own path is whole. The name given to Run, looked up under the parent
         // descriptor, is the only spoiled input, and as a UTF-8 string it can only hold a NUL.
         const FileDescriptor parent(open(t.dir.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         bool called = false;
         DirList(nullptr, t.dir.WPath("keep"), NewEvent(), true, true)
             .Run(parent.Get(), s.Narrow("keep"),
                  [&](const FileInfo&, int, const char*) { return called = true; });
         return called;
     }},
    // Descriptions
    {"FileInfo(path)", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) { return FileInfo(s.Wide(t.dir.Path("keep"))).IsDir(); }},
    {"FileInfo(UTF-8 path)", Outcome::Throws, true,
     [](const Tree& t, const Spoiler& s) { return FileInfo(s.Narrow(t.dir.Path("keep"))).IsDir(); }},
    {"FileInfo(dir, name)", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) { return FileInfo(t.dir.WPath(), s.Wide("keep")).IsDir(); }},
    {"FileInfo::GetAbsolutePath", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The empty directory part below leaves the name relative, so GetAbsolutePath has to
         // resolve it against the working directory, which the chdir sets to the tree for the
         // whole process.
         const QuorvTest::WorkingDirectoryScope back;
         EXPECT_EQ(chdir(t.dir.Path().c_str()), 0);
         return !DirectoryInfo(L"", s.Wide("keep")).GetAbsolutePath().empty();
     }},
    {"FileInfo::getMountPointDiskSpace", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The directory part is whole and only the name carries the tail.
         return DirectoryInfo(t.dir.WPath(), s.Wide("keep")).getMountPointDiskSpace().total > 0;
     }},
    {"FileInfo::GetRecursiveSize", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         return DirectoryInfo(t.dir.WPath(), s.Wide("keep"))
                    .GetRecursiveSize(nullptr, 2, NewEvent(), {}, [](const FileInfo&) { return false; }) > 0;
     }},
    {"FileInfo::GetContainingDirSize", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // Here the directory part carries the spoiled tail and the name is plain, the reverse of
         // the rows above.
         return DirectoryInfo(s.Wide(t.dir.Path("keep")), L"entry")
                    .GetContainingDirSize(nullptr, 2, NewEvent(), true) > 0;
     }},
    // Links and paths
    {"ReadLink", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) { return !ReadLink(s.Wide(t.dir.Path("link"))).empty(); }},
    {"ReadLink, UTF-8", Outcome::ThrowsReadLinkError, true,
     [](const Tree& t, const Spoiler& s) { return !ReadLink(s.Narrow(t.dir.Path("link"))).empty(); }},
    {"Misc::StringUtils::GetAbsoluteRealPath", Outcome::Throws, true,
     [](const Tree& t, const Spoiler& s) {
         return !Misc::StringUtils::GetAbsoluteRealPath(s.Narrow(t.dir.Path("keep"))).empty();
     }},
    // Processes: the program's path, its arguments and its working directory
    {"Process, path", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // WaitUntilDead lets a program that did start finish and leave ran behind before the
         // snapshot is compared.
         Process(nullptr, s.Wide(t.dir.Path("prog")), false, L"", false, L"").WaitUntilDead();
         return true;
     }},
    {"Process, arguments", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The program path is whole; only the second argument, two with its tail, is spoiled.
         Process(nullptr, t.dir.WPath("prog"), false, L"one " + s.Wide("two"), false, L"").WaitUntilDead();
         return true;
     }},
    {"Process, working directory", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The part before the NUL is keep, which exists, so a truncated working directory would
         // let the program run and leave ran.
         Process(nullptr, t.dir.WPath("prog"), false, L"", false, s.Wide(t.dir.Path("keep"))).WaitUntilDead();
         return true;
     }},
    {"Process from a descriptor, path", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         // The program is opened through its whole path, so only the path passed alongside the
         // descriptor is spoiled.
         const FileDescriptor program(open(t.dir.Path("prog").c_str(), O_RDONLY | O_CLOEXEC));
         Process(nullptr, program.Get(), s.Wide(t.dir.Path("prog")), false, L"", false, L"").WaitUntilDead();
         return true;
     }},
    {"Process::RunProcess, arguments", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         Process::RunProcess(nullptr, t.dir.WPath("prog"), s.Wide("one"));
         return true;
     }},
    {"Process::LaunchProcess, path", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         Process::LaunchProcess(nullptr, s.Wide(t.dir.Path("prog")), L"");
         return true;
     }},
    {"Process::LaunchDetachedProcess, path", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         Process::LaunchDetachedProcess(nullptr, s.Wide(t.dir.Path("prog")), L"");
         return true;
     }},
    {"Process::RunProcessWithOutput, working directory", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         return Process::RunProcessWithOutput(nullptr, t.dir.WPath("prog"), L"", s.Wide(t.dir.Path("keep")),
                                              0)
                    .exitCode == 0;
     }},
    {"Process::RunDetachedProcess, path", Outcome::Throws, false,
     [](const Tree& t, const Spoiler& s) {
         Process::RunDetachedProcess(nullptr, s.Wide(t.dir.Path("prog")), L"");
         return true;
     }},
};

// For each row and spoiler, builds a tree, snapshots it and makes the call, then checks both the
// outcome and that the snapshot is unchanged.
TEST(PathHoldingNul, NamesNothingForEveryCallThatHandsAPathToTheKernel) {
    for (const Row& row : kRows) {
        for (const Spoiler& spoiler : kSpoilers) {
            // The second spoiler has no UTF-8 form, so narrow rows are run with the NUL only.
            if (row.narrow && !spoiler.narrowTail) {
                continue;
            }
            SCOPED_TRACE(std::string(row.call) + ", a path with " + spoiler.what);
            const Tree tree;
            const std::map<std::string, std::string> before = QuorvTest::TreeSnapshot(tree.dir.Path(), true);
            // Stays empty when the call neither threw nor answered false, and that empty value
            // matches no row's expected outcome.
            std::optional<Outcome> outcome;
            std::string thrown;
            try {
                if (!row.run(tree, spoiler)) {
                    outcome = Outcome::False;
                }
            } catch (const ReadLinkError& error) {
                outcome = Outcome::ThrowsReadLinkError;
                thrown = error.what();
            } catch (const std::runtime_error& error) {
                outcome = Outcome::Throws;
                thrown = error.what();
            }
            // The message carries the thrown text when something was thrown; for an answer of
            // false that text is empty.
            EXPECT_EQ(outcome, row.outcome) << (outcome ? thrown : "the call answered true");
            // What the part before the NUL names must be as it was: nothing made, moved, written
            // or deleted, and no ran left by a started program.
            EXPECT_EQ(QuorvTest::TreeSnapshot(tree.dir.Path(), true), before);
        }
    }
}

}  // namespace
