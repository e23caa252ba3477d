#pragma once
// The daemon's host interface, given to every framework object the daemon
// creates. It yields nothing and drops the framework objects' own log lines
// (LogImpl stays empty), but sends printf-style lines given to Log on to the
// Logger.

#include "core/FrameworkInterface.h"
#include "core/Logger.h"

class AgentLauncherFrameworkInterface : public EmptyFrameworkInterface {
public:
    ~AgentLauncherFrameworkInterface() override = default;

    void YieldCPU() override;
    void YieldCPUNoLocks() override;
    void AddCurrentThreadInfo(const wchar_t* threadName) override;
    // "/tmp", exactly as the empty host gives it.
    unsigned int GetTempFolder(TempFileType type, wchar_t* buffer, unsigned int size) override;
    double GetCoordinatedTime() override;
    // Formats the line and hands the finished text to Logger::Log, never as a
    // format. Not guarded: a failure reaches the caller's guard.
    void Log(Logger::LogLevel level, const char* function, int line, const char* format, ...) override
        __attribute__((format(printf, 5, 6)));
};
