#include "launcher/LauncherModule.h"

#include <libgen.h>
#include <unistd.h>

#include <array>

#include "core/StringUtils.h"

std::wstring LauncherModule::GetLauncherModuleDirectory() {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
    // A target that fills the whole buffer may have been cut short: its
    // directory would be wrong, so it counts as unreadable.
    if (length < 0 || static_cast<size_t>(length) >= target.size()) {
        return L"./";
    }
    return Misc::StringUtils::AsciiToWide(::dirname(target.data()));
}
