#include "core/FrameworkInterface.h"

#include <cstdarg>
#include <cwchar>

#include "core/Chrono.h"
#include "core/StringUtils.h"

void FrameworkInterface::Log(Logger::LogLevel level, const char* function, int line, const char* format,
                             ...) {
    va_list args;
    va_start(args, format);
    std::string text;
    try {
        text = Misc::StringUtils::FormatString(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    LogImpl(level, function, line, text);
}

unsigned int EmptyFrameworkInterface::GetTempFolder(TempFileType, wchar_t* buffer, unsigned int size) {
    static constexpr wchar_t kFolder[] = L"/tmp";
    constexpr unsigned int kLength = sizeof(kFolder) / sizeof(kFolder[0]) - 1;
    if (buffer != nullptr && size > kLength) {
        wmemcpy(buffer, kFolder, kLength + 1);
    }
    return kLength + 1;
}

double EmptyFrameworkInterface::GetCoordinatedTime() { return Misc::CoordinatedTime::GetCurrentTimestamp(); }
