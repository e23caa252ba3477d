/*
 * Implements the launcher's host hooks: yielding and thread naming do nothing, the temp folder and
 * time come from the empty host and the coordinated clock, and Log formats its arguments before
 * passing the finished text on.
 */
#include "launcher/AgentLauncherFrameworkInterface.h"

#include <cstdarg>
#include <string>

#include "core/Chrono.h"
#include "core/StringUtils.h"

void AgentLauncherFrameworkInterface::YieldCPU() {}

void AgentLauncherFrameworkInterface::YieldCPUNoLocks() { YieldCPU(); }

void AgentLauncherFrameworkInterface::AddCurrentThreadInfo(const wchar_t*) {}

unsigned int AgentLauncherFrameworkInterface::GetTempFolder(TempFileType type, wchar_t* buffer,
                                                            unsigned int size) {
    return EmptyFrameworkInterface::GetTempFolder(type, buffer, size);
}

double AgentLauncherFrameworkInterface::GetCoordinatedTime() {
    return Misc::CoordinatedTime::GetCurrentTimestamp();
}

void AgentLauncherFrameworkInterface::Log(Logger::LogLevel level, const char* function, int line,
                                          const char* format, ...) {
    std::string text;
    // Formats the variadic arguments first; Logger::Log then gets the result through a fixed "%s",
    // so a '%' in it is printed as it stands.
    QUORV_FORMAT_VARIADIC(text, format);
    Logger::Log(level, function, line, "%s", text.c_str());
}
