#include "filesystem/Directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "core/FrameworkObject.h"
#include "core/Logger.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/DirectoryIdentity.h"
#include "filesystem/File.h"
#include "filesystem/StreamIterator.h"

namespace {

constexpr unsigned int DefaultMode = 0700;

FrameworkInterface* HostOrDefault(FrameworkInterface* iface) {
    return iface != nullptr ? iface : FrameworkObject::default_iface;
}

// Trailing '/' would make the kernel follow a final symbolic link ("link/" names the
// target), so the tree's own name is taken without them ("/" stays "/").
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Where a path's last part lies, trailing '/' aside: "a//b/" is "b" in "a". The parent
// is the working directory (`parentEnd` 0) where nothing comes before the last part, and
// "/" where only '/' does.
struct LastPart {
    size_t parentEnd;  // the parent's own path is so many first characters
    size_t nameStart;
    size_t nameEnd;
};

template <typename Text>
LastPart LastPartOf(const Text& path) {
    size_t nameEnd = path.size();
    while (nameEnd > 1 && path[nameEnd - 1] == '/') {
        --nameEnd;
    }
    const size_t slash = path.substr(0, nameEnd).rfind('/');
    if (slash == Text::npos) {
        return LastPart{0, 0, nameEnd};
    }
    size_t parentEnd = slash;
    while (parentEnd > 1 && path[parentEnd - 1] == '/') {
        --parentEnd;
    }
    return LastPart{std::max<size_t>(parentEnd, 1), slash + 1, nameEnd};
}

// The path for a log line, each character that has no UTF-8 form (a lone surrogate, a
// value beyond U+10FFFF) and each NUL written as "\x{D800}", "\x{0}".
std::string Printable(const std::wstring& path) {
    std::string shown;
    size_t runStart = 0;
    for (size_t at = 0; at <= path.size(); ++at) {
        const uint32_t code = at < path.size() ? static_cast<uint32_t>(path[at]) : 0;
        const bool convertible =
            at < path.size() && code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (convertible) {
            continue;
        }
        shown += Misc::StringUtils::Utf16ToUtf8(path.substr(runStart, at - runStart));
        if (at < path.size()) {
            shown += fmt::format("\\x{{{:X}}}", code);
        }
        runStart = at + 1;
    }
    return shown;
}

// Runs `removal` with the UTF-8 form of `path` and returns what it returns; a removal
// never throws. A path that has no UTF-8 form or holds a NUL names no directory: the
// removal does not start. A failure the removal cannot deal with (out of memory) ends it.
// Both give false and a Warning when verbose.
template <typename Removal>
bool NeverThrowing(FrameworkInterface* iface, const std::wstring& path, bool verbose,
                   const Removal& removal) {
    std::string path8;
    try {
        path8 = Misc::Path::SystemPath(path);
    } catch (const std::exception& error) {
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning,
                      "Deletion of {} ended: the path has no UTF-8 form or holds a NUL ({})", Printable(path),
                      error.what());
        }
        return false;
    }
    const auto ended = [&](const char* why) {
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning, "Deletion of {} ended: {}", path8, why);
        }
    };
    try {
        return removal(path8);
    } catch (const std::exception& error) {
        ended(error.what());
    } catch (...) {
        ended("unknown failure");
    }
    return false;
}

// A removal keeps the directories of at most this many levels open, the deepest ones.
// Above them the descriptors are given up and found again through ".." on the way back
// up, so a tree of any depth costs at most this many descriptors, one more for a look at
// a listed directory (or a listing of one held O_PATH) and one more for a step up; fewer
// stay open when the process runs short of them.
constexpr size_t OpenLevels = 64;

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Fails, as the conversion does, for a name that has no wide form (not UTF-8): a
// listing skips such an entry with a Warning. Names of ASCII alone cannot fail.
void RequireWideForm(const char* name) {
    for (const char* at = name; *at != '\0'; ++at) {
        if (static_cast<unsigned char>(*at) >= 0x80) {
            Misc::StringUtils::Utf8ToUtf16(name);
            return;
        }
    }
}

