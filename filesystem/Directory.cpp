#include "filesystem/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

#include "core/Exception.h"
#include "core/FrameworkObject.h"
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

// Removes everything below the directory `name` in the open directory `parentFd`
// (AT_FDCWD for a path), listing it through the directory it opens, and then, with
// `itself`, the directory too; `path` is its full path for the FileInfo paths and
// the log. A level of the tree costs one such frame (and the walk's), so deep trees
// are removed within the stack even in sanitizer builds.
bool RemoveTree(FrameworkInterface* iface, int parentFd, const std::string& name, const std::wstring& path,
                const std::shared_ptr<Event>& stopEvent, bool throwOnError, bool verbose, bool itself = true) {
    // No deeper than a path can name: a directory whose path is PATH_MAX bytes or longer
    // is left in place, as a removal by path leaves it, and the recursion stays bounded.
    if (Misc::StringUtils::Utf16ToUtf8(path).size() >= PATH_MAX) {
        return false;
    }
    struct stat status {};
    if (fstatat(parentFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode)) {
        return false;
    }
    DirList list(iface, path, stopEvent, throwOnError, verbose);
    list.Run(parentFd, name,
             [iface](const QuorvFramework::FileInfo& info, int directoryFd, const char* entryName) {
                 if (info.IsLink()) {
                     return false;
                 }
                 if (info.IsDir()) {
                     // Its result is ignored: what stays in it makes the rmdir below fail.
                     RemoveTree(iface, directoryFd, entryName, info.FilePath(),
                                std::make_shared<Event>(false), true, true);
                     return false;
                 }
                 if (info.IsFile()) {
                     unlinkat(directoryFd, entryName, 0);
                 }
                 return true;
             });
    return itself && unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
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
    struct stat held {};
    return fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(named.st_mode) &&
           fstat(directoryFd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool Directory::TryDeleteOpened(FrameworkInterface* iface, int parentFd, const std::string& name,
                                int directoryFd, const std::wstring& path,
                                const std::shared_ptr<Event>& stopEvent, bool verbose) {
    if (!NameLeadsTo(parentFd, name, directoryFd)) {
        return false;
    }
    // Emptied through its own descriptor ("." in it): whatever happens to its name
    // meanwhile, nothing but its own tree is touched.
    RemoveTree(HostOrDefault(iface), directoryFd, ".", path, stopEvent, false, verbose, false);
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
