#include "filesystem/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "core/FrameworkObject.h"
#include "core/Logger.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/DirList.h"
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

// A removal keeps the directories of this many levels open, the deepest ones. Above them
// the descriptors are given up and found again through ".." on the way back up, so a tree
// of any depth costs at most this many descriptors, one more for a listing and one more
// for a step up.
constexpr size_t OpenLevels = 64;

// A directory's identity: what must match when it is found again by name or through "..".
struct Identity {
    dev_t device;
    ino_t inode;

    explicit Identity(const struct stat& status) : device(status.st_dev), inode(status.st_ino) {}
    bool operator==(const Identity&) const = default;
};

// The identity of the directory open as `fd`, or none when `fd` is not one.
std::optional<Identity> IdentityOf(int fd) {
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::nullopt;
    }
    return Identity(status);
}

// The directory `name` in the open directory `parentFd`, never through a symbolic link,
// opened only to reach what is in it (O_PATH: no read permission needed for that).
FileDescriptor OpenDirectory(int parentFd, const char* name) {
    return FileDescriptor(openat(parentFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    // `path` names the top for the log lines and the FileInfo paths; `stopEvent`,
    // `throwOnError` and `verbose` apply to the top's listing. Below it every listing
    // logs, takes a failed read for the end (DirList's throwOnError) and runs to its end.
    TreeRemoval(FrameworkInterface* iface, const std::wstring& path, const std::shared_ptr<Event>& stopEvent,
                bool throwOnError, bool verbose)
        : iface(iface), topStopEvent(stopEvent), throwOnError(throwOnError), verbose(verbose), path(path) {}

    // Removes what can be removed in the directory `name` in the open directory
    // `parentFd` (never through a symbolic link), not the directory itself. False when
    // it is not a directory, or when the removal had to end early: a directory on the way
    // back up was no longer the one left on the way down (part of the tree was moved
    // away meanwhile). Entries left in place (links, entries that cannot be unlinked,
    // those a raised stop event spared) do not make it fail; the rmdir of the top will.
    bool Empty(int parentFd, const std::string& name) {
        FileDescriptor top = OpenDirectory(parentFd, name.c_str());
        const std::optional<Identity> identity = IdentityOf(top.Get());
        if (!identity) {
            return false;
        }
        const size_t bytes = Misc::StringUtils::Utf16ToUtf8(path).size();
        levels.push_back(Level{std::move(top), *identity, {}, 0, path.size(), bytes});
        List(parentFd, name.c_str(), topStopEvent, throwOnError, verbose);
        for (;;) {
            Level& level = levels.back();
            const bool stopped = levels.size() == 1 && topStopEvent->IsRaised();
            if (!stopped && level.next < level.entries.size()) {
                const Entry& entry = level.entries[level.next++];
                if (entry.directory) {
                    Enter(entry);
                } else {
                    unlinkat(level.fd.Get(), entry.name.c_str(), 0);
                }
            } else if (levels.size() == 1) {
                return true;
            } else if (!Leave()) {
                if (verbose) {
                    QUORV_LOG(iface, Logger::Warning,
                              "Deletion of {} ended: part of it was moved away meanwhile",
                              Misc::StringUtils::Utf16ToUtf8(path.substr(0, levels.front().pathSize)));
                }
                return false;
            }
        }
    }

  private:
    // An entry of a listing, dealt with after the listing.
    struct Entry {
        std::string name;  // bytes as stored
        bool directory = false;
        std::optional<Identity> identity;  // of a directory, as listed
    };

    // A directory on the way from the top down to the one being emptied.
    struct Level {
        FileDescriptor fd;  // O_PATH; closed unless among the OpenLevels deepest
        Identity identity;
        std::vector<Entry> entries;  // its listing
        size_t next = 0;             // the first entry not dealt with yet
        size_t pathSize = 0;         // its path is so many first characters of `path`...
        size_t pathBytes = 0;        // ...which make so many UTF-8 bytes
        bool logs = false;           // whether its listing writes log lines
    };

    // Lists the deepest level, which is `name` in the open directory `parentFd`, into its
    // entries. DirList opens it once more by that name: a directory that has taken the
    // name since the level was opened gives no entries.
    void List(int parentFd, const char* name, const std::shared_ptr<Event>& stopEvent, bool throwOnRead,
              bool logging) {
        Level& level = levels.back();
        // A directory whose path is too long for any path call is listed without one: a
        // log line could not name it.
        const bool named = level.pathBytes < PATH_MAX;
        level.logs = logging && named;
        DirList list(iface, named ? path.substr(0, level.pathSize) : std::wstring(), stopEvent, throwOnRead,
                     level.logs);
        std::optional<bool> listsLevel;
        list.Run(parentFd, name,
                 [&](const QuorvFramework::FileInfo& info, int directoryFd, const char* entryName) {
                     if (!listsLevel) {
                         listsLevel = IdentityOf(directoryFd) == level.identity;
                     }
                     struct stat status {};
                     if (!*listsLevel) {
                         // Another directory, which has taken the name: nothing of it is kept.
                     } else if (info.IsFile()) {
                         level.entries.push_back(Entry{entryName, false, std::nullopt});
                     } else if (info.IsDir() &&
                                fstatat(directoryFd, entryName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(status.st_mode)) {
                         level.entries.push_back(Entry{entryName, true, Identity(status)});
                     }
                     return true;
                 });
    }

    // Goes down into the directory `entry` of the deepest level and lists it, unless its
    // name no longer leads to the directory that was listed: that one is left alone.
    void Enter(const Entry& entry) {
        const Level& parent = levels.back();
        const int parentFd = parent.fd.Get();
        FileDescriptor fd = OpenDirectory(parentFd, entry.name.c_str());
        const std::optional<Identity> identity = IdentityOf(fd.Get());
        if (!identity || identity != entry.identity) {
            return;
        }
        // The path grows only while it can name the directory.
        const bool separated = parent.pathSize > 0 && path[parent.pathSize - 1] != L'/';
        const size_t bytes = parent.pathBytes + (separated ? 1 : 0) + entry.name.size();
        path.resize(parent.pathSize);
        if (bytes < PATH_MAX) {
            if (separated) {
                path += L'/';
            }
            path += Misc::StringUtils::Utf8ToUtf16(entry.name);
        }
        const std::string name = entry.name;  // `entry` lives in `levels`, which grows now
        const bool parentLogs = parent.logs;
        levels.push_back(Level{std::move(fd), *identity, {}, 0, path.size(), bytes});
        if (levels.size() - firstOpen > OpenLevels) {
            levels[firstOpen++].fd.Reset();
        }
        try {
            List(parentFd, name.c_str(), nestedStopEvent, true, true);
        } catch (const std::exception& error) {
            // A directory gone or replaced since it was opened: a failure of that entry
            // of the level above, reported as its listing reports one.
            if (parentLogs) {
                QUORV_LOG(iface, Logger::Warning,
                          "Failed iterating over entry {} in {}, skipping... (Error: {})", name,
                          Misc::StringUtils::Utf16ToUtf8(path.substr(0, levels[levels.size() - 2].pathSize)),
                          error.what());
            }
        }
    }

    // Leaves the deepest level, emptied as far as it goes, and removes its directory from
    // the level above. That level's descriptor, if it was given up, is found again as ".."
    // of the one left, which must be the very directory recorded on the way down; false
    // when it is not.
    bool Leave() {
        Level& parent = levels[levels.size() - 2];
        if (!parent.fd) {
            FileDescriptor up = OpenDirectory(levels.back().fd.Get(), "..");
            if (IdentityOf(up.Get()) != parent.identity) {
                return false;
            }
            parent.fd = std::move(up);
            firstOpen = levels.size() - 2;
        }
        levels.pop_back();
        unlinkat(parent.fd.Get(), parent.entries[parent.next - 1].name.c_str(), AT_REMOVEDIR);
        return true;
    }

    FrameworkInterface* iface;
    std::shared_ptr<Event> topStopEvent;
    std::shared_ptr<Event> nestedStopEvent = std::make_shared<Event>(false);  // never raised
    bool throwOnError;
    bool verbose;
    std::wstring path;  // of the deepest level, as far as a path can name it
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
    const std::string path8 = Misc::StringUtils::Utf16ToUtf8(path);
    struct stat status {};
    return stat(path8.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void Directory::CreateEx(FrameworkInterface* iface, const std::wstring& path, bool failIfExists,
                         bool recursive, unsigned int mode) {
    iface = HostOrDefault(iface);
    const std::string path8 = Misc::StringUtils::Utf16ToUtf8(path);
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
    const std::string path8 = WithoutTrailingSlashes(Misc::StringUtils::Utf16ToUtf8(path));
    return RemoveTree(HostOrDefault(iface), AT_FDCWD, path8, path, stopEvent, throwOnError, verbose);
}

bool Directory::NameLeadsTo(int parentFd, const std::string& name, int directoryFd) {
    struct stat named {};
    return fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
           IdentityOf(directoryFd) == Identity(named);
}

bool Directory::TryDeleteOpened(FrameworkInterface* iface, int parentFd, const std::string& name,
                                int directoryFd, const std::wstring& path,
                                const std::shared_ptr<Event>& stopEvent, bool verbose) {
    if (!NameLeadsTo(parentFd, name, directoryFd)) {
        return false;
    }
    // Emptied through its own descriptor: whatever happens to its name meanwhile,
    // nothing but its own tree is touched.
    if (!TreeRemoval(HostOrDefault(iface), path, stopEvent, false, verbose).Empty(directoryFd, ".")) {
        return false;
    }
    // Only the final rmdir goes by name, and only while the name still leads to it. A
    // directory swapped in between this test and the rmdir would have to be empty to
    // be removed: rmdir takes nothing else.
    return NameLeadsTo(parentFd, name, directoryFd) && unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

void Directory::Delete(FrameworkInterface* iface, const std::wstring& path) {
    if (!TryDelete(iface, path, std::make_shared<Event>(false), true, true)) {
        QUORV_THROW(std::runtime_error, "Failed to delete directory!");
    }
}

void Directory::Chmod(FrameworkInterface* iface, const std::wstring& path, bool executable) {
    File::Chmod(HostOrDefault(iface), path, executable);
}
