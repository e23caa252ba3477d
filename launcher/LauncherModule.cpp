#include "launcher/LauncherModule.h"

#include <fmt/format.h>
#include <libgen.h>
#include <unistd.h>

#include <array>
#include <exception>
#include <stdexcept>
#include <string>

#include "core/Exception.h"
#include "core/StringUtils.h"

namespace {

// The path with every byte outside printable ASCII written as \xNN, for the failure text.
std::string Escaped(const std::string& path) {
    std::string text;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte >= 0x20 && byte < 0x7f ? std::string(1, c) : fmt::format("\\x{:02x}", byte);
    }
    return text;
}

}  // namespace

std::wstring LauncherModule::GetLauncherModuleDirectory() {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
    // A target that fills the whole buffer may have been cut short: its
    // directory would be wrong, so it counts as unreadable.
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
        return L"./";
    }
    const std::string directory = ::dirname(target.data());
    // The wide path is turned back into bytes at every system call: a path that does
    // not survive the round trip would name another directory, or none.
    std::wstring wide;
    try {
        wide = Misc::StringUtils::UTF8ToWide(directory);
    } catch (const std::exception&) {
    }
    if (Misc::StringUtils::WideToUTF8(wide) != directory) {
        QUORV_THROW(std::runtime_error, "The path of the launcher directory is not valid UTF-8: {}",
                    Escaped(directory));
    }
    return wide;
}
