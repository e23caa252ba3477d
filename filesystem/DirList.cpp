#include "filesystem/DirList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/Exception.h"
#include "core/Logger.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/DirectoryIdentity.h"
#include "filesystem/StreamIterator.h"

namespace {

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsDirectoryOrRegular(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode); }

// A walk keeps at most this many directories open: the first one and the deepest. A
// deeper walk gives up the others and opens them again on its way back up, so that its
// descriptors do not grow with the depth of the tree; fewer stay open when the process
// runs short of descriptors.
constexpr size_t OpenLevels = 32;

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

// The sub-directory `name` of the open directory `parentFd`, opened for listing and
// never through a symbolic link.
int OpenSubDirectory(int parentFd, const char* name) {
    return openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

QuorvFramework::FileInfo DescribeFromValues(const std::wstring& directory, const std::wstring& name,
                                            const struct stat& status) {
    return QuorvFramework::FileInfo(directory, name, status.st_mode, status.st_size, status.st_ctime,
                                    status.st_atime, status.st_mtime);
}

// What FileInfo(path) gives for an entry whose lstat is already at hand: the path split
// at its last '/', the values of that lstat. Where the split parts would not join back
// into the same path (an entry of "/", or "//" before the name) the path constructor
// is asked itself.
QuorvFramework::FileInfo DescribeTyped(const std::wstring& path, const std::wstring& name,
                                       const struct stat& status) {
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos) {
        return DescribeFromValues(std::wstring(), name, status);
    }
    if (slash == 0 || path[slash - 1] == L'/') {
        return QuorvFramework::FileInfo(path);
    }
    return DescribeFromValues(path.substr(0, slash), name, status);
}

}  // namespace

// A walk of a tree without recursion: the way down is kept as a stack of levels, each
// with the open listing of its directory, so that a tree of any depth costs constant
// stack. Every directory is opened relative to the open directory that listed it, never
// through a symbolic link, so the walk stays inside the tree whatever is swapped in
// meanwhile. At most OpenLevels directories stay open, the first and the deepest ones.
// The others are given up: each first reads what its listing has yet to hand over and
// keeps it, since a stream's position means nothing to another stream (on an overlay, a
// directory of the lower layer that is copied up meanwhile lists anew, merged, in
// another order). When the walk climbs back, it opens them again by name, from the first
// level down, only for their descriptors, and goes on through what they kept; only the
// very directory that was given up is taken again, not another that took its name.
class DirList::Walk {
  public:
    explicit Walk(DirList& list) : list(list) {}

    // Walks from the directory that `openFirst` opens (given the UTF-8 form of
    // `firstPath`; an invalid descriptor, errno set, when it cannot), which has the depth
    // `depth`. `handleEntry(directoryFd, name, type)` deals with each entry of the
    // deepest level but "." and ".." (its name, bytes as stored, and its d_type) and
    // returns the path of a sub-directory to enter, or none. Never throws. A failure of
    // one entry costs that entry; any other failure (a failed read, a failure that is no
    // std::exception, a directory that cannot be opened) ends the listing of its
    // directory. Each has its Warning when the list is verbose.
    template <typename OpenFirst, typename HandleEntry>
    void IterateDirectory(const OpenFirst& openFirst, const std::wstring& firstPath, uint32_t depth,
                          const HandleEntry& handleEntry) {
        bool ended = false;
        try {
            path = firstPath;
            path8 = Misc::Path::SystemPath(firstPath);
            levels.emplace_back(std::string(), depth, path.size(), path8.size());
            if (!Open(levels.back(), openFirst(path8))) {
                levels.clear();
                ended = true;
            }
            while (!levels.empty() && !StopRaised()) {
                if (ended && list.verbose) {
                    QUORV_LOG(list.iface, Logger::Warning, "Exception caught in DirList::IterateDirectory()");
                }
                ended = false;
                Level& level = levels.back();
                if (!level.IsOpen()) {
                    ended = !Reopen();
                    continue;
                }
                const char* name = nullptr;
                unsigned char type = DT_UNKNOWN;
                if (level.kept) {
                    if (!level.kept->Next(&name, &type)) {
                        ended = level.kept->failed;
                        Leave();
                        continue;
                    }
                } else {
                    dirent* record = nullptr;
                    try {
                        if (!level.stream->Next(&record)) {
                            Leave();
                            continue;
                        }
                    } catch (...) {
                        Leave();
                        ended = true;
                        continue;
                    }
                    name = record->d_name;
                    type = record->d_type;
                }
                if (IsDotOrDotDot(name)) {
                    continue;
                }
                std::optional<std::wstring> subDirectory;
                try {
                    subDirectory = handleEntry(level.Fd(), name, type);
                } catch (const std::exception& error) {
                    if (list.verbose) {
                        QUORV_LOG(list.iface, Logger::Warning,
                                  "Failed iterating over entry {} in {}, skipping... (Error: {})", name,
                                  path8, error.what());
                    }
                } catch (...) {
                    Leave();
                    ended = true;
                    continue;
                }
                ended = subDirectory && !Enter(name, std::move(*subDirectory));
            }
        } catch (...) {
            // Out of memory while a level was entered or left: the walk cannot go on.
            ended = true;
        }
        if (ended && list.verbose) {
            QUORV_LOG(list.iface, Logger::Warning, "Exception caught in DirList::IterateDirectory()");
        }
    }

