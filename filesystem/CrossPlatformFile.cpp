/*
 * Gives a path's last component without its final extension, cutting after the last of any given
 * separator characters.
 */
#include "filesystem/File.h"

std::wstring File::CommonBaseName(FrameworkInterface* /*iface*/, const std::wstring& path,
                                  const std::wstring& separators) {
    std::wstring rest = path;
    const size_t separator = rest.find_last_of(separators);
    if (separator != std::wstring::npos) {
        rest.erase(0, separator + 1);
    }
    if (rest.empty()) {
        return rest;
    }
    // Only the last dot counts: "a/b.tar.gz" gives "b.tar", and ".rc" gives an empty name.
    const size_t dot = rest.rfind(L'.');
    if (dot == std::wstring::npos) {
        return rest;
    }
    return rest.substr(0, dot);
}
