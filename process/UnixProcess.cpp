#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Error.h"
#include "core/Event.h"
#include "core/Exception.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "process/Pipe.h"
#include "process/Process.h"
#include "process/SigActionWrapper.h"

extern char** environ;

namespace {

using SignalHandler = void (*)(int, siginfo_t*, void*);

// Only the owner-execute bit counts, not whether the caller may run the file. The file
// tested is `program`, the one the child starts, or the open `executable`; failure texts
// name `path` as the caller gave it.
void checkForBinaryValidity(const std::wstring& path, const std::string& program,
                            std::optional<int> executable) {
    const std::string utf8Path = Misc::Path::SystemPath(path);
    struct stat info {};
    const int result = executable ? ::fstat(*executable, &info) : ::stat(program.c_str(), &info);
    if (result != 0) {
        QUORV_THROW(std::runtime_error, "File not found: {}", utf8Path);
    }
    if ((info.st_mode & S_IXUSR) == 0) {
        QUORV_THROW(std::runtime_error, "File not executable: {}", utf8Path);
    }
}

// What the child starts for `path`. A relative path names a file in the caller's
// working directory, but the child may change its own before it starts the program:
// then the file is named from the root. Empty, so that it names nothing, where the
// caller's directory has no name (removed, or out of reach of the root). Absolute
// rather than through a descriptor, so that a script's interpreter can open it by
// that name also where no proc file system is mounted.
std::string ProgramToStart(const std::wstring& path, const std::wstring& workingDirectory) {
    std::string program = Misc::Path::SystemPath(path);
    if (program.empty() || program[0] == '/' || workingDirectory.empty()) {
        return program;
    }
    const std::unique_ptr<char, decltype(&::free)> callers(::getcwd(nullptr, 0), &::free);
    if (!callers || callers.get()[0] != '/') {
        return std::string();
    }
    return Misc::Path::CombinePath(callers.get(), program);
}

// Everything the child needs, built before the fork: after it the child may
// not allocate.
struct ChildPlan {
    std::string path;     // the child's argv[0], as the caller gave it
    std::string program;  // what execv starts: the file that was checked
    int executable = -1;  // the program's open descriptor; -1: start `path`
    std::vector<std::string> arguments;
    std::vector<char*> argv;  // points into `path` and `arguments`, null-terminated
    std::string workingDirectory;
    int stdoutWrite = -1;  // -1: no redirection
    int stderrWrite = -1;
    bool newSession = false;
};

// Starts the program open as `executable` (close-on-exec), so that it does not
// inherit the descriptor. A script's interpreter reads the script through
// /dev/fd/N, which a close-on-exec descriptor no longer names in the new program:
// the kernel refuses that exec with ENOENT before anything runs, and only then is
// the descriptor handed down. Child code: async-signal-safe calls only.
void ExecDescriptor(int executable, char* const* argv) {
    ::execveat(executable, "", argv, environ, AT_EMPTY_PATH);
    if (errno == ENOENT && ::fcntl(executable, F_SETFD, 0) == 0) {
        ::execveat(executable, "", argv, environ, AT_EMPTY_PATH);
    }
}

// Runs in the forked child of a possibly threaded process: async-signal-safe
// calls only, no allocation, no locks. A failing call ends the child with its
// errno value as exit status.
[[noreturn]] void RunChild(const ChildPlan& plan) {
    int executable = -1;
    if (plan.executable >= 0) {
        // A copy above the standard descriptors, which the redirection below may
        // replace, and close-on-exec whatever the caller's flags. The caller's own
        // descriptor is closed here: inheritable, it would reach the program too.
        executable = ::fcntl(plan.executable, F_DUPFD_CLOEXEC, 3);
        if (executable == -1) {
            Process::Exit(nullptr, static_cast<unsigned int>(errno));
        }
        ::close(plan.executable);
    }
    if (plan.stdoutWrite >= 0) {
        // Copy both write ends above the standard descriptors first: with closed
        // standard streams in the parent a pipe end may itself be 1 or 2, where
        // dup2 would either do nothing (leaving its close-on-exec flag) or
        // replace the other stream's pipe end before it is copied.
        const int out = ::fcntl(plan.stdoutWrite, F_DUPFD_CLOEXEC, 3);
        if (out == -1) {
            Process::Exit(nullptr, static_cast<unsigned int>(errno));
        }
        const int err = ::fcntl(plan.stderrWrite, F_DUPFD_CLOEXEC, 3);
        if (err == -1) {
            Process::Exit(nullptr, static_cast<unsigned int>(errno));
        }
        if (::dup2(out, STDOUT_FILENO) == -1 || ::dup2(err, STDERR_FILENO) == -1) {
            Process::Exit(nullptr, static_cast<unsigned int>(errno));
        }
        // Every pipe descriptor but the two copies just made is close-on-exec.
    }
    if (plan.newSession) {
        ::setsid();
    }
    if (!plan.workingDirectory.empty() && ::chdir(plan.workingDirectory.c_str()) == -1) {
        Process::Exit(nullptr, static_cast<unsigned int>(errno));
    }
    if (executable >= 0) {
        ExecDescriptor(executable, plan.argv.data());
    } else {
        ::execv(plan.program.c_str(), plan.argv.data());
    }
    Process::Exit(nullptr, static_cast<unsigned int>(errno));
}

// Reaps a child that nobody will track, waiting through interruptions.
void KillAndReap(pid_t child) {
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {
    }
}

}  // namespace

