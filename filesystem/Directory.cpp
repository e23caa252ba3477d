#include "filesystem/Directory.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "filesystem/DirList.h"
#include "filesystem/DirectoryIdentity.h"
#include "filesystem/File.h"
#include "filesystem/FileInfo.h"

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
// up, so a tree of any depth costs at most this many descriptors, one more for a listing
// and one more for a step up; fewer stay open when the process runs short of them.
constexpr size_t OpenLevels = 64;

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The directory `name` in the open directory `parentFd`, never through a symbolic link,
// opened only to reach what is in it (O_PATH: no read permission needed for that).
int OpenDirectory(int parentFd, const char* name) {
    return openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The same, opened for reading where it can be (`readable` tells), so that its listing
// can share the open file instead of opening the directory once more.
int OpenDirectoryToList(int parentFd, const char* name, bool& readable) {
    const int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    readable = fd >= 0;
    return fd >= 0 || OutOfDescriptors(errno) ? fd : OpenDirectory(parentFd, name);
}

// Empties one directory tree depth first, without recursion: the way down is kept as a
// stack of levels, each with its directory's listing and identity. Every level is listed
// whole (through DirList, which logs and yields) before its entries are dealt with in
// the listed order: files unlinked, directories entered, and once emptied removed from
// the level above. Everything goes through descriptors of the tree's own directories, so
// no symbolic link is followed, and a directory is entered only while its name still
// leads to the directory that was listed.
class TreeRemoval {
  public:
    // `path` names the top for the log lines and the FileInfo paths; `stopEvent` (none:
    // never raised), `throwOnError` and `verbose` apply to the top's listing. Below it
    // every listing logs, takes a failed read for the end (DirList's throwOnError) and
    // runs to its end.
    TreeRemoval(FrameworkInterface* iface, const std::wstring& path, const std::shared_ptr<Event>& stopEvent,
                bool throwOnError, bool verbose)
        : iface(iface),
          topStopEvent(stopEvent),
          throwOnError(throwOnError),
          verbose(verbose),
          path(path),
          topPathBytes(Misc::StringUtils::Utf16ToUtf8(path).size()) {}

    // Removes what can be removed in the directory `name` in the open directory
    // `parentFd` (never through a symbolic link), not the directory itself. False when
    // it is not a directory, or when the removal had to end early: a directory on the way
    // back up was no longer the one left on the way down (part of the tree was moved
    // away meanwhile), or not even the two descriptors it needs at a time could be had.
    // Entries left in place (links, entries that cannot be unlinked, those a raised stop
    // event spared) do not make it fail; the rmdir of the top will.
    bool Empty(int parentFd, const std::string& name) {
        bool readable = false;
        FileDescriptor top = Open([&] { return OpenDirectoryToList(parentFd, name.c_str(), readable); }, 0);
        if (!top) {
            return OutOfDescriptors(errno) ? EndOutOfDescriptors(path.size(), errno) : false;
        }
        std::optional<DirectoryIdentity> identity = DirectoryIdentity::Of(top.Get());
        if (!identity) {
            return false;
        }
        levels.push_back(Level{std::move(top), readable, std::move(*identity), {}, 0, path.size(), topPathBytes});
        if (!List(topStopEvent, throwOnError, verbose)) {
            return false;
        }
        for (;;) {
            Level& level = levels.back();
            const bool stopped = levels.size() == 1 && topStopEvent != nullptr && topStopEvent->IsRaised();
            if (!stopped && level.next < level.entries.size()) {
                Entry& entry = level.entries[level.next++];
                if (!entry.isDirectory) {
                    unlinkat(level.fd.Get(), entry.name.c_str(), 0);
                } else if (entry.identity && !Enter(entry)) {
                    return false;
                }
            } else if (levels.size() == 1) {
                return true;
            } else if (!Leave()) {
                return false;
            }
        }
    }

  private:
    // An entry of a listing, dealt with after the listing.
    struct Entry {
        std::string name;  // bytes as stored
        bool isDirectory;
        // Of a directory, as listed; none for a file, and for a directory that could not
        // be examined (gone meanwhile), which is not entered.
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
        size_t pathSize = 0;   // its path is so many first characters of `path`...
        size_t pathBytes = 0;  // ...which make so many UTF-8 bytes
    };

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

    // Lists the deepest level into its entries, through its own descriptor, then takes
    // the identities of its directories, as listed: each is entered only while its name
    // leads to that one. False when not even a descriptor for the listing, or for
    // looking at a directory after it, can be had.
    bool List(const std::shared_ptr<Event>& stopEvent, bool throwOnRead, bool logging) {
        Level& level = levels.back();
        FileDescriptor listing = Open(
            [&level] {
                return level.readable ? fcntl(level.fd.Get(), F_DUPFD_CLOEXEC, 0)
                                      : openat(level.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            },
            1);
        if (!listing && OutOfDescriptors(errno)) {
            return EndOutOfDescriptors(level.pathSize, errno);
        }
        // A directory whose path is too long for any path call is listed without one: a
        // log line could not name it. A listing that cannot be opened otherwise (no read
        // permission) is reported as DirList reports one.
        const bool named = level.pathBytes < PATH_MAX;
        DirList list(iface, named ? path.substr(0, level.pathSize) : std::wstring(), stopEvent, throwOnRead,
                     logging && named);
        list.Run(std::move(listing),
                 [&level](const QuorvFramework::FileInfo& info, int, const char* entryName) {
                     if (info.IsFile() || info.IsDir()) {
                         level.entries.push_back(Entry{entryName, info.IsDir(), std::nullopt});
                     }
                     return true;
                 });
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
    // grows only while it can name the entry. Returns the whole path's size in UTF-8 bytes.
    size_t PathToEntry(const Level& parent, const std::string& name) {
        const bool separated = parent.pathSize > 0 && path[parent.pathSize - 1] != L'/';
        const size_t bytes = parent.pathBytes + (separated ? 1 : 0) + name.size();
        path.resize(parent.pathSize);
        if (bytes < PATH_MAX) {
            if (separated) {
                path += L'/';
            }
            path += Misc::StringUtils::Utf8ToUtf16(name);
        }
        return bytes;
    }

    // Goes down into the directory `entry` of the deepest level and lists it, unless its
    // name no longer leads to the directory that was listed: that one is left alone.
    // False when not even the descriptors for that can be had. Takes the entry's
    // identity, which is not needed after this.
    bool Enter(Entry& entry) {
        const Level& parent = levels.back();
        const size_t bytes = PathToEntry(parent, entry.name);
        bool readable = false;
        FileDescriptor fd =
            Open([&] { return OpenDirectoryToList(parent.fd.Get(), entry.name.c_str(), readable); }, 1);
        if (!fd) {
            return OutOfDescriptors(errno) ? EndOutOfDescriptors(path.size(), errno) : true;
        }
        // `entry` lives in `levels`, which grows now.
        DirectoryIdentity listed = std::move(*entry.identity);
        if (DirectoryIdentity::Of(fd.Get()) != listed) {
            LeftInPlace(bytes < PATH_MAX);
            return true;
        }
        levels.push_back(Level{std::move(fd), readable, std::move(listed), {}, 0, path.size(), bytes});
        if (levels.size() - firstOpen > OpenLevels) {
            levels[firstOpen++].fd.Reset();
        }
        return List(nestedStopEvent, true, true);
    }

    // Leaves the deepest level, emptied as far as it goes, and removes its directory from
    // the level above. That level's descriptor, if it was given up, is found again as ".."
    // of the one left, which must be the very directory recorded on the way down; false
    // when it is not, or cannot be opened for want of descriptors.
    bool Leave() {
        Level& parent = levels[levels.size() - 2];
        if (!parent.fd) {
            FileDescriptor up = Open([this] { return OpenDirectory(levels.back().fd.Get(), ".."); }, 1);
            if (!up && OutOfDescriptors(errno)) {
                return EndOutOfDescriptors(parent.pathSize, errno);
            }
            if (DirectoryIdentity::Of(up.Get()) != parent.identity) {
                return EndMovedAway();
            }
            parent.fd = std::move(up);
            parent.readable = false;
            firstOpen = levels.size() - 2;
        }
        levels.pop_back();
        unlinkat(parent.fd.Get(), parent.entries[parent.next - 1].name.c_str(), AT_REMOVEDIR);
        return true;
    }

    // A Warning for a directory that is not entered because its name no longer leads to
    // the one that was listed: whoever put it there keeps it, and the removal fails.
    // `path` names it when `named`, else the deepest directory above it that a path can.
    void LeftInPlace(bool named) {
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning,
                      "Deletion of {} left {}{} in place: it is no longer the directory that was listed",
                      Misc::StringUtils::Utf16ToUtf8(path.substr(0, topPathSize)),
                      named ? "" : "a directory below ", Misc::StringUtils::Utf16ToUtf8(path));
        }
    }

    // End the removal early, as a failure that a Warning explains: part of the tree was
    // moved away meanwhile, or the directory whose path is so many first characters of
    // `path` could not be opened for want of descriptors.
    bool EndMovedAway() {
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning, "Deletion of {} ended: part of it was moved away meanwhile",
                      Misc::StringUtils::Utf16ToUtf8(path.substr(0, topPathSize)));
        }
        return false;
    }
    bool EndOutOfDescriptors(size_t directoryPathSize, int error) {
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning, "Deletion of {} ended: cannot open {}: {}",
                      Misc::StringUtils::Utf16ToUtf8(path.substr(0, topPathSize)),
                      Misc::StringUtils::Utf16ToUtf8(path.substr(0, directoryPathSize)),
                      Error::GetErrorMessage(error));
        }
        return false;
    }

    FrameworkInterface* iface;
    std::shared_ptr<Event> topStopEvent;
    std::shared_ptr<Event> nestedStopEvent = std::make_shared<Event>(false);  // never raised
    bool throwOnError;
    bool verbose;
    std::wstring path;  // of the deepest level, as far as a path can name it
    const size_t topPathSize = path.size();
    const size_t topPathBytes;
    std::vector<Level> levels;
    size_t firstOpen = 0;  // the uppermost level whose descriptor is open
};

