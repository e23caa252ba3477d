#include "launcher/Version.h"

#include <cstdio>
#include <stdexcept>

#include "core/Exception.h"
#include "core/StringUtils.h"

Version::Version(const std::string& text) {
    int major = 0;
    int minor = 0;
    int patch = 0;
    if (std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &patch) != 3) {
        QUORV_THROW_PRINTF(std::runtime_error, "BAD version number ('%s')", text.c_str());
    }
    majorNumber = major;
    minorNumber = minor;
    patchNumber = patch;
}

std::string Version::toString() const {
    return Misc::StringUtils::FormatString("%d.%d.%d", majorNumber, minorNumber, patchNumber);
}