Process::Process(FrameworkInterface* host, const std::wstring& path, bool redirect, const std::wstring& args,
                 bool session, const std::wstring& workingDirectory)
    : Process(host, std::nullopt, path, redirect, args, session, workingDirectory) {}

Process::Process(FrameworkInterface* host, int executable, const std::wstring& path, bool redirect,
                 const std::wstring& args, bool session, const std::wstring& workingDirectory)
    : Process(host, std::optional<int>(executable), path, redirect, args, session, workingDirectory) {}

Process::Process(FrameworkInterface* host, std::optional<int> executable, const std::wstring& path, bool redirect,
                 const std::wstring& args, bool session, const std::wstring& workingDirectory)
    : FrameworkObject(host), redirectOutput(redirect), newSession(session) {
    const std::string program = executable ? std::string() : ProgramToStart(path, workingDirectory);
    checkForBinaryValidity(path, program, executable);

    // Close-on-exec, so that no other child (started by another thread
    // meanwhile) inherits them and holds the captured streams open; the child
    // gets its own copies of the write ends in RunChild.
    std::shared_ptr<PipeReadEnd> stdoutRead;
    std::shared_ptr<PipeWriteEnd> stdoutWrite;
    std::shared_ptr<PipeReadEnd> stderrRead;
    std::shared_ptr<PipeWriteEnd> stderrWrite;
    if (redirectOutput) {
        PipeFactory::createNewPipe(iface, stdoutRead, stdoutWrite, true);
        PipeFactory::createNewPipe(iface, stderrRead, stderrWrite, true);
    }

    // Each of them reaches the child as a C string: one that holds a NUL throws here.
    ChildPlan plan;
    plan.path = Misc::Path::SystemPath(path);
    plan.executable = executable.value_or(-1);
    for (std::string& token : Misc::StringUtils::SplitNoQuotes(Misc::Path::SystemArgument(args), true)) {
        plan.arguments.push_back(std::move(token));
    }
    plan.argv.push_back(plan.path.data());
    for (std::string& argument : plan.arguments) {
        plan.argv.push_back(argument.data());
    }
    plan.argv.push_back(nullptr);
    if (!workingDirectory.empty()) {
        plan.workingDirectory = Misc::Path::SystemPath(workingDirectory);
    }
    if (redirectOutput) {
        plan.stdoutWrite = stdoutWrite->GetHandle();
        plan.stderrWrite = stderrWrite->GetHandle();
    }
    plan.newSession = newSession;
    plan.program = program;

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed to create child process: {}", error);
    }
    if (child == 0) {
        RunChild(plan);
    }

    pid = child;
    QUORV_LOG(iface, Logger::Info, "Forked process {}", pid);
    if (redirectOutput) {
        try {
            stdoutReader = std::make_shared<PipeStreamReader>(iface, stdoutRead);
            stderrReader = std::make_shared<PipeStreamReader>(iface, stderrRead);
        } catch (...) {
            // Without this object nobody would ever reap the child.
            KillAndReap(child);
            throw;
        }
    }
    // The local write ends go here, so the readers see the end of data as soon
    // as the child's copies close.
}

Process::~Process() {
    stderrReader.reset();
    stdoutReader.reset();
}