// Removes the tree below the directory `name` in the open directory `parentFd` (AT_FDCWD
// for a path) and the directory itself; `path` names it in the FileInfo paths and the log.
bool RemoveTree(FrameworkInterface* iface, int parentFd, const std::string& name, const std::wstring& path,
                const std::shared_ptr<Event>& stopEvent, bool throwOnError, bool verbose) {
    return TreeRemoval(iface, path, stopEvent, throwOnError, verbose).Empty(parentFd, name) &&
           unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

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
        return RemoveTree(iface, AT_FDCWD, WithoutTrailingSlashes(path8), path, stopEvent, throwOnError,
                          verbose);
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
    return NeverThrowing(iface, path, verbose, [&](const std::string&) {
        if (!NameLeadsTo(parentFd, name, directoryFd)) {
            return false;
        }
        // Emptied through its own descriptor: whatever happens to its name meanwhile,
        // nothing but its own tree is touched.
        if (!TreeRemoval(iface, path, stopEvent, false, verbose).Empty(directoryFd, ".")) {
            return false;
        }
        // Only the final rmdir goes by name, and only while the name still leads to it. A
        // directory swapped in between this test and the rmdir would have to be empty to
        // be removed: rmdir takes nothing else.
        return NameLeadsTo(parentFd, name, directoryFd) &&
               unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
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
