#pragma once
// The target of a symbolic link, as the link stores it. Used by the process information
// readers to list a process's open descriptors; they skip every entry that throws
// ReadLinkError.

#include <cstddef>
#include <stdexcept>
#include <string>

// A failed readlink. what() is "ReadLink Failed! " followed by the given text, which the
// readers make "errno - <value>": no failure-text prefix and no path.
class ReadLinkError : public std::runtime_error {
public:
    explicit ReadLinkError(const std::string& text);
};

// The stored target, bytes as they are; nothing is resolved, a relative target stays
// relative. The whole target comes back, however long. Throws ReadLinkError when
// readlink fails (2 for a missing or empty path, 22 for a path that is not a link), and
// with 2 for a path that holds a NUL: it names nothing.
std::string ReadLink(const std::string& path);
// The same for a wide path; the target is converted back to wide text. A path that has
// no UTF-8 form or holds a NUL throws std::runtime_error (Misc::Path::SystemPath), as
// does a target that cannot be converted back.
std::wstring ReadLink(const std::wstring& path);

namespace ReadLinkInternal {

// What ReadLink does, with the buffer sizes open: the first read uses `firstCapacity`
// bytes (4096 for ReadLink); a read that fills the buffer may have been cut, so it is
// read again into twice the room, up to `maxCapacity`. A target that still fills that
// is a ReadLinkError "errno - 36" (ENAMETOOLONG), never a cut target.
std::string ReadLinkTarget(const std::string& path, size_t firstCapacity, size_t maxCapacity);

}  // namespace ReadLinkInternal
