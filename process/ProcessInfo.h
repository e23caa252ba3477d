#pragma once
// Description of a running process: IProcessInfo for callers that need only its texts, and
// FrameworkProcessInfo::ProcessInfo, the abstract class with one cache per property, lazy
// getters that fill them once, and factory functions. The Linux implementation over the proc
// mount is LinuxProcessInfo (process/LinuxProcessInfo.h).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/FrameworkInterface.h"
#include "core/FrameworkObject.h"

// Five UTF-8 texts of a process. No object is ever destroyed through this interface.
class IProcessInfo {
public:
    virtual std::string GetProcessFileNameUtf8() = 0;
    virtual std::string GetProcessCommandLineUtf8() = 0;
    virtual std::string GetProcessFullPathUtf8() = 0;
    virtual std::string GetProcessWorkingDirectoryUtf8() = 0;
    virtual std::string GetProcessSidUtf8() = 0;

protected:
    ~IProcessInfo() = default;
};

namespace FrameworkProcessInfo {

// One process, named by its id: the one that has the id when the object is made. A
// property read later is that process's or, once it has ended and the id may name
// another, what an ended process gives. Each property is read at most once: the lazy
// getters return the cached value, or call the virtual getter and cache what it gives.
// A virtual that fails with std::runtime_error gives a cached fallback (0 or empty)
// instead, so a property that could not be read is never retried. The getters of one
// object must not run on two threads at once.
template <typename StringT>
class ProcessInfo : public FrameworkObject, public IProcessInfo {
public:
    ~ProcessInfo() override = default;

    ProcessInfo(const ProcessInfo&) = delete;
    ProcessInfo& operator=(const ProcessInfo&) = delete;

    virtual std::vector<StringT> GetOpenFiles() = 0;
    // A new object for the parent process.
    virtual std::shared_ptr<ProcessInfo<StringT>> GetParentProcessInfo() = 0;
    virtual bool isExcludedProcess() = 0;
    virtual bool isProcessAlive() = 0;
    virtual int getParentProcessId() = 0;
    virtual StringT getProcessFileName() = 0;
    virtual StringT getProcessCommandLine() = 0;
    virtual StringT getProcessFullPath() = 0;
    virtual StringT getProcessWorkingDirectory() = 0;
    virtual StringT getProcessSid() = 0;
    virtual int32_t getProcessThreadCount() = 0;
    virtual bool isX64() = 0;
    virtual int64_t getProcessWorkingSet() = 0;
    virtual int64_t getProcessPeakWorkingSet() = 0;

    // Lazy getters. Those marked "logs" log a failure of their virtual as a Warning.
    int GetParentProcessId();      // logs
    StringT GetProcessFileName();  // logs
    StringT GetProcessFullPath();
    StringT GetProcessCommandLine();
    StringT GetProcessWorkingDirectory();
    StringT GetProcessSid();  // logs
    // Values that the implementation reads up front; the fallback is 0.
    int32_t GetProcessThreadCount();
    int64_t GetProcessWorkingSet();
    int64_t GetProcessPeakWorkingSet();

    // A new LinuxProcessInfo for `pid`; its failed construction reaches the caller.
    static std::shared_ptr<ProcessInfo<StringT>> GetProcessInfo(FrameworkInterface* iface, int pid);
    // The calling process's working directory; empty when getcwd fails (also for a
    // path of 1024 bytes or more). The host is not used.
    static StringT GetCurrentProcessWorkingDirectory(FrameworkInterface* iface);
    // Full path of the calling process's executable, read through the proc mount's "self"
    // link as LinuxProcessInfo(iface) reads it; empty when the link cannot be read, also
    // where no proc file system is mounted. Never throws for a missing /proc.
    static StringT GetCurrentProcessFullPath(FrameworkInterface* iface);
    // Always throws "Not Implemented".
    [[noreturn]] static std::vector<int> GetProcessPIDs(FrameworkInterface* iface, const StringT& name);

protected:
    ProcessInfo(FrameworkInterface* iface, int pid) : FrameworkObject(iface), pid(pid) {}

    const int pid;
    // Caches: null until read; once set, never cleared or refreshed.
    std::unique_ptr<int> parentProcessId;
    std::unique_ptr<StringT> fileName;
    std::unique_ptr<StringT> fullPath;
    std::unique_ptr<StringT> commandLine;
    std::unique_ptr<StringT> workingDirectory;
    std::unique_ptr<StringT> sid;
    std::unique_ptr<int32_t> threadCount;
    std::unique_ptr<bool> x64;                // nothing fills it on this platform
    std::unique_ptr<int64_t> workingSet;      // resident set, in pages
    std::unique_ptr<int64_t> peakWorkingSet;  // the same number as workingSet
};

// Only the UTF-8 instance exists; its members are compiled once, in LinuxProcessInfo.cpp.
extern template class ProcessInfo<std::string>;

}  // namespace FrameworkProcessInfo