// A listing reads this many bytes of records at a time, as a directory stream does.
constexpr size_t ListingBytes = 32 * 1024;

// The listing of one directory of a removal, read straight from a descriptor the removal
// holds open for reading (getdents64), so that it costs neither a duplicate of that
// descriptor nor a directory stream over it. Otherwise it is a DirList listing: the host
// yields before each read of a record, a raised stop event ends it before the next one,
// its log lines are DirList's (texts, levels and function names), and it hands over
// directories and regular files only. An entry is taken for what its record says it is;
// only where the file system gives no type (DT_UNKNOWN) is it looked at (lstat).
class Listing {
  public:
    // `path` (UTF-8) names the directory in the log lines; `stopEvent` (null: never
    // raised) is looked at before each record. A failed read ends the listing (a Warning)
    // with `throwOnRead`; without it the read is tried again, as a directory stream's
    // reader tries it, and then taken for the end. `buffer` holds ListingBytes at least.
    Listing(FrameworkInterface* iface, std::string_view path, const Event* stopEvent, bool throwOnRead,
            bool logging, std::vector<char>& buffer)
        : iface(iface),
          path(path),
          stopEvent(stopEvent),
          throwOnRead(throwOnRead),
          logging(logging),
          buffer(buffer) {}

    // Hands each entry of the directory open for reading as `directoryFd` (-1: it could
    // not be opened, which fails as DirList fails such a directory), "." and ".." aside,
    // to `take(name, isDirectory)`.
    template <typename Take>
    void Run(int directoryFd, const Take& take) {
        if (logging) {
            QUORV_LOG(iface, Logger::Debug, "Starting dirlist on path {}", path);
        }
        IterateDirectory(directoryFd, take);
    }

  private:
    template <typename Take>
    void IterateDirectory(int directoryFd, const Take& take) {
        bool ended = directoryFd < 0;  // by a failure, which a Warning reports
        size_t next = 0;
        size_t filled = 0;
        unsigned int failures = 0;
        while (!ended && (stopEvent == nullptr || !stopEvent->IsRaised())) {
            try {
                iface->YieldCPU();
            } catch (...) {
                ended = true;
                break;
            }
            if (next == filled) {
                const ssize_t bytes = getdents64(directoryFd, buffer.data(), buffer.size());
                // ENOENT: a directory removed meanwhile, which readdir takes for the end too.
                if (bytes == 0 || (bytes < 0 && (errno == ENOENT || errno == ESRCH))) {
                    break;
                }
                if (bytes < 0) {
                    ended = throwOnRead;
                    if (throwOnRead || ++failures >= IStreamIterator<dirent>::MaxConsecutiveReadFailures) {
                        break;
                    }
                    continue;
                }
                next = 0;
                filled = static_cast<size_t>(bytes);
                failures = 0;
            }
            const auto* record = reinterpret_cast<const dirent64*>(buffer.data() + next);
            next += record->d_reclen;
            const char* const name = record->d_name;
            if (IsDotOrDotDot(name)) {
                continue;
            }
            try {
                RequireWideForm(name);
                bool isDirectory = record->d_type == DT_DIR;
                if (record->d_type == DT_UNKNOWN) {
                    struct stat status {};
                    if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                        !(S_ISDIR(status.st_mode) || S_ISREG(status.st_mode))) {
                        continue;
                    }
                    isDirectory = S_ISDIR(status.st_mode);
                } else if (!isDirectory && record->d_type != DT_REG) {
                    continue;  // links, FIFOs, sockets and devices
                }
                take(name, isDirectory);
            } catch (const std::exception& error) {
                if (logging) {
                    QUORV_LOG(iface, Logger::Warning,
                              "Failed iterating over entry {} in {}, skipping... (Error: {})", name, path,
                              error.what());
                }
            } catch (...) {
                ended = true;
            }
        }
        if (ended && logging) {
            QUORV_LOG(iface, Logger::Warning, "Exception caught in DirList::IterateDirectory()");
        }
    }

    FrameworkInterface* iface;
    std::string_view path;
    const Event* stopEvent;
    bool throwOnRead;
    bool logging;
    std::vector<char>& buffer;
};