    // The deepest level's path (as given, and its UTF-8 form) and depth.
    const std::wstring& Path() const { return path; }
    const std::string& Path8() const { return path8; }
    uint32_t Depth() const { return levels.back().depth; }

  private:
    // What the listing of a given-up directory had yet to hand over when it was closed,
    // in its order: each entry's d_type, then its name (bytes as stored) and a NUL.
    struct Kept {
        // The next entry, false at the end.
        bool Next(const char** name, unsigned char* type) {
            if (next >= entries.size()) {
                return false;
            }
            *type = static_cast<unsigned char>(entries[next]);
            *name = entries.data() + next + 1;
            next += 2 + std::strlen(*name);
            return true;
        }

        std::string entries;
        size_t next = 0;
        bool failed = false;  // a read failed there: the listing ends with a Warning
    };

    // A directory on the way down from the first one to the one being listed.
    struct Level {
        Level(std::string name, uint32_t depth, size_t pathSize, size_t pathBytes)
            : name(std::move(name)), depth(depth), pathSize(pathSize), pathBytes(pathBytes) {}

        bool IsOpen() const { return stream != nullptr || static_cast<bool>(directory); }
        int Fd() const { return stream ? dirfd(handle) : directory.Get(); }

        std::unique_ptr<DirStreamIterator> stream;  // until it is given up
        DIR* handle = nullptr;                      // the stream's, for its descriptor
        std::optional<Kept> kept;                   // once it was given up
        FileDescriptor directory;  // once it was given up, while open again for its descriptor
        std::string name;          // in the level above, bytes as stored
        std::optional<DirectoryIdentity> identity;  // which directory it is, once given up
        uint32_t depth;
        size_t pathSize;   // its path is so many first characters of `path`...
        size_t pathBytes;  // ...and bytes of `path8`
    };

    bool StopRaised() const { return list.stopEvent != nullptr && list.stopEvent->IsRaised(); }

    // Goes down into the sub-directory `name` of the deepest level, whose path is
    // `subPath`. False when it cannot be opened (gone, unreadable, swapped for a link
    // since it was examined): its listing ends before it began.
    bool Enter(const char* entryName, std::wstring subPath) {
        // The name may lie in what the parent kept, which moves when `levels` grows.
        std::string name(entryName);
        const size_t parent = levels.size() - 1;
        const int parentFd = levels[parent].Fd();
        FileDescriptor directory =
            OpenGivingUp([&] { return OpenSubDirectory(parentFd, name.c_str()); }, parent);
        const uint32_t depth = levels[parent].depth + 1;
        path8 = Misc::Path::CombinePath(path8, name);
        path = std::move(subPath);
        levels.emplace_back(std::move(name), depth, path.size(), path8.size());
        if (!Open(levels.back(), std::move(directory))) {
            Leave();
            return false;
        }
        // The levels between the first one and the parent give way to the new one.
        while (1 + levels.size() - firstOpen > OpenLevels && firstOpen + 2 < levels.size()) {
            GiveUp(levels[firstOpen++]);
        }
        return true;
    }

    // Ends the deepest level and goes back to the one above it.
    void Leave() {
        levels.pop_back();
        firstOpen = std::min(firstOpen, std::max<size_t>(levels.size(), 1));
        if (!levels.empty()) {
            path.resize(levels.back().pathSize);
            path8.resize(levels.back().pathBytes);
        }
    }

    // Opens the deepest level again, and the levels above it that may stay open, by
    // their names from the first level down, each for its descriptor, beside what it
    // kept. A level that cannot be opened again (moved away, removed, swapped for a
    // link, another directory in its place) ends, with every level below it: false then.
    bool Reopen() {
        const size_t deepest = levels.size() - 1;
        size_t band =
            deepest + 2 > OpenLevels ? deepest + 2 - OpenLevels : 1;  // the first level to keep open
        FileDescriptor passing;  // a level above the band, on the way down to it
        int at = levels[0].Fd();
        for (size_t index = 1; index <= deepest; ++index) {
            Level& level = levels[index];
            FileDescriptor directory(OpenSubDirectory(at, level.name.c_str()));
            // Short of descriptors, the uppermost levels reopened give way again.
            while (!directory && OutOfDescriptors(errno) && index >= band + 2) {
                GiveUp(levels[band++]);
                directory = FileDescriptor(OpenSubDirectory(at, level.name.c_str()));
            }
            if (directory && (!level.identity || DirectoryIdentity::Of(directory.Get()) != level.identity)) {
                directory = FileDescriptor();
            }
            if (directory && index < band) {
                passing = std::move(directory);
                at = passing.Get();
                continue;
            }
            if (!directory) {
                while (levels.size() > index) {
                    Leave();
                }
                firstOpen = std::min(band, index);
                return false;
            }
            level.directory = std::move(directory);
            at = level.directory.Get();
            passing = FileDescriptor();
        }
        firstOpen = band;
        return true;
    }

