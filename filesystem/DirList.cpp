#include "filesystem/DirList.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/Exception.h"
#include "core/Logger.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/StreamIterator.h"

namespace {

bool IsDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

bool IsDirectoryOrRegular(mode_t mode) { return S_ISDIR(mode) || S_ISREG(mode); }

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

// The listing of one directory, shared by both walks: `open` opens the stream and
// `handleEntry` deals with one entry other than "." and "..", given the descriptor and
// the UTF-8 path of the open directory. A failure of one entry costs that entry; any
// other failure ends this directory's listing. Neither leaves.
template <typename Open, typename HandleEntry>
void DirList::IterateDirectory(const std::wstring& path, const Open& open, const HandleEntry& handleEntry) {
    try {
        const std::string directory = Misc::Path::SystemPath(path);
        int directoryFd = -1;
        const auto openStream = [&open, &directoryFd](const char* name) -> DIR* {
            DIR* const stream = open(name);
            if (stream != nullptr) {
                directoryFd = dirfd(stream);
            }
            return stream;
        };
        DirStreamIterator stream(iface, directory, openStream, &closedir, &readdir, throwOnError);
        dirent* record = nullptr;
        while ((stopEvent == nullptr || !stopEvent->IsRaised()) && stream.Next(&record)) {
            const char* const name = record->d_name;
            if (IsDotOrDotDot(name)) {
                continue;
            }
            try {
                handleEntry(directoryFd, directory, *record);
            } catch (const std::exception& error) {
                if (verbose) {
                    QUORV_LOG(iface, Logger::Warning,
                              "Failed iterating over entry {} in {}, skipping... (Error: {})", name,
                              directory, error.what());
                }
            }
        }
    } catch (...) {
        if (verbose) {
            QUORV_LOG(iface, Logger::Warning, "Exception caught in DirList::IterateDirectory()");
        }
    }
}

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
    IterateDirectory(std::move(directory), handler);
}

void DirList::IterateDirectory(const DirEntry& entry, Filter filter, unsigned int maxDepth) {
    const auto handleEntry = [&](int directoryFd, const std::string& directory, const dirent& record) {
        const char* const name = record.d_name;
        const std::wstring wideName = Misc::StringUtils::Utf8ToUtf16(name);
        const std::wstring widePath = Misc::Path::CombinePath(entry.path, wideName);
        const bool typed = record.d_type == DT_DIR || record.d_type == DT_REG;
        if (!typed && record.d_type != DT_UNKNOWN) {
            return;  // links, FIFOs, sockets and devices are neither handed over nor followed
        }
        // An entry that no path call can name (its lstat by full path fails with
        // ENAMETOOLONG) cannot be described: a FileInfo of it would fail every call made
        // on its path, and entering it would fail too. Skipped quietly, as an entry
        // whose lstat fails.
        if (Misc::Path::CombinePath(directory, std::string(name)).size() >= PATH_MAX) {
            return;
        }
        // The one lstat of the entry, made relative to the directory being listed: the
        // same entry as its full path names, without resolving that path once more.
        struct stat status {};
        if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return;  // vanished since it was listed, or unreadable: skipped quietly
        }
        if (!typed && !IsDirectoryOrRegular(status.st_mode)) {
            return;
        }
        std::optional<QuorvFramework::FileInfo> info;
        if (typed) {
            try {
                info.emplace(DescribeTyped(widePath, wideName, status));
            } catch (const std::runtime_error&) {
                return;  // as a path that cannot be described: skipped quietly
            }
        } else {
            info.emplace(DescribeFromValues(entry.path, wideName, status));
        }
        const bool accepted = !filter || filter(*info);
        if (accepted && info->IsDir() && maxDepth > entry.depth) {
            IterateDirectory(DirEntry{widePath, entry.depth + 1}, filter, maxDepth);
        }
    };
    IterateDirectory(entry.path, &opendir, handleEntry);
}

void DirList::IterateDirectory(FileDescriptor directory, const EntryHandler& handler) {
    const auto open = [&directory](const char*) -> DIR* {
        // A path-only descriptor (O_PATH) reads nothing, which would pass for an empty
        // directory: it fails as one that cannot be opened.
        if (!directory || (fcntl(directory.Get(), F_GETFL) & O_PATH) != 0) {
            errno = EBADF;
            return nullptr;
        }
        DIR* const stream = fdopendir(directory.Get());
        if (stream != nullptr) {
            directory.Release();
        }
        return stream;
    };
    const auto handleEntry = [&](int directoryFd, const std::string&, const dirent& record) {
        const char* const entryName = record.d_name;
        const std::wstring wideName = Misc::StringUtils::Utf8ToUtf16(entryName);
        if (record.d_type != DT_DIR && record.d_type != DT_REG && record.d_type != DT_UNKNOWN) {
            return;
        }
        struct stat status {};
        if (fstatat(directoryFd, entryName, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !IsDirectoryOrRegular(status.st_mode)) {
            return;
        }
        handler(DescribeFromValues(rootPath, wideName, status), directoryFd, entryName);
    };
    IterateDirectory(rootPath, open, handleEntry);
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