// The directory `name` in the open directory `parentFd`, never through a symbolic link,
// opened only to reach what is in it (O_PATH: no read permission needed for that).
int OpenDirectory(int parentFd, const char* name) {
    return openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The same, opened for reading where it can be (`readable` tells), so that it is listed
// through this very descriptor instead of opening the directory once more.
int OpenDirectoryToList(int parentFd, const char* name, bool& readable) {
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    readable = fd >= 0;
    return fd >= 0 || OutOfDescriptors(errno) ? fd : OpenDirectory(parentFd, name);
}

// Removes one directory tree depth first, without recursion: the way down is kept as a
// stack of levels, each with its directory's listing and identity. Every level is listed
// whole (a Listing, which logs and yields as DirList does) before its entries are dealt
// with in the listed order: files unlinked, directories entered, and once emptied removed
// from the level above. Everything goes through descriptors of the tree's own
// directories, so no symbolic link is followed; a directory is entered only while its
// name still leads to the directory that was listed, and removed only while it leads to
// the directory that was emptied.
class TreeRemoval {
  public:
    // `path` (UTF-8) names the top for the log lines; `stopEvent` (none: never raised),
    // `throwOnError` and `verbose` apply to the top's listing. Below it every listing
    // logs, ends at a failed read (a Warning) and runs to its end.
    TreeRemoval(FrameworkInterface* iface, const std::string& path, const std::shared_ptr<Event>& stopEvent,
                bool throwOnError, bool verbose)
        : iface(iface),
          topStopEvent(stopEvent),
          throwOnError(throwOnError),
          verbose(verbose),
          path(path),
          listingBuffer(ListingBytes) {}

    // Removes the tree of the directory that `path` names, and the directory itself;
    // returns whether that was removed. The path is looked up once, up to the directory
    // its last part lies in (links on the way followed); the tree is emptied and removed
    // relative to that directory, which is a level above the top like any other: given up
    // when descriptors run short and found again through the top's "..". A path whose
    // last part is no name of its own there ("/", "." or "..", which rmdir refuses) is
    // emptied, and false.
    bool Remove() {
        const LastPart last = LastPartOf(path);
        const std::string name = path.substr(last.nameStart, last.nameEnd - last.nameStart);
        if (name.empty() || name == "." || name == "..") {
            Empty(AT_FDCWD, WithoutTrailingSlashes(path));
            return false;
        }
        topParentPath = last.parentEnd == 0 ? "." : path.substr(0, last.parentEnd);
        FileDescriptor parent = Open([this] { return OpenTopParent(); }, 0);
        if (!parent) {
            return OutOfDescriptors(errno) ? EndOutOfDescriptors(path.size(), errno) : false;
        }
        std::optional<DirectoryIdentity> identity = DirectoryIdentity::Of(parent.Get());
        if (!identity) {
            return false;
        }
        // A level whose one entry, dealt with, is the top.
        const int parentFd = parent.Get();
        std::deque<Entry> top{Entry{name, true, std::nullopt}};
        levels.push_back(Level{std::move(parent), false, std::move(*identity), std::move(top), 1,
                               last.parentEnd, last.parentEnd});
        return Empty(parentFd, name) && Leave() == Left::Removed;
    }

    // Removes the tree of the directory open as `directoryFd` and the directory itself,
    // which is `name` in the open directory `parentFd`; returns whether that was removed.
    // Both descriptors are the caller's and stay open throughout.
    bool Remove(int parentFd, const std::string& name, int directoryFd) {
        return Empty(directoryFd, ".") && RemoveEmptied(parentFd, name) == Left::Removed;
    }

  private:
    // An entry of a listing, dealt with after the listing.
    struct Entry {
        std::string name;  // bytes as stored
        bool isDirectory;
        // Of a directory, as listed; none for a file, and for a directory that could not
        // be examined (gone meanwhile, or no longer a directory), which is not entered.
        std::optional<DirectoryIdentity> identity;
    };

    // A directory on the way from the top down to the one being emptied.
    struct Level {
        FileDescriptor fd;  // open for the deepest levels only (from firstOpen on)
        bool readable;      // whether `fd` was opened for reading, not O_PATH only
        DirectoryIdentity identity;
        // Its listing. A deque grows without moving what it holds: a directory of very
        // many entries costs their size, not twice that while a vector is moved.
        std::deque<Entry> entries;
        size_t next = 0;       // the first entry not dealt with yet
        size_t pathSize = 0;   // its path, as far as one can name it, is so many first bytes of `path`
        size_t pathBytes = 0;  // the bytes of its whole path, which may be longer
        // Whether it must stay: it holds a directory that was left in place because its
        // name led to another.
        bool keep = false;
    };

    // What became of a directory left on the way back up.
    enum class Left { Removed, InPlace, Ended };

    // Empties the directory `name` in the open directory `parentFd` (never through a
    // symbolic link), which becomes the top level, below the one it lies in where that is
    // a level. True when it is emptied as far as it goes, with its level still the
    // deepest. False when it is not a directory, when something in it must stay (a
    // directory whose name led to another when it was entered or removed), or when the
    // removal had to end early: a directory on the way back up was no longer the one left
    // on the way down (part of the tree was moved away meanwhile), or not even the two
    // descriptors it needs at a time could be had. Entries left in place otherwise
    // (links, entries that cannot be unlinked, those a raised stop event spared) do not
    // make it fail; the rmdir of the top will.
    bool Empty(int parentFd, const std::string& name) {
        topLevel = levels.size();
        bool readable = false;
        FileDescriptor top =
            Open([&] { return OpenDirectoryToList(parentFd, name.c_str(), readable); }, topLevel);
        if (!top) {
            return OutOfDescriptors(errno) ? EndOutOfDescriptors(path.size(), errno) : false;
        }
        std::optional<DirectoryIdentity> identity = DirectoryIdentity::Of(top.Get());
        if (!identity) {
            return false;
        }
        levels.push_back(
            Level{std::move(top), readable, std::move(*identity), {}, 0, path.size(), path.size()});
        if (!List(topStopEvent.get(), throwOnError, verbose)) {
            return false;
        }
        for (;;) {
            Level& level = levels.back();
            const bool atTop = levels.size() == topLevel + 1;
            const bool stopped = atTop && topStopEvent != nullptr && topStopEvent->IsRaised();
            if (!stopped && level.next < level.entries.size()) {
                Entry& entry = level.entries[level.next++];
                if (!entry.isDirectory) {
                    // Whatever has the name now goes, but a directory (unlinkat refuses
                    // one without AT_REMOVEDIR): a file listed is taken for one by the
                    // type its record gave, and nothing else is decided on that.
                    unlinkat(level.fd.Get(), entry.name.c_str(), 0);
                } else if (entry.identity && !Enter(entry)) {
                    return false;
                }
            } else if (atTop) {
                return !level.keep;
            } else if (Leave() == Left::Ended) {
                return false;
            }
        }
    }

    // The directory the top lies in, by its path, every link in it followed (a final one
    // too: only the top's own name is never followed).
    int OpenTopParent() const { return open(topParentPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

    // Opens what `open` opens (a descriptor, or -1 with errno set). When the process is
    // out of descriptors, the uppermost open levels are given up one at a time (they are
    // found again through ".." later) and the open is tried again, as long as more than
    // the `keep` deepest levels are open. Fails with errno set.
    template <typename OpenCall>
    FileDescriptor Open(const OpenCall& open, size_t keep) {
        for (;;) {
            FileDescriptor fd(open());
            if (fd || !OutOfDescriptors(errno) || levels.size() - firstOpen <= keep) {
                return fd;
            }
            levels[firstOpen++].fd.Reset();
        }
    }

    // Lists the deepest level into its entries, then takes the identities of its
    // directories, as listed: each is entered only while its name leads to that one. A
    // level open for reading is read through its own descriptor; one that may only be
    // searched (O_PATH) is opened once more for the listing, which fails without read
    // permission and is reported as DirList reports a directory it cannot open. False
    // when not even a descriptor for the listing, or for looking at a directory after
    // it, can be had.
    bool List(const Event* stopEvent, bool throwOnRead, bool logging) {
        Level& level = levels.back();
        FileDescriptor reopened;
        if (!level.readable) {
            reopened = Open(
                [&level] { return openat(level.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }, 1);
            if (!reopened && OutOfDescriptors(errno)) {
                return EndOutOfDescriptors(level.pathSize, errno);
            }
        }
        // A directory whose path is too long for any path call is listed without one: a
        // log line could not name it.
        const bool named = level.pathBytes < PATH_MAX;
        Listing listing(iface, named ? std::string_view(path).substr(0, level.pathSize) : std::string_view(),
                        stopEvent, throwOnRead, logging && named, listingBuffer);
        listing.Run(level.readable ? level.fd.Get() : reopened.Get(),
                    [&level](const char* entryName, bool isDirectory) {
                        level.entries.push_back(Entry{entryName, isDirectory, std::nullopt});
                    });
        reopened.Reset();
        // With the listing closed, so that two descriptors still do.
        for (Entry& entry : level.entries) {
            if (!entry.isDirectory) {
                continue;
            }
            const FileDescriptor directory =
                Open([&] { return OpenDirectory(level.fd.Get(), entry.name.c_str()); }, 1);
            if (!directory && OutOfDescriptors(errno)) {
                const int error = errno;
                PathToEntry(level, entry.name);
                return EndOutOfDescriptors(path.size(), error);
            }
            entry.identity = DirectoryIdentity::Of(directory.Get());
        }
        return true;
    }

    // Makes `path` that of the entry `name` of `parent`, as far as a path can name it: it
    // grows only while it can name the entry. Returns the whole path's size in bytes.
    size_t PathToEntry(const Level& parent, const std::string& name) {
        const bool separated = parent.pathSize > 0 && path[parent.pathSize - 1] != '/';
        const size_t bytes = parent.pathBytes + (separated ? 1 : 0) + name.size();
        path.resize(parent.pathSize);
        if (bytes < PATH_MAX) {
            if (separated) {
                path += '/';
            }
            path += name;
        }
        return bytes;
    }

    // Goes down into the directory `entry` of the deepest level and lists it, unless its
    // name no longer leads to the directory that was listed: that one is left alone.
    // False when not even the descriptors for that can be had.
    bool Enter(const Entry& entry) {
        const Level& parent = levels.back();
        const size_t bytes = PathToEntry(parent, entry.name);
        bool readable = false;
        FileDescriptor fd =
            Open([&] { return OpenDirectoryToList(parent.fd.Get(), entry.name.c_str(), readable); }, 1);
        if (!fd) {
            return OutOfDescriptors(errno) ? EndOutOfDescriptors(path.size(), errno) : true;
        }
        // Its own identity, not the one listed: the same directory, but with the inode
        // number it has while held, which its rmdir compares (RemoveEmptied); an overlay
        // may have renumbered it since it was listed.
        std::optional<DirectoryIdentity> opened = DirectoryIdentity::Of(fd.Get());
        if (opened != *entry.identity) {
            LeftInPlace(bytes < PATH_MAX, "listed");
            return true;
        }
        // `entry` lives in `levels`, which grows now.
        levels.push_back(Level{std::move(fd), readable, std::move(*opened), {}, 0, path.size(), bytes});
        if (levels.size() - firstOpen > OpenLevels) {
            levels[firstOpen++].fd.Reset();
        }
        return List(nullptr, true, true);
    }

    // Leaves the deepest level, emptied as far as it goes, and removes its directory from
    // the level above (RemoveEmptied). That level's descriptor, if it was given up, is
    // found again first.
    Left Leave() {
        Level& parent = levels[levels.size() - 2];
        if (!parent.fd && !FindAgain(parent)) {
            return Left::Ended;
        }
        return RemoveEmptied(parent.fd.Get(), parent.entries[parent.next - 1].name);
    }

    // Opens again the level `parent` just above the deepest, whose descriptor was given
    // up: as ".." of the deepest, or, for the directory the top of a path lies in, by that
    // path again where ".." cannot be opened (a top that cannot be searched). It must be
    // the very directory recorded on the way down; false (the removal ends) when it is
    // not, or cannot be opened for want of descriptors.
    bool FindAgain(Level& parent) {
        FileDescriptor up = Open([this] { return OpenDirectory(levels.back().fd.Get(), ".."); }, 1);
        if (!up && !OutOfDescriptors(errno) && levels.size() == 2 && !topParentPath.empty()) {
            up = Open([this] { return OpenTopParent(); }, 1);
        }
        if (!up && OutOfDescriptors(errno)) {
            return EndOutOfDescriptors(parent.pathSize, errno);
        }
        if (DirectoryIdentity::Of(up.Get()) != parent.identity) {
            return EndMovedAway();
        }
        parent.fd = std::move(up);
        parent.readable = false;
        firstOpen = levels.size() - 2;
        return true;
    }

    // Removes the deepest level's directory, emptied, as `name` in the open directory
    // `parentFd` (the level above's, or the caller's above the top), only while that name
    // leads to it; the level goes either way, its descriptor closed. Whatever is there
    // else stays, and so do the directories above (a Warning when verbose).
    // The name is looked at once (lstat) while the directory is still held open, and its
    // device and inode number compared with those the directory's own descriptor gave
    // when it was entered. Held, the directory can be neither freed (no other can be made
    // on its inode number) nor evicted (an overlay that renumbers what the kernel evicts
    // keeps its number), so no other directory has that device and inode number
    // meanwhile: the file handle, which tells a directory apart once it was let go, adds
    // nothing here. It has been held since it was entered: by its own descriptor, or,
    // while that was given up, by the directories below it, each of which holds the one
    // it lies in. No call removes a directory by its descriptor, so one that takes the
    // name between the look and the rmdir is removed in its place, if it is empty: rmdir
    // takes nothing else.
    Left RemoveEmptied(int parentFd, const std::string& name) {
        const Level& emptied = levels.back();
        const bool keep = emptied.keep;
        struct stat named {};
        const bool leadsToIt =
            !keep && fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0 &&
            S_ISDIR(named.st_mode) && named.st_dev == emptied.identity.device &&
            named.st_ino == emptied.identity.inode;
        const size_t pathSize = emptied.pathSize;
        const bool pathNamed = emptied.pathBytes < PATH_MAX;
        levels.pop_back();
        if (keep) {
            KeepDeepest();
            return Left::InPlace;
        }
        if (!leadsToIt) {
            path.resize(pathSize);
            LeftInPlace(pathNamed, "emptied");
            return Left::InPlace;
        }
        return unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0 ? Left::Removed : Left::InPlace;
    }

    // The deepest level must stay: something in it does.
    void KeepDeepest() {
        if (!levels.empty()) {
            levels.back().keep = true;
        }
    }

    // Leaves in place a directory whose name no longer leads to the one that was `was`
    // ("listed" when it is entered, "emptied" when it is removed): whoever put it there
    // keeps it, the directory above stays, and the removal fails, with a Warning. `path`
    // names it when `named`, else the deepest directory above it that a path can.
    void LeftInPlace(bool named, const char* was) {
        KeepDeepest();
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning,
                      "Deletion of {} left {}{} in place: it is no longer the directory that was {}",
                      std::string_view(path).substr(0, topPathSize), named ? "" : "a directory below ", path,
                      was);
        }
    }

    // End the removal early, as a failure that a Warning explains: part of the tree was
    // moved away meanwhile, or the directory whose path is so many first characters of
    // `path` (none: the working directory, where a relative top lies) could not be opened
    // for want of descriptors.
    bool EndMovedAway() {
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning, "Deletion of {} ended: part of it was moved away meanwhile",
                      std::string_view(path).substr(0, topPathSize));
        }
        return false;
    }
    bool EndOutOfDescriptors(size_t directoryPathSize, int error) {
        if (verbose) {
            const std::string_view whole(path);
            QUORV_LOG(iface, Logger::Warning, "Deletion of {} ended: cannot open {}: {}",
                      whole.substr(0, topPathSize),
                      directoryPathSize == 0 ? std::string_view(".") : whole.substr(0, directoryPathSize),
                      Error::GetErrorMessage(error));
        }
        return false;
    }

    FrameworkInterface* iface;
    std::shared_ptr<Event> topStopEvent;
    bool throwOnError;
    bool verbose;
    std::string path;  // of the deepest level (UTF-8), as far as a path can name it
    const size_t topPathSize = path.size();
    std::vector<char> listingBuffer;  // for every listing in turn
    std::vector<Level> levels;
    size_t firstOpen = 0;  // the uppermost level whose descriptor is open
    size_t topLevel = 0;   // the top's level: 1 where the directory it lies in is a level
    std::string topParentPath;  // of the directory the top lies in, for a path's removal
};

}  // namespace