    // The listing of `level` from the open directory `directory`, which it takes over.
    // False where it holds none or the listing cannot be made.
    bool Open(Level& level, FileDescriptor directory) {
        DIR* handle = nullptr;
        const auto open = [&directory, &handle](const char*) -> DIR* {
            if (!directory) {
                return nullptr;
            }
            handle = fdopendir(directory.Get());
            if (handle != nullptr) {
                directory.Release();
            }
            return handle;
        };
        try {
            level.stream = std::make_unique<DirStreamIterator>(list.iface, path8.substr(0, level.pathBytes),
                                                               open, &closedir, &readdir, list.throwOnError);
        } catch (const std::exception&) {
            return false;
        }
        level.handle = handle;
        return true;
    }

    // Closes `level`. The first time, it notes which directory it is and reads what its
    // listing has yet to hand over (the host yields before each read, as in the walk);
    // a failed read ends what is kept there, and the walk will end the level with its
    // Warning where the listing would have ended. Once the stop event is raised nothing
    // more is read: the walk ends before its next entry anyway.
    void GiveUp(Level& level) {
        if (level.stream) {
            level.identity = DirectoryIdentity::Of(level.Fd());
            Kept& kept = level.kept.emplace();
            try {
                dirent* record = nullptr;
                while (!StopRaised() && level.stream->Next(&record)) {
                    if (!IsDotOrDotDot(record->d_name)) {
                        kept.entries.push_back(static_cast<char>(record->d_type));
                        kept.entries.append(record->d_name);
                        kept.entries.push_back('\0');
                    }
                }
            } catch (...) {
                kept.failed = true;
            }
            level.stream.reset();
            level.handle = nullptr;
        }
        level.directory = FileDescriptor();
    }

    // Opens what `open` opens (a descriptor, or -1 with errno set). Short of descriptors,
    // the uppermost open levels below the first and above `keep` give way, one at a time.
    template <typename OpenCall>
    FileDescriptor OpenGivingUp(const OpenCall& open, size_t keep) {
        for (;;) {
            FileDescriptor fd(open());
            if (fd || !OutOfDescriptors(errno) || firstOpen >= keep) {
                return fd;
            }
            GiveUp(levels[firstOpen++]);
        }
    }

    DirList& list;
    std::vector<Level> levels;
    size_t firstOpen = 1;  // the levels from 1 up to this one are given up
    std::wstring path;     // of the deepest level
    std::string path8;
};

DirList::DirList(FrameworkInterface* iface, const std::wstring& rootPath,
                 const std::shared_ptr<Event>& stopEvent, bool throwOnError, bool verbose)
    : FrameworkObject(iface),
      rootPath(rootPath),
      throwOnError(throwOnError),
      verbose(verbose),
      stopEvent(stopEvent) {}

void DirList::Run(unsigned int maxDepth, Filter filter) {
    const std::string root = Misc::Path::SystemPath(rootPath);
    // The test of Directory::Exists: links followed, so a link to a directory is walked.
    struct stat status {};
    if (stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        if (throwOnError) {
            QUORV_THROW(std::runtime_error, "Root Directory doesn't exist for dirlist: {}", root);
        }
        if (verbose) {
            QUORV_LOG(iface, Logger::Debug, "Root Directory doesn't exist for dirlist: {}", root);
        }
        return;
    }
    if (verbose) {
        QUORV_LOG(iface, Logger::Debug, "Starting dirlist on path {}", root);
    }
    IterateDirectory(DirEntry{rootPath, 1}, std::move(filter), maxDepth);
}

