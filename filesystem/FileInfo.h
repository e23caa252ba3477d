#pragma once
// One file-system entry as lstat saw it when the object was made: path parts, type,
// size, mode and times, with the time texts and absolute path computed on demand.
// DirList hands one to its filter for every directory and regular file it meets.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Event.h"
#include "core/FrameworkInterface.h"

namespace QuorvFramework {

class FileInfo {
  public:
    // Available bytes (for unprivileged users) first, total bytes second.
    struct DiskSpace {
        uint64_t available = 0;
        uint64_t total = 0;
    };

    // From a path: lstat of it (a link is described itself). Throws std::runtime_error
    // "Failed querying file or directory ..." when lstat fails, and before it for a path
    // that names nothing: one that holds a NUL or has no UTF-8 form. The members that ask
    // the file system (GetAbsolutePath, getMountPointDiskSpace, the sizes) throw for such
    // a path too, as an object made from values may hold one.
    explicit FileInfo(const std::wstring& path);
    explicit FileInfo(const std::string& path);  // UTF-8
    // dirName and fileName as given; the path is CombinePath(dir, name).
    FileInfo(const std::wstring& dir, const std::wstring& name);
    // From values, without a system call; the type flags come from attributes.
    FileInfo(const std::wstring& dir, const std::wstring& name, unsigned int attributes,
             unsigned long long size, long creationTime, long lastAccessTime, long lastWriteTime);
    virtual ~FileInfo() = default;

    FileInfo(const FileInfo&) = default;
    FileInfo& operator=(const FileInfo&) = default;
    FileInfo(FileInfo&&) = default;
    FileInfo& operator=(FileInfo&&) = default;

    // Splits at the last '/'; without one the whole path is the name and dirName is left alone.
    void InitializePathComponents(const std::wstring& path);
    // lstat of filePath into type, size, mode and times.
    void InitializeAttributes();

    const std::wstring& FilePath() const { return filePath; }
    const std::wstring& FileName() const { return fileName; }
    const std::wstring& DirName() const { return dirName; }
    uint64_t GetSize() const { return size; }
    uint32_t GetAttributes() const { return attributes; }
    time_t GetCreationTimeT() const { return creationTime; }  // st_ctime: last status change on Linux
    time_t GetLastAccessTimeT() const { return lastAccessTime; }
    time_t GetLastWriteTimeT() const { return lastWriteTime; }
    bool IsDir() const { return isDir; }
    bool IsFile() const { return isFile; }
    bool IsLink() const { return isLink; }

    // UTC texts ("%Y-%m-%dT%H:%M:%SZ"), made at most once per object and kept. These
    // and GetAbsolutePath fill caches: no other call may run on the object meanwhile.
    std::string GetCreationTime();
    std::string GetLastAccessTime();
    std::string GetLastWriteTime();
    // An absolute filePath unchanged, else realpath of it against the current working
    // directory at the time of the call; throws when that fails (the next call tries again).
    std::wstring GetAbsolutePath();

    // Linux files carry no version resource: always 0.
    uint32_t GetFileVersion() const;
    // statvfs of the file system holding filePath; throws std::runtime_error on failure.
    DiskSpace getMountPointDiskSpace() const;

    // Whether the entry's name begins with "core" (case-sensitive); its type plays no part.
    static bool IsDumpFile(const FileInfo& info);

    // Directory sizes: sums of the apparent sizes (st_size) of the regular files that a
    // DirList walk finds below a directory. A symbolic link is never followed or counted,
    // not even one swapped in for a sub-directory while the walk runs (DirList::Run);
    // trees of any depth are summed in constant stack. A file reached by several paths
    // (hard links) counts once per path. A raised stop event ends the walk and the total
    // so far is returned. The walks set throwOnError: a root that is no longer a
    // directory throws "Root Directory doesn't exist for dirlist: ..."; trouble inside the
    // walk is logged and the entry left out. Every file that stays in place for the whole
    // walk is counted, on any file system. A walk deeper than 32 levels, or short of
    // descriptors, closes directories it will come back to and keeps in memory the names
    // and types still to come in each (a directory's worth at most; DirList::Run): a
    // file removed from one meanwhile is left out without a log line, and one added to
    // it meanwhile may be missed. A null host stands for FrameworkObject::default_iface.

    // An entry that is not a directory (a link to one included): its own size, nothing
    // walked. A directory: its regular files down to maxDepth levels, leaving out the
    // files `exclude` returns true for and the sub-directories whose full path matches a
    // blacklist pattern (DirList::IsPathMatch). The walk logs (verbose).
    uint64_t GetRecursiveSize(FrameworkInterface* const& iface, unsigned int maxDepth,
                              const std::shared_ptr<Event>& stopEvent,
                              const std::vector<std::wstring>& blacklist,
                              const std::function<bool(const QuorvFramework::FileInfo&)>& exclude) const;
    // The regular files, down to maxDepth levels, of the directory that holds the entry
    // (the entry itself among them): dirName followed by '/'; "/" for an entry directly
    // under the root, "./" for a bare relative name.
    uint64_t GetContainingDirSize(FrameworkInterface* const& iface, unsigned int maxDepth,
                                  const std::shared_ptr<Event>& stopEvent, bool verbose) const;
    // Whether some pattern matches the whole path; the host yields before each pattern
    // is tried, and the first match ends the search.
    static bool IsBlacklisted(FrameworkInterface* iface, const std::vector<std::wstring>& blacklist,
                              const std::wstring& path);

  private:
    void InitFileAbsolutePath();

    std::wstring dirName;
    std::wstring fileName;
    std::wstring filePath;
    std::wstring absolutePath;  // empty until GetAbsolutePath succeeds
    bool isDir = false;
    bool isFile = false;
    bool isLink = false;
    uint64_t size = 0;        // st_size; for a link, the length of its target text
    uint32_t attributes = 0;  // st_mode
    std::string creationTimeText;
    time_t creationTime = 0;
    std::string lastAccessTimeText;
    time_t lastAccessTime = 0;
    std::string lastWriteTimeText;
    time_t lastWriteTime = 0;
};

}  // namespace QuorvFramework
