#include "filesystem/ReadLink.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/Path.h"
#include "core/StringUtils.h"

namespace {

// Room for any target Linux stores (PATH_MAX); the first read almost always suffices.
constexpr size_t kFirstCapacity = 4096;
// Far beyond any target a file system or the proc links give; only guards the growth.
constexpr size_t kMaxCapacity = size_t{1} << 20;

[[noreturn]] void ThrowReadLinkError(int error) {
    throw ReadLinkError(Misc::StringUtils::FormatString("errno - %d", error));
}

}  // namespace

ReadLinkError::ReadLinkError(const std::string& text) : std::runtime_error("ReadLink Failed! " + text) {}

namespace ReadLinkInternal {

std::string ReadLinkTarget(const std::string& path, size_t firstCapacity, size_t maxCapacity) {
    // A path that holds a NUL names nothing (readlink would read a shorter path).
    try {
        Misc::Path::SystemPath(path);
    } catch (const std::runtime_error&) {
        ThrowReadLinkError(ENOENT);
    }
    size_t capacity = std::max<size_t>(firstCapacity, 1);
    for (;;) {
        std::string target(capacity, '\0');
        const ssize_t length = readlink(path.c_str(), target.data(), target.size());
        if (length < 0) {
            ThrowReadLinkError(errno);
        }
        // readlink neither terminates the text nor says whether it was cut: only a
        // target shorter than the buffer is known to be whole.
        if (static_cast<size_t>(length) < capacity) {
            target.resize(static_cast<size_t>(length));
            return target;
        }
        if (capacity >= maxCapacity) {
            ThrowReadLinkError(ENAMETOOLONG);
        }
        capacity = std::min(capacity * 2, maxCapacity);
    }
}

}  // namespace ReadLinkInternal

std::string ReadLink(const std::string& path) {
    return ReadLinkInternal::ReadLinkTarget(path, kFirstCapacity, kMaxCapacity);
}

std::wstring ReadLink(const std::wstring& path) {
    return Misc::StringUtils::Utf8ToUtf16(ReadLink(Misc::Path::SystemPath(path)));
}