bool Directory::Exists(FrameworkInterface*, const std::wstring& path) {
    const std::optional<std::string> path8 = Misc::Path::TrySystemPath(path);
    struct stat status {};
    return path8 && stat(path8->c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void Directory::CreateEx(FrameworkInterface* iface, const std::wstring& path, bool failIfExists,
                         bool recursive, unsigned int mode) {
    iface = HostOrDefault(iface);
    const std::string path8 = Misc::Path::SystemPath(path);
    if (mkdir(path8.c_str(), mode) == 0) {
        return;
    }
    const int error = errno;
    if (error == ENOENT && recursive) {
        // The climb ends at the first ancestor that exists ("." or "/" at the latest),
        // whose EEXIST the parent call accepts.
        Create(iface, Misc::Path::Dirname(path), false, true);
        CreateEx(iface, path, failIfExists, false, mode);
        return;
    }
    if (failIfExists || error != EEXIST) {
        QUORV_THROW(std::runtime_error, "mkdir failed, errno={}", error);
    }
}

void Directory::Create(FrameworkInterface* iface, const std::wstring& path, bool failIfExists,
                       bool recursive) {
    CreateEx(iface, path, failIfExists, recursive, DefaultMode);
}

bool Directory::TryDelete(FrameworkInterface* iface, const std::wstring& path,
                          const std::shared_ptr<Event>& stopEvent, bool throwOnError, bool verbose) {
    iface = HostOrDefault(iface);
    return NeverThrowing(iface, path, verbose, [&](const std::string& path8) {
        return TreeRemoval(iface, path8, stopEvent, throwOnError, verbose).Remove();
    });
}

bool Directory::NameLeadsTo(int parentFd, const std::string& name, int directoryFd) {
    // A name with a '/' is looked up through directories (a trailing one follows a final
    // link), and one with a NUL names less than it holds: neither is the entry itself.
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return false;
    }
    const std::optional<DirectoryIdentity> named = DirectoryIdentity::Of(parentFd, name.c_str());
    return named && named == DirectoryIdentity::Of(directoryFd);
}

bool Directory::TryDeleteOpened(FrameworkInterface* iface, int parentFd, const std::string& name,
                                int directoryFd, const std::wstring& path,
                                const std::shared_ptr<Event>& stopEvent, bool verbose) {
    iface = HostOrDefault(iface);
    return NeverThrowing(iface, path, verbose, [&](const std::string& path8) {
        if (!NameLeadsTo(parentFd, name, directoryFd)) {
            return false;
        }
        // Emptied through its own descriptor: whatever happens to its name meanwhile,
        // nothing but its own tree is touched. Only the final rmdir goes by name, and only
        // while the name still leads to it.
        return TreeRemoval(iface, path8, stopEvent, false, verbose).Remove(parentFd, name, directoryFd);
    });
}

void Directory::Delete(FrameworkInterface* iface, const std::wstring& path) {
    if (!TryDelete(iface, path, std::make_shared<Event>(false), true, true)) {
        QUORV_THROW(std::runtime_error, "Failed to delete directory!");
    }
}

void Directory::Chmod(FrameworkInterface* iface, const std::wstring& path, bool executable) {
    File::Chmod(HostOrDefault(iface), path, executable);
}
