#pragma once
// Path text operations of the framework: joining, parent directory, last name,
// extension, root and absolute tests, and the canonical form of a path. Used by
// the file system, the process information readers and the launcher. Only '/'
// separates; nothing is normalised, and only GetAbsoluteRealPath asks the file
// system.

#include <initializer_list>
#include <optional>
#include <string>

namespace Misc::Path {

// a and b joined at one '/': an empty side gives the other; a separator that is
// already at the seam (either side) is not added, nor removed when both have one.
std::string CombinePath(const std::string& a, const std::string& b);
std::wstring CombinePath(const std::wstring& a, const std::wstring& b);
// All parts joined in order by the two-part rule; empty parts are passed over.
std::string CombinePath(std::initializer_list<std::string> parts);
std::wstring CombinePath(std::initializer_list<std::wstring> parts);

// The parent directory as the text stands: "." for an empty or single relative
// name, "/" directly under the root and for the root itself, written with any
// number of separators ("/", "//", "///"). Unlike the file system's own splitting,
// separators repeated before the last name stay at the end of the result.
std::string Dirname(const std::string& path);
std::wstring Dirname(const std::wstring& path);

// The last name without trailing separators; empty for "" and for separators only.
std::string Basename(const std::string& path);
std::wstring Basename(const std::wstring& path);

// Text after (before) the last '.' anywhere in the path, directories included.
std::string GetExtension(const std::string& path);
std::wstring GetExtension(const std::wstring& path);
std::string RemoveExtension(const std::string& path);
std::wstring RemoveExtension(const std::wstring& path);

// True for "/" exactly.
bool isRoot(const std::string& path);
bool isRoot(const std::wstring& path);

// True when the path begins with '/'.
bool IsAbsolutePath(const std::wstring& path);

// The bytes a system call is handed for `path`: its UTF-8 form. A path that holds
// a NUL names nothing, since a C string ends at the NUL and would name a shorter
// path: such a path throws std::runtime_error, as one with no UTF-8 form does.
// Every path the framework hands to the kernel passes through here.
std::string SystemPath(const std::wstring& path);
// The same check for a path that is already UTF-8; returns `path` itself.
const std::string& SystemPath(const std::string& path);
// SystemPath for the calls that answer a question or report a removal, which give
// false for a path that names nothing: none for such a path.
std::optional<std::string> TrySystemPath(const std::wstring& path);

// The same for the text of a program's arguments, which reach the program as C strings
// too: its UTF-8 form; one that holds a NUL throws std::runtime_error.
std::string SystemArgument(const std::wstring& text);

}  // namespace Misc::Path

namespace Misc::StringUtils {

// Forwards to Misc::Path::CombinePath.
std::string CombinePath(const std::string& a, const std::string& b);
std::wstring CombinePath(const std::wstring& a, const std::wstring& b);

// First component of a Windows-style path (backslash-separated) after a
// "\\?\UNC\", "\\.\" or "\\" prefix.
std::wstring GetPathFirstParent(const std::wstring& path);

// realpath of the path ("" for ""): the canonical absolute path, relative paths
// taken from the current working directory. Throws std::runtime_error when the
// path cannot be resolved, and when it holds a NUL (Misc::Path::SystemPath).
std::string GetAbsoluteRealPath(const std::string& path);

}  // namespace Misc::StringUtils
