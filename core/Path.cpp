// Path text operations; GetAbsoluteRealPath alone reaches the file system.

#include "core/Path.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "core/Error.h"
#include "core/Exception.h"
#include "core/StringUtils.h"

namespace {

// Joins at one separator. An empty side returns the other, and a separator already at the seam on
// either side is kept as it stands, so ("x/", "/y") gives "x//y".
template <typename String, typename Char>
String CombinePathInternal(const String& first, const String& second, Char separator) {
    if (first.empty()) {
        return second;
    }
    if (second.empty()) {
        return first;
    }
    if (first.back() == separator || second.front() == separator) {
        return first + second;
    }
    // Only when neither side has one is it inserted; the reserve covers all three appends.
    String result;
    result.reserve(first.size() + 1 + second.size());
    result += first;
    result += separator;
    result += second;
    return result;
}

// Folds from an empty result, so empty parts change nothing: {"/", "a", "/b/", "c"} goes "/",
// "/a", "/a/b/", "/a/b/c".
template <typename String, typename Char>
String CombinePathList(std::initializer_list<String> parts, Char separator) {
    String result;
    for (const String& part : parts) {
        result = CombinePathInternal(result, part, separator);
    }
    return result;
}

template <typename String, typename Char>
String DirnameImpl(const String& path, Char separator) {
    const String dot(1, Char('.'));
    if (path.empty()) {
        return dot;
    }
    // Trailing separators are skipped first, so "a//" is read as "a".
    const size_t lastKept = path.find_last_not_of(separator);
    if (lastKept == String::npos) {
        // Separators alone, however many, name the root.
        return String(1, separator);
    }
    // This is the separator before the last name: for "a//b" lastKept is 3 and slash is 2, giving
    // "a/"; "///a" gives "//".
    const size_t slash = path.rfind(separator, lastKept);
    if (slash == String::npos) {
        return dot;
    }
    // For "/a", substr(0, 0) would be empty, so the root is returned.
    if (slash == 0) {
        return String(1, separator);
    }
    return path.substr(0, slash);
}

template <typename String, typename Char>
String BasenameImpl(const String& path, Char separator) {
    const size_t lastKept = path.find_last_not_of(separator);
    if (lastKept == String::npos) {
        return String();
    }
    // For "/a//", lastKept is 1 and slash is 0, so the one character from 1 gives "a".
    const size_t slash = path.rfind(separator, lastKept);
    const size_t start = slash == String::npos ? 0 : slash + 1;
    return path.substr(start, lastKept + 1 - start);
}

template <typename String, typename Char>
String GetExtensionImpl(const String& path, Char dot) {
    // The last '.' anywhere counts: "../a" gives "/a" and "f." gives "".
    const size_t position = path.rfind(dot);
    return position == String::npos ? String() : path.substr(position + 1);
}

template <typename String, typename Char>
String RemoveExtensionImpl(const String& path, Char dot) {
    // Cuts at the same dot, so RemoveExtension(p) + "." + GetExtension(p) rebuilds any p that
    // holds a dot.
    const size_t position = path.rfind(dot);
    return position == String::npos ? path : path.substr(0, position);
}

}  // namespace

namespace Misc::Path {

std::string CombinePath(const std::string& a, const std::string& b) { return CombinePathInternal(a, b, '/'); }

std::wstring CombinePath(const std::wstring& a, const std::wstring& b) {
    return CombinePathInternal(a, b, L'/');
}

std::string CombinePath(std::initializer_list<std::string> parts) { return CombinePathList(parts, '/'); }

std::wstring CombinePath(std::initializer_list<std::wstring> parts) { return CombinePathList(parts, L'/'); }

std::string Dirname(const std::string& path) { return DirnameImpl(path, '/'); }

std::wstring Dirname(const std::wstring& path) { return DirnameImpl(path, L'/'); }

std::string Basename(const std::string& path) { return BasenameImpl(path, '/'); }

std::wstring Basename(const std::wstring& path) { return BasenameImpl(path, L'/'); }

std::string GetExtension(const std::string& path) { return GetExtensionImpl(path, '.'); }

std::wstring GetExtension(const std::wstring& path) { return GetExtensionImpl(path, L'.'); }

std::string RemoveExtension(const std::string& path) { return RemoveExtensionImpl(path, '.'); }

std::wstring RemoveExtension(const std::wstring& path) { return RemoveExtensionImpl(path, L'.'); }

bool isRoot(const std::string& path) { return path == "/"; }

bool isRoot(const std::wstring& path) { return path == L"/"; }

bool IsAbsolutePath(const std::wstring& path) { return !path.empty() && path[0] == L'/'; }

// The string overload is called only for its NUL check; the reference it returns is ignored.
std::string SystemPath(const std::wstring& path) {
    std::string bytes = Misc::StringUtils::Utf16ToUtf8(path);
    SystemPath(bytes);
    return bytes;
}

const std::string& SystemPath(const std::string& path) {
    // The message shows the path up to the NUL: "dir\0/no/such" gives "The path dir holds a NUL at
    // byte 3".
    const size_t nul = path.find('\0');
    if (nul != std::string::npos) {
        QUORV_THROW(std::runtime_error, "The path {} holds a NUL at byte {}", path.substr(0, nul), nul);
    }
    return path;
}

std::optional<std::string> TrySystemPath(const std::wstring& path) {
    // Any std::runtime_error, whether from the conversion or from the NUL check, becomes an empty
    // optional.
    try {
        return SystemPath(path);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

std::string SystemArgument(const std::wstring& text) {
    std::string bytes = Misc::StringUtils::Utf16ToUtf8(text);
    const size_t nul = bytes.find('\0');
    if (nul != std::string::npos) {
        QUORV_THROW(std::runtime_error, "The argument text {} holds a NUL at byte {}", bytes.substr(0, nul),
                    nul);
    }
    return bytes;
}

}  // namespace Misc::Path

namespace Misc::StringUtils {

std::string CombinePath(const std::string& a, const std::string& b) { return Misc::Path::CombinePath(a, b); }

std::wstring CombinePath(const std::wstring& a, const std::wstring& b) {
    return Misc::Path::CombinePath(a, b);
}

std::wstring GetPathFirstParent(const std::wstring& path) {
    size_t start = 0;
    // start is the length of the matched prefix. The longer prefixes are tried first, since each
    // of them also begins with a double backslash.
    if (StartsWith(path, L"\\\\?\\UNC\\")) {
        start = 8;
    } else if (StartsWith(path, L"\\\\.\\")) {
        start = 4;
    } else if (StartsWith(path, L"\\\\")) {
        start = 2;
    }
    const size_t backslash = path.find(L'\\', start);
    // For "\\?\UNC\srv\share\f" the search starts at 8 and stops at 11, giving "srv"; with no
    // further backslash, the rest comes back whole.
    return backslash == std::wstring::npos ? path.substr(start) : path.substr(start, backslash - start);
}

std::string GetAbsoluteRealPath(const std::string& path) {
    // An empty path never reaches realpath.
    if (path.empty()) {
        return std::string();
    }
    // realpath with a null buffer returns malloc'd memory, which is freed here with std::free on
    // every exit. SystemPath throws on a NUL before realpath is ever called.
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        realpath(Misc::Path::SystemPath(path).c_str(), nullptr), &std::free);
    if (!resolved) {
        // errno is read at once, before other calls can change it.
        const std::string reason = Error::GetErrorMessage(errno);
        QUORV_THROW_PRINTF(std::runtime_error, "GetAbsoluteRealPath failed, got error %s", reason.c_str());
    }
    return std::string(resolved.get());
}

}  // namespace Misc::StringUtils
