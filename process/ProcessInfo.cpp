/*
 * Fills the lazily cached fields of ProcessInfo. Each getter calls its read hook once and caches
 * the result; when the hook throws std::runtime_error it caches a default value instead. The
 * parent-id, file-name and SID getters log a warning before caching the default; the others go
 * through FillOnce and stay silent. The static helpers build a LinuxProcessInfo for a pid or for
 * the calling process, or ask getcwd directly. Only the std::string instantiation is compiled
 * here.
 */
#include "process/ProcessInfo.h"

#include <unistd.h>

#include <utility>

#include "core/Exception.h"
#include "core/Logger.h"
#include "process/LinuxProcessInfo.h"

namespace FrameworkProcessInfo {

namespace {

// The lazy pattern without a log line: the cached value, else what `read` gives, else
// (read failed) a value-initialised fallback, cached all the same.
template <typename T, typename Read>
T FillOnce(std::unique_ptr<T>& cache, Read&& read) {
    // Because the fallback is cached too, a failed read is never tried again. Any exception other
    // than std::runtime_error passes through and leaves the cache empty.
    if (!cache) {
        try {
            cache = std::make_unique<T>(read());
        } catch (const std::runtime_error&) {
            cache = std::make_unique<T>();
        }
    }
    return *cache;
}

}  // namespace

template <typename StringT>
int ProcessInfo<StringT>::GetParentProcessId() {
    if (!parentProcessId) {
        try {
            parentProcessId = std::make_unique<int>(getParentProcessId());
        } catch (const std::runtime_error& error) {
            QUORV_LOG(iface, Logger::Warning,
                      "Caught exception in GetParentProcessId. Using default value. Error details: {}",
                      error.what());
            // After a failed read, 0 is returned as the parent pid on this call and every later
            // one.
            parentProcessId = std::make_unique<int>(0);
        }
    }
    return *parentProcessId;
}

template <typename StringT>
StringT ProcessInfo<StringT>::GetProcessFileName() {
    if (!fileName) {
        try {
            fileName = std::make_unique<StringT>(getProcessFileName());
        } catch (const std::runtime_error& error) {
            QUORV_LOG(iface, Logger::Warning,
                      "Caught exception in GetProcessFileName. Using default value. Error details: {}",
                      error.what());
            fileName = std::make_unique<StringT>();
        }
    }
    return *fileName;
}

template <typename StringT>
StringT ProcessInfo<StringT>::GetProcessSid() {
    if (!sid) {
        try {
            sid = std::make_unique<StringT>(getProcessSid());
        } catch (const std::runtime_error& error) {
            QUORV_LOG(iface, Logger::Warning,
                      "Caught exception in GetProcessSid. Using default value. Error details: {}",
                      error.what());
            sid = std::make_unique<StringT>();
        }
    }
    return *sid;
}

template <typename StringT>
StringT ProcessInfo<StringT>::GetProcessFullPath() {
    // Caches the same way as the getters above, but through FillOnce, so a failed read logs
    // nothing and yields an empty string.
    return FillOnce(fullPath, [this] { return getProcessFullPath(); });
}

template <typename StringT>
StringT ProcessInfo<StringT>::GetProcessCommandLine() {
    return FillOnce(commandLine, [this] { return getProcessCommandLine(); });
}

template <typename StringT>
StringT ProcessInfo<StringT>::GetProcessWorkingDirectory() {
    return FillOnce(workingDirectory, [this] { return getProcessWorkingDirectory(); });
}

template <typename StringT>
int32_t ProcessInfo<StringT>::GetProcessThreadCount() {
    return FillOnce(threadCount, [this] { return getProcessThreadCount(); });
}

template <typename StringT>
int64_t ProcessInfo<StringT>::GetProcessWorkingSet() {
    return FillOnce(workingSet, [this] { return getProcessWorkingSet(); });
}

template <typename StringT>
int64_t ProcessInfo<StringT>::GetProcessPeakWorkingSet() {
    return FillOnce(peakWorkingSet, [this] { return getProcessPeakWorkingSet(); });
}

template <typename StringT>
std::shared_ptr<ProcessInfo<StringT>> ProcessInfo<StringT>::GetProcessInfo(FrameworkInterface* iface,
                                                                           int pid) {
    // The third constructor argument is false here but true in GetCurrentProcessFullPath, which
    // reads no stat data.
    return std::make_shared<LinuxProcessInfo>(iface, pid, false);
}

template <typename StringT>
StringT ProcessInfo<StringT>::GetCurrentProcessWorkingDirectory(FrameworkInterface*) {
    // getcwd returns null when the path and its NUL need more than 1024 bytes, or when the
    // directory can no longer be reached; the caller then gets an empty string.
    char buffer[1024] = {};
    if (getcwd(buffer, sizeof(buffer)) == nullptr) {
        return StringT();
    }
    return StringT(buffer);
}

template <typename StringT>
StringT ProcessInfo<StringT>::GetCurrentProcessFullPath(FrameworkInterface* iface) {
    // No stat read: the path is the "exe" link's alone, so a missing or foreign /proc gives
    // an empty path rather than a failure of a read the result does not need.
    LinuxProcessInfo self(iface, LinuxProcessInfo::CallingProcess{}, true);
    // The object is local, so its cached path is lost on return and each call reads the link
    // again.
    return self.GetProcessFullPath();
}

template <typename StringT>
std::vector<int> ProcessInfo<StringT>::GetProcessPIDs(FrameworkInterface*, const StringT&) {
    // Throws on every call, whatever the name passed.
    QUORV_THROW(std::runtime_error, "Not Implemented");
}

// The member definitions exist only in this file, so no ProcessInfo other than
// ProcessInfo<std::string> can be linked.
template class ProcessInfo<std::string>;

}  // namespace FrameworkProcessInfo