void DirList::Run(int parentFd, const std::string& name, const EntryHandler& handler) {
    const std::string root = Misc::StringUtils::Utf16ToUtf8(rootPath);
    struct stat status {};
    if (fstatat(parentFd, Misc::Path::SystemPath(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(status.st_mode)) {
        if (throwOnError) {
            QUORV_THROW(std::runtime_error, "Root Directory doesn't exist for dirlist: {}", root);
        }
        if (verbose) {
            QUORV_LOG(iface, Logger::Debug, "Root Directory doesn't exist for dirlist: {}", root);
        }
        return;
    }
    // Opened relative to the parent and never through a link: a directory swapped for a
    // link after it was tested fails to open instead of leading the walk elsewhere.
    Run(FileDescriptor(openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
        handler);
}

void DirList::Run(FileDescriptor directory, const EntryHandler& handler) {
    if (verbose) {
        QUORV_LOG(iface, Logger::Debug, "Starting dirlist on path {}",
                  Misc::StringUtils::Utf16ToUtf8(rootPath));
    }
    const auto handleEntry = [&](int directoryFd, const char* name,
                                 unsigned char type) -> std::optional<std::wstring> {
        const std::wstring wideName = Misc::StringUtils::Utf8ToUtf16(name);
        struct stat status {};
        if ((type == DT_DIR || type == DT_REG || type == DT_UNKNOWN) &&
            fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
            IsDirectoryOrRegular(status.st_mode)) {
            handler(DescribeFromValues(rootPath, wideName, status), directoryFd, name);
        }
        return std::nullopt;
    };
    // A path-only descriptor (O_PATH) reads nothing, which would pass for an empty
    // directory: it fails as one that cannot be opened.
    const auto openFirst = [&directory](const std::string&) {
        return directory && (fcntl(directory.Get(), F_GETFL) & O_PATH) == 0 ? std::move(directory)
                                                                            : FileDescriptor();
    };
    Walk(*this).IterateDirectory(openFirst, rootPath, 1, handleEntry);
}

void DirList::IterateDirectory(const DirEntry& entry, Filter filter, unsigned int maxDepth) {
    Walk walk(*this);
    const auto handleEntry = [&](int directoryFd, const char* name,
                                 unsigned char type) -> std::optional<std::wstring> {
        const std::wstring wideName = Misc::StringUtils::Utf8ToUtf16(name);
        const bool typed = type == DT_DIR || type == DT_REG;
        if (!typed && type != DT_UNKNOWN) {
            return std::nullopt;  // links, FIFOs, sockets and devices are neither handed over nor followed
        }
        // An entry that no path call can name (its lstat by full path fails with
        // ENAMETOOLONG) cannot be described: a FileInfo of it would fail every call made
        // on its path. Skipped quietly, as an entry whose lstat fails.
        const std::string& directory = walk.Path8();
        const bool separated = !directory.empty() && directory.back() != '/' && name[0] != '/';
        if (directory.size() + (separated ? 1 : 0) + std::strlen(name) >= PATH_MAX) {
            return std::nullopt;
        }
        // The one lstat of the entry, made relative to the directory being listed: the
        // same entry as its full path names, without resolving that path once more. What
        // is no longer a directory or a regular file by now (swapped for a link since it
        // was listed) is skipped like one listed as such.
        struct stat status {};
        if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !IsDirectoryOrRegular(status.st_mode)) {
            return std::nullopt;
        }
        std::wstring widePath = Misc::Path::CombinePath(walk.Path(), wideName);
        std::optional<QuorvFramework::FileInfo> info;
        if (typed) {
            try {
                info.emplace(DescribeTyped(widePath, wideName, status));
            } catch (const std::runtime_error&) {
                return std::nullopt;  // as a path that cannot be described: skipped quietly
            }
        } else {
            info.emplace(DescribeFromValues(walk.Path(), wideName, status));
        }
        const bool accepted = !filter || filter(*info);
        if (accepted && info->IsDir() && maxDepth > walk.Depth()) {
            return widePath;
        }
        return std::nullopt;
    };
    // The first directory is opened by its path, links followed (as opendir does).
    const auto openFirst = [](const std::string& path8) {
        return FileDescriptor(open(path8.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    };
    walk.IterateDirectory(openFirst, entry.path, entry.depth, handleEntry);
}

template <typename C>
bool DirList::IsPathMatch(const C* pattern, const C* text) {
    if (*pattern == 0) {
        return *text == 0;
    }
    for (; *pattern != 0; ++pattern, ++text) {
        if (*pattern == '*') {
            if (*text == 0 || pattern[1] == 0) {
                return true;
            }
            // Every start of the rest of the text in turn; the empty tail is not tried.
            for (; *text != 0; ++text) {
                if (IsPathMatch(pattern + 1, text)) {
                    return true;
                }
            }
            return false;
        }
        if (*text == 0) {
            return false;
        }
        if (*pattern != '?' && (*pattern | 0x20) != (*text | 0x20)) {
            return false;
        }
    }
    return *text == 0;
}

template bool DirList::IsPathMatch<wchar_t>(const wchar_t* pattern, const wchar_t* text);

std::wstring SearchAllPostfix(const std::wstring& path) { return path + L"/*"; }
