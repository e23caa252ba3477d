// The collection of a child's whole output and the one-call run and launch
// functions of Process.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Error.h"
#include "core/FrameworkInterface.h"
#include "process/Process.h"

namespace {

// One round of ExtractOutputUntilDead: a wait for the child's end, then one
// bounded read of each stream.
constexpr unsigned int kWaitRoundMs = 300;
constexpr unsigned int kReadRoundMs = 2500;

void Append(std::vector<unsigned char>& to, const std::vector<unsigned char>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

// Whole milliseconds from `start` to `now`, truncated; saturated where the
// nanosecond difference would overflow (a start near the clock's minimum or
// maximum), so that a far-past start counts as long expired, never as the
// future.
int64_t WholeMsBetween(std::chrono::steady_clock::time_point start,
                       std::chrono::steady_clock::time_point now) {
    int64_t nanoseconds = 0;
    if (__builtin_sub_overflow(now.time_since_epoch().count(), start.time_since_epoch().count(),
                               &nanoseconds)) {
        nanoseconds = start < now ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return nanoseconds / 1000000;
}

// Leaves no child running untracked when a collection fails: the Process that
// knew it is about to go. An already reaped child makes Kill fail, and then
// there is nothing to wait for.
void KillAndReapQuietly(Process& child) {
    try {
        child.Kill();
        child.WaitUntilDead();
    } catch (...) {
        // The failure of the collection is the one the caller must see.
    }
}

// The bound of one read while the child runs: kReadRoundMs, but with a time-out
// no more than what is left of it, so that the time-out is tested again within
// a wait round once it has expired. At least 1 ms: 0 would mean no limit.
unsigned int ReadBoundMs(bool enabled, unsigned int timeoutMs, std::chrono::steady_clock::time_point start) {
    if (!enabled) {
        return kReadRoundMs;
    }
    const int64_t left =
        static_cast<int64_t>(timeoutMs) - WholeMsBetween(start, std::chrono::steady_clock::now());
    return static_cast<unsigned int>(std::clamp<int64_t>(left, 1, kReadRoundMs));
}

}  // namespace

bool Process::ApplyTimeoutIfRelevant(bool enabled, unsigned int timeoutMs,
                                     const std::chrono::steady_clock::time_point& start) {
    if (!enabled) {
        return false;
    }
    const int64_t elapsed = WholeMsBetween(start, std::chrono::steady_clock::now());
    if (elapsed < static_cast<int64_t>(timeoutMs)) {
        return false;
    }
    QUORV_LOG(iface, Logger::Warning, "Process {} timed out after {} ms, killing", pid, elapsed);
    Kill();
    return true;
}

Process::ProcessResult Process::ExtractOutputUntilDead(unsigned int timeoutMs) {
    ProcessResult result;
    const bool enabled = timeoutMs != 0;
    const auto start = std::chrono::steady_clock::now();
    QUORV_LOG(iface, Logger::Debug, "Starting to extract output until process {} is dead (timeout_ms={})\n",
              pid, timeoutMs);
    while (!Wait(kWaitRoundMs)) {
        // A child reaped elsewhere (the kernel reaps the children of a caller
        // that ignores SIGCHLD) would be waited for in vain and cannot be
        // killed: the collection fails as WaitUntilDead does for it.
        if (EndedOrFailIfReapedElsewhere()) {
            break;
        }
        bool killed = false;
        try {
            killed = ApplyTimeoutIfRelevant(enabled, timeoutMs, start);
        } catch (const std::runtime_error&) {
            // The child may have been reaped elsewhere just after the look
            // above: that is the failure to report, not the kill's.
            EndedOrFailIfReapedElsewhere();
            throw;
        }
        if (killed) {
            result.timedOut = true;
            break;
        }
        iface->YieldCPU();
        Append(*result.stdoutData, ReadAllStdOutput(ReadBoundMs(enabled, timeoutMs, start)));
        Append(*result.stderrData, ReadAllStdError(ReadBoundMs(enabled, timeoutMs, start)));
    }
    Append(*result.stdoutData, ReadAllStdOutput(kReadRoundMs));
    Append(*result.stderrData, ReadAllStdError(kReadRoundMs));
    if (result.timedOut) {
        // SIGKILL ends the child, but not within kill(): a mere poll could still
        // find it running and throw the whole collection away.
        WaitUntilDead();
    }
    result.exitCode = GetExitCode();
    QUORV_LOG(
        iface, Logger::Debug,
        "Process {} is done with exit code {} and total of {}/{} bytes for stdout/stderr (timed_out={})\n",
        pid, result.exitCode, result.stdoutData->size(), result.stderrData->size(), result.timedOut);
    return result;
}

void Process::RunProcess(FrameworkInterface* iface, const std::wstring& path, const std::wstring& args) {
    Process child(iface, path, false, args, false, L"");
    child.WaitUntilDead();
}

void Process::LaunchProcess(FrameworkInterface* iface, const std::wstring& path, const std::wstring& args) {
    Process child(iface, path, false, args, false, L"");
}

void Process::LaunchDetachedProcess(FrameworkInterface* iface, const std::wstring& path,
                                    const std::wstring& args) {
    Process child(iface, path, false, args, true, L"");
}

Process::ProcessResult Process::RunProcessWithOutput(FrameworkInterface* iface, const std::wstring& path,
                                                     const std::wstring& args,
                                                     const std::wstring& workingDirectory,
                                                     unsigned int timeoutMs) {
    Process child(iface, path, true, args, false, workingDirectory);
    try {
        return child.ExtractOutputUntilDead(timeoutMs);
    } catch (...) {
        KillAndReapQuietly(child);
        throw;
    }
}

void Process::RunDetachedProcess(FrameworkInterface* iface, const std::wstring& path,
                                 const std::wstring& args) {
    Process child(iface, path, false, args, true, L"");
    child.WaitUntilDead();
    const int code = child.GetExitCode();
    // Through the child's host: a null `iface` stands for the default host.
    QUORV_LOG(child.iface, Logger::Info, "Process ended with Exit CODE = {} str = {} ", code,
              Error::GetErrorMessage(code));
}
