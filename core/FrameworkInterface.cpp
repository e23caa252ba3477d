/*
 * Formats the printf-style log entry for LogImpl, and gives the do-nothing host its temp folder
 * and clock.
 */
#include "core/FrameworkInterface.h"

#include <cstdarg>
#include <cwchar>

#include "core/Chrono.h"
#include "core/StringUtils.h"

void FrameworkInterface::Log(Logger::LogLevel level, const char* function, int line, const char* format,
                             ...) {
    std::string text;
    QUORV_FORMAT_VARIADIC(text, format);
    LogImpl(level, function, line, text);
}

unsigned int EmptyFrameworkInterface::GetTempFolder(TempFileType, wchar_t* buffer, unsigned int size) {
    static constexpr wchar_t kFolder[] = L"/tmp";
    constexpr unsigned int kLength = sizeof(kFolder) / sizeof(kFolder[0]) - 1;
    // kLength is 4, and the copy needs 5 slots with the NUL; 5 is returned either way, so a null
    // buffer can ask for the size.
    if (buffer != nullptr && size > kLength) {
        wmemcpy(buffer, kFolder, kLength + 1);
    }
    return kLength + 1;
}

double EmptyFrameworkInterface::GetCoordinatedTime() { return Misc::CoordinatedTime::GetCurrentTimestamp(); }
