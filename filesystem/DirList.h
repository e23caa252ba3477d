#pragma once
// Depth-first walker of a directory tree: hands every directory and regular file to a
// filter as a FileInfo, enters the sub-directories the filter accepts down to a depth
// limit and ends early when a shared stop event is raised. Used by the daemon's version
// scan and the directory size functions of FileInfo.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/Event.h"
#include "core/FileDescriptor.h"
#include "core/FrameworkObject.h"
#include "filesystem/FileInfo.h"

class DirList : public FrameworkObject {
  public:
    // One directory to list.
    struct DirEntry {
        std::wstring path;
        uint32_t depth;  // 1 for the root, one more for each level below it
    };

    // Decides for one entry; an accepted directory is entered (depth permitting). The
    // FileInfo lives only for the call. An empty filter accepts everything.
    using Filter = std::function<bool(const QuorvFramework::FileInfo&)>;

    // For walks that change the tree they list: beside the entry, the descriptor of the
    // open directory that was listed and the entry's name in it (bytes as stored), so that
    // whatever the handler does stays relative to that directory. Unlike a filter, the
    // handler also gets entries whose full path is too long for any path call (PATH_MAX
    // bytes or more): the descriptor and name reach them, their FilePath() does not.
    using EntryHandler =
        std::function<bool(const QuorvFramework::FileInfo& info, int directoryFd, const char* name)>;

    // Only stores its arguments. `stopEvent` must hold an event; a null host stands for
    // FrameworkObject::default_iface.
    DirList(FrameworkInterface* iface, const std::wstring& rootPath, const std::shared_ptr<Event>& stopEvent,
            bool throwOnError, bool verbose);
    ~DirList() override = default;

    // Walks the tree below rootPath depth first, pre-order, each directory in the order
    // its stream gives. Throws only when the root is not an existing directory and
    // throwOnError is set: "Root Directory doesn't exist for dirlist: {}", and, whatever
    // throwOnError says, when rootPath names nothing (it holds a NUL or has no UTF-8
    // form). Trouble inside the walk is logged (verbose) and skipped.
    // Links are followed for the root only. Every sub-directory is opened relative to the
    // open directory that listed it and never through a link (O_NOFOLLOW), so the walk
    // never leaves the tree: a sub-directory swapped for a link after the filter saw it
    // fails to open and is skipped, logged as one that cannot be opened.
    // Trees of any depth are walked in constant stack (the way down is kept as data) and
    // with at most 32 directories open: the root's and the deepest ones. Deeper, the
    // directories in between are given up: each first reads what its listing has yet to
    // hand over and keeps it in memory (the names, bytes as stored, and types: what is
    // still to come in the given-up directories, at most a directory's worth each), then
    // is closed; no position in a stream is kept, as it means nothing to another stream.
    // When the walk climbs back to one, it is opened again by name from the root down
    // (never through a link either), only for its descriptor, and the walk goes on
    // through what it kept: an entry gone meanwhile is skipped without a log line, like
    // one whose lstat fails, and one that arrived after the directory was given up may be
    // missed. A directory that no longer has its name then (moved away or removed
    // meanwhile, or another directory took the name: it must be the very one that was
    // given up, by DirectoryIdentity) ends, with what lies below it, logged as one that
    // cannot be opened. A process short of descriptors gives up more of them, down to
    // three at a time (the root, the directory being listed and the one entered); where
    // not even those can be had, the sub-directory is skipped, logged as one that cannot
    // be opened, and the walk goes on with the next entry.
    // An entry whose full path is PATH_MAX bytes or more cannot be described by its path
    // and is skipped without a log line, like one whose lstat fails.
    void Run(unsigned int maxDepth, Filter filter);

    // Lists rootPath one level deep; no symbolic link below the root is followed or
    // handed over. The root is `name` in the open directory `parentFd` (AT_FDCWD for a
    // path): its own path resolves as given, links among its components followed like
    // those of any path the caller names, and only its last name must not be a link
    // (tested with lstat, opened with O_NOFOLLOW). The handler gets each entry with the
    // descriptor of the directory that was opened. Failures, log lines, yields and the
    // stop event are those of Run; a root whose last name is a symbolic link counts as
    // missing, and a name that holds a NUL throws.
    void Run(int parentFd, const std::string& name, const EntryHandler& handler);

    // The same listing of the directory open as `directory`, for walks that open what
    // they list themselves; the descriptor is taken over and closed when the listing
    // ends. A `directory` that holds none (its open failed) or is path-only (O_PATH, which
    // reads nothing) fails as a directory that cannot be opened does.
    void Run(FileDescriptor directory, const EntryHandler& handler);

    // Walks entry.path (opened by its path, links followed) at entry.depth and, depth
    // permitting, the accepted sub-directories below it, as Run does after its root
    // test; never throws.
    void IterateDirectory(const DirEntry& entry, Filter filter, unsigned int maxDepth);

    // Whole-text wildcard match with '*' and '?'; other characters match when their codes
    // are equal after OR-ing 0x20 into both. Instantiated for wchar_t.
    template <typename C>
    static bool IsPathMatch(const C* pattern, const C* text);

  private:
    class Walk;

    std::wstring rootPath;
    bool throwOnError;  // a missing root throws; a failed read ends a level instead of a retry
    bool verbose;       // without it the walk writes no log line
    std::shared_ptr<Event> stopEvent;
};

// The path followed by "/*": a pattern for everything inside a directory.
std::wstring SearchAllPostfix(const std::wstring& path);