bool Process::Wait(unsigned int timeoutMs) {
    if (exited) {
        return true;
    }
    auto event = std::make_shared<Event>(false);
    const pid_t child = pid;
    Process* const self = this;
    // The one process-wide slot of this handler is replaced here; only one Wait
    // at a time may run, so no registration of the previous one is left.
    const SignalHandler handler = fnptr_<0>(
        [child, event, self](int, siginfo_t*, void*) {
            // Signal context: waitpid, atomic stores and the async-signal-safe
            // Event::Set only; errno is kept for the interrupted code.
            const int savedErrno = errno;
            int status = 0;
            if (::waitpid(child, &status, WNOHANG) == child) {
                self->SetExitCodeFromWaitStatus(status);
                event->Set();
            }
            errno = savedErrno;
        },
        static_cast<SignalHandler>(nullptr));
    bool raised = false;
    {
        // Registered before the poll, so that an end between the poll and the
        // wait below is not missed.
        SigActionWrapper registration(iface, SIGCHLD, handler);

        if (LookForEnd()) {
            QUORV_LOG(iface, Logger::Debug, "Child {} is done with code {}", pid, exitCode.load());
            return true;
        }
        QUORV_LOG(iface, Logger::Debug, "Waiting for child signal\n");
        raised = event->Wait(static_cast<long>(timeoutMs));
    }
    // Unregistered now, so the handler no longer runs: if it reaped the child
    // at any moment of this call, even as the wait ran out, the end is recorded.
    if (raised || exited) {
        return true;
    }
    // No handler saw the end: SIGCHLD may be blocked, or no longer caught
    // because the caller changed its action after an earlier wait. One more
    // look before the wait gives up.
    if (LookForEnd()) {
        QUORV_LOG(iface, Logger::Debug, "Child {} is done with code {}", pid, exitCode.load());
        return true;
    }
    return false;
}

bool Process::LookForEnd() {
    int status = 0;
    const pid_t looked = ::waitpid(pid, &status, WNOHANG);
    if (looked > 0) {
        SetExitCodeFromWaitStatus(status);
        return true;
    }
    if (looked == -1 && errno == ECHILD) {
        reapedElsewhere = true;
    }
    return false;
}

bool Process::EndedOrFailIfReapedElsewhere() {
    if (exited || LookForEnd()) {
        return true;
    }
    if (reapedElsewhere) {
        // Nobody's child any more: its end can no longer be seen here. The
        // blocking wait fails at once with the failure of such a child.
        WaitUntilDead();
    }
    return false;
}

void Process::WaitUntilDead() {
    if (exited) {
        return;
    }
    int status = 0;
    pid_t result = 0;
    do {
        result = ::waitpid(pid, &status, 0);
    } while (result == -1 && errno == EINTR);
    if (result == -1) {
        const int error = errno;
        reapedElsewhere = error == ECHILD;
        QUORV_THROW(std::runtime_error, "waitpid for {} failed with error {} [{}]", pid,
                    Error::GetErrorMessage(error), error);
    }
    if (result == 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Process {} is still running for some reason (errno {})", pid, error);
    }
    SetExitCodeFromWaitStatus(status);
}

void Process::Kill() {
    if (exited || reapedElsewhere) {
        // Reaped: the pid may name another process by now, so nothing is sent.
        QUORV_THROW(std::runtime_error, "Failed to kill process {}, error: {}", pid, ESRCH);
    }
    if (::kill(pid, SIGKILL) == -1) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed to kill process {}, error: {}", pid, error);
    }
}

std::vector<unsigned char> Process::ReadAllStdOutput(unsigned int timeoutMs) const {
    if (!redirectOutput) {
        QUORV_THROW(std::runtime_error, "Trying to read stdout when not redirected!");
    }
    return stdoutReader->readGreedy(timeoutMs == 0 ? std::chrono::nanoseconds::max()
                                                   : std::chrono::nanoseconds(int64_t{timeoutMs} * 1000000));
}

std::vector<unsigned char> Process::ReadAllStdError(unsigned int timeoutMs) const {
    if (!redirectOutput) {
        QUORV_THROW(std::runtime_error, "Trying to read stderr when not redirected!");
    }
    return stderrReader->readGreedy(timeoutMs == 0 ? std::chrono::nanoseconds::max()
                                                   : std::chrono::nanoseconds(int64_t{timeoutMs} * 1000000));
}

int Process::GetExitCode() {
    if (exited) {
        return exitCode;
    }
    int status = 0;
    const pid_t result = ::waitpid(pid, &status, WNOHANG);
    if (result == -1) {
        const int error = errno;
        reapedElsewhere = error == ECHILD;
        QUORV_THROW(std::runtime_error, "waitpid for {} failed with error {} [{}]", pid, error,
                    Error::GetErrorMessage(error));
    }
    if (result == 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Process {} is still running (errno {})", pid, error);
    }
    SetExitCodeFromWaitStatus(status);
    return exitCode;
}

int Process::GetPid() { return pid; }

void Process::SetExitCodeFromWaitStatus(int status) {
    // The code first: whoever sees `exited` must see the code with it.
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : status;
    exited = true;
}

void Process::Exit(FrameworkInterface*, unsigned int code) { ::_exit(static_cast<int>(code)); }
