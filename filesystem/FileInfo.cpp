/*
 * Builds FileInfo objects in three ways. From a path, the path is split into directory and name
 * and then lstat fills in the attributes. From a directory and a name, both are kept as given, the
 * path is combined from them and lstat follows. From known values, no system call is made and the
 * type flags come from the mode's type bits. The three time texts and the absolute path are made
 * on first request and kept in the object, so a later change to the numeric times or to the
 * working directory does not alter them.
 */
#include "filesystem/FileInfo.h"

#include "core/Path.h"
#include "core/StringUtils.h"
#include "core/TimeUtils.h"

namespace QuorvFramework {

namespace {

// File type bits of a mode, as the kernel and the directory walk report them.
constexpr uint32_t TypeMask = 0xF000;
// A FIFO, socket or device matches none of these three, so the value constructor leaves every type
// flag false for it.
constexpr uint32_t TypeDirectory = 0x4000;
constexpr uint32_t TypeRegular = 0x8000;
constexpr uint32_t TypeLink = 0xA000;

// Fills the cache only while it is empty, so the text reflects the time of the first call; a later
// InitializeAttributes that changes the time keeps the old text. The cache is a member, which is
// why the getters are not const.
const std::string& CachedUtcText(std::string& cache, time_t time) {
    if (cache.empty()) {
        cache = Misc::Time::GetUtcTimeString(time);
    }
    return cache;
}

}  // namespace

// filePath is set in the initializer list before either step runs, since InitializeAttributes
// queries filePath rather than the argument.
FileInfo::FileInfo(const std::wstring& path) : filePath(path) {
    InitializePathComponents(path);
    InitializeAttributes();
}

// Converts the UTF-8 text to wide form and delegates, so both path constructors split and query in
// the same way.
FileInfo::FileInfo(const std::string& path) : FileInfo(Misc::StringUtils::Utf8ToUtf16(path)) {}

FileInfo::FileInfo(const std::wstring& dir, const std::wstring& name)
    : dirName(dir), fileName(name), filePath(Misc::Path::CombinePath(dir, name)) {
    InitializeAttributes();
}

// Example: attributes 0xA1FF masked with 0xF000 gives 0xA000, so only isLink is set; the full
// value, permission bits included, is kept in attributes.
FileInfo::FileInfo(const std::wstring& dir, const std::wstring& name, unsigned int attributes,
                   unsigned long long size, long creationTime, long lastAccessTime, long lastWriteTime)
    : dirName(dir),
      fileName(name),
      filePath(Misc::Path::CombinePath(dir, name)),
      isDir((attributes & TypeMask) == TypeDirectory),
      isFile((attributes & TypeMask) == TypeRegular),
      isLink((attributes & TypeMask) == TypeLink),
      size(size),
      attributes(attributes),
      creationTime(creationTime),
      lastAccessTime(lastAccessTime),
      lastWriteTime(lastWriteTime) {}

// "/a/b" gives "/a" and "b". "/a" finds the slash at index 0, giving an empty dirName and "a".
// "a/" gives an empty fileName. "a//b" keeps "a/" as dirName.
void FileInfo::InitializePathComponents(const std::wstring& path) {
    const size_t slash = path.rfind(L'/');
    if (slash == std::wstring::npos) {
        fileName = path;
        return;
    }
    dirName = path.substr(0, slash);
    fileName = path.substr(slash + 1);
}

std::string FileInfo::GetCreationTime() { return CachedUtcText(creationTimeText, creationTime); }

std::string FileInfo::GetLastAccessTime() { return CachedUtcText(lastAccessTimeText, lastAccessTime); }

std::string FileInfo::GetLastWriteTime() { return CachedUtcText(lastWriteTimeText, lastWriteTime); }

// An empty absolutePath means "not yet resolved", so a failed InitFileAbsolutePath leaves it empty
// and the next call tries again.
std::wstring FileInfo::GetAbsolutePath() {
    if (absolutePath.empty()) {
        InitFileAbsolutePath();
    }
    return absolutePath;
}

// Only the name is tested, so a directory path such as "/core" with the name "x" does not count.
bool FileInfo::IsDumpFile(const FileInfo& info) {
    return Misc::StringUtils::StartsWith(info.fileName, std::wstring(L"core"));
}

}  // namespace QuorvFramework
