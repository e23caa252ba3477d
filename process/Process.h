#pragma once
// One child process started from an executable file, optionally with its
// standard output and error captured; waited for with a time-out, killed, and
// asked for its exit code. The daemon starts and supervises its agent with it;
// the one-call run and launch functions are the framework's offer to its users.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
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
    // Everything a child wrote to its captured streams, and how it ended.
    struct ProcessResult {
        // Never null; released in reverse order, stderrData first.
        std::shared_ptr<std::vector<unsigned char>> stdoutData =
            std::make_shared<std::vector<unsigned char>>();
        std::shared_ptr<std::vector<unsigned char>> stderrData =
            std::make_shared<std::vector<unsigned char>>();
        int exitCode = 0;       // as GetExitCode gives it
        bool timedOut = false;  // the time-out expired and the child was killed
    };

    // Starts `path` (not searched in PATH) with the shell-like tokens of `args`
    // as further arguments; with `redirectOutput` its standard output and error
    // are captured, with `newSession` it gets a session of its own, and a
    // non-empty `workingDirectory` is its working directory. A relative `path`
    // names the file in the caller's working directory at the call, whatever the
    // child's: that file is checked and started (by its name from the root, so that
    // where the caller's directory has none, removed, such a path given with a
    // `workingDirectory` is not found). `path` itself is the child's argv[0]. A
    // child that fails before its program runs ends with the errno value of the
    // failing call. A path, argument text or working directory that holds a NUL (or
    // has no UTF-8 form) throws std::runtime_error before any child is made.
    Process(FrameworkInterface* iface, const std::wstring& path, bool redirectOutput,
            const std::wstring& args, bool newSession, const std::wstring& workingDirectory);
    // The same for the program held open as `executable` rather than found by path:
    // exactly the file behind that descriptor runs (execveat), whatever `path` names
    // by then; `path` is only the child's argv[0] and the name in failure texts. The
    // descriptor stays the caller's and must be open during the call. The program
    // never finds it open, whatever its flags (close-on-exec or not, path-only): a
    // script, whose interpreter must read it through /dev/fd, is handed a copy of
    // its own, and only that copy.
    Process(FrameworkInterface* iface, int executable, const std::wstring& path, bool redirectOutput,
            const std::wstring& args, bool newSession, const std::wstring& workingDirectory);
    ~Process() override;

    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Blocks until the child has ended and records its end.
    virtual void WaitUntilDead();
    // True when the child has ended (and has been reaped) within `timeoutMs`.
    // The child-exit signal ends the wait early; before the wait gives up it
    // looks once more, so that a child whose end reached no handler (SIGCHLD
    // blocked, or no longer caught because the caller changed its action after
    // an earlier wait) is still seen, its code recorded, once the time is up.
    // A false result leaves the child unreaped.
    virtual bool Wait(unsigned int timeoutMs);
    // Sends SIGKILL; does not wait. Fails, sending nothing, for a child already
    // reaped, here or (as a wait found) elsewhere: its pid may belong to another
    // process by now.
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

    // Kills the child when `enabled` and at least `timeoutMs` whole milliseconds
    // have passed since `start`; true when it did.
    bool ApplyTimeoutIfRelevant(bool enabled, unsigned int timeoutMs,
                                const std::chrono::steady_clock::time_point& start);
    // Collects the captured output until the child has ended, or until it was
    // killed once `timeoutMs` had passed (0: no time-out). Each round waits up
    // to 300 ms for the end and reads each stream for up to 2500 ms, but no
    // longer than what is left of the time-out; after the kill one last read
    // of up to 2500 ms per stream takes what remains. So it returns at most
    // about one round (300 ms + 2 x 2500 ms) past the time-out, also when
    // something else (a grandchild) keeps the streams open. A killed child is
    // reaped before its exit code is read. A child that waitpid no longer
    // knows (ECHILD: reaped elsewhere, as the kernel does for a caller that
    // ignores SIGCHLD) ends the collection, with or without a time-out, with
    // the failure WaitUntilDead gives such a child. Calls Wait: one at a time
    // in the process.
    ProcessResult ExtractOutputUntilDead(unsigned int timeoutMs);

    // Ends the calling process at once with _exit(code): no exit handlers, no
    // flushing. `iface` is not used.
    [[noreturn]] static void Exit(FrameworkInterface* iface, unsigned int code);

    // One-call functions: each starts `path` with the argument text `args` (as
    // the constructor does) and returns once it has done what its name says;
    // failures of the start and of the waits leave them as exceptions.
    //
    // Waits for the child; its exit code is not reported.
    static void RunProcess(FrameworkInterface* iface, const std::wstring& path, const std::wstring& args);
    // Starts the child and leaves it running. Nobody waits for it: it stays a
    // zombie after its end until the calling process ends.
    static void LaunchProcess(FrameworkInterface* iface, const std::wstring& path, const std::wstring& args);
    // The same, with the child in a session of its own.
    static void LaunchDetachedProcess(FrameworkInterface* iface, const std::wstring& path,
                                      const std::wstring& args);
    // Runs the child with its output captured, in `workingDirectory` (empty:
    // the caller's), and collects with ExtractOutputUntilDead(timeoutMs). A
    // failure while collecting kills and reaps the child before it leaves.
    static ProcessResult RunProcessWithOutput(FrameworkInterface* iface, const std::wstring& path,
                                              const std::wstring& args, const std::wstring& workingDirectory,
                                              unsigned int timeoutMs);
    // Runs the child in a session of its own, waits for it and logs its exit
    // code (Info), read also as an errno value: how a failed start reports.
    static void RunDetachedProcess(FrameworkInterface* iface, const std::wstring& path,
                                   const std::wstring& args);

private:
    // One look (waitpid with WNOHANG): true when the child has ended, its end
    // recorded. Notes a child reaped elsewhere (ECHILD).
    bool LookForEnd();
    // LookForEnd for a collection, true also when the end was recorded before.
    // For a child reaped elsewhere it fails as WaitUntilDead does.
    bool EndedOrFailIfReapedElsewhere();

    // Both public constructors come here; without `executable` the program is found by `path`.
    Process(FrameworkInterface* iface, std::optional<int> executable, const std::wstring& path,
            bool redirectOutput, const std::wstring& args, bool newSession, const std::wstring& workingDirectory);

    std::shared_ptr<StreamReader> stdoutReader;
    std::shared_ptr<StreamReader> stderrReader;
    int pid = -1;
    // Written in signal context by the child-exit handler, read by the waiter.
    std::atomic<int> exitCode{0};
    std::atomic<bool> exited{false};
    // waitpid said the child is nobody's (ECHILD): reaped elsewhere, so its number may
    // belong to another process by now, and Kill must send nothing to it.
    std::atomic<bool> reapedElsewhere{false};
    bool redirectOutput;
    bool newSession;

    static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
                  "the exit state is written in a signal handler");
};
