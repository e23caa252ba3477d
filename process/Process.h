#pragma once
// One child process started from an executable file, optionally with its
// standard output and error captured; waited for with a time-out, killed, and
// asked for its exit code. The daemon starts and supervises its agent with it.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/FrameworkObject.h"
#include "process/Stream.h"

// Destroying a Process neither waits for nor kills the child. Only one Wait may
// run at a time in the whole process: its child-exit handler lives in one
// process-wide slot. WaitUntilDead, GetExitCode and Kill belong to the thread
// that owns the object.
class Process : public FrameworkObject {
public:
    // Starts `path` (not searched in PATH) with the shell-like tokens of `args`
    // as further arguments; with `redirectOutput` its standard output and error
    // are captured, with `newSession` it gets a session of its own, and a
    // non-empty `workingDirectory` is its working directory. A child that fails
    // before its program runs ends with the errno value of the failing call.
    Process(FrameworkInterface* iface, const std::wstring& path, bool redirectOutput,
            const std::wstring& args, bool newSession, const std::wstring& workingDirectory);
    ~Process() override;

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Blocks until the child has ended and records its end.
    virtual void WaitUntilDead();
    // True when the child has ended (and has been reaped) within `timeoutMs`.
    virtual bool Wait(unsigned int timeoutMs);
    // Sends SIGKILL; does not wait. Fails for a child already reaped, whose
    // pid may belong to another process by now.
    virtual void Kill();
    // The captured output that arrives within `timeoutMs` (0: until its end).
    virtual std::vector<unsigned char> ReadAllStdOutput(unsigned int timeoutMs) const;
    virtual std::vector<unsigned char> ReadAllStdError(unsigned int timeoutMs) const;
    // The recorded exit code, or one poll that records it; throws while the
    // child still runs. A child ended by a signal gives the raw wait status.
    virtual int GetExitCode();
    virtual int GetPid();

    // Records the end of the child from a wait status. Async-signal-safe: the
    // child-exit handler calls it in signal context.
    void SetExitCodeFromWaitStatus(int status);

    // Ends the calling process at once with _exit(code): no exit handlers, no
    // flushing. `iface` is not used.
    [[noreturn]] static void Exit(FrameworkInterface* iface, unsigned int code);

private:
    std::shared_ptr<StreamReader> stdoutReader;
    std::shared_ptr<StreamReader> stderrReader;
    int pid = -1;
    // Written in signal context by the child-exit handler, read by the waiter.
    std::atomic<int> exitCode{0};
    std::atomic<bool> exited{false};
    bool redirectOutput;
    bool newSession;

    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                  "the exit state is written in a signal handler");
};
