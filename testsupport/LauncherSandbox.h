#pragma once
// A launcher directory in a fresh temporary folder for the daemon's end-to-end
// tests: test agents signed by the test signing tool, a copy of the real daemon
// started as a child with nothing but the standard streams, and a results folder
// outside the launcher directory where every agent start is recorded. The test
// process becomes a child subreaper while the sandbox lives, so agents orphaned
// by the daemon's end can be reaped and examined; everything still running is
// killed when the sandbox goes.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"

namespace QuorvTest {

// How a test agent is signed.
enum class AgentSigning {
    Detached,     // a valid detached signature file beside the agent
    Footer,       // a valid signature footer appended to the agent
    Trailer,      // a valid older signature trailer appended to the agent
    BadDetached,  // a valid footer in the agent, but a detached file that does not verify
    None,         // no signature at all
};

// What kind of program a test agent is.
enum class AgentKind {
    Script,  // the sandbox's shell agent
    Binary,  // a copy of the compiled test agent (SandboxOptions::binaryAgent)
};

struct AgentOptions {
    AgentSigning signing = AgentSigning::Detached;
    bool ready = true;       // write the ".ready" marker
    bool executable = true;  // owner-execute permission on the agent
    AgentKind kind = AgentKind::Script;
    // Bytes appended to the program before it is signed, which it never reads: a large
    // agent takes the daemon a while to read and verify.
    size_t padding = 0;
    // Owner given to the agent file once it is signed (-1: the test's own user).
    uid_t owner = static_cast<uid_t>(-1);
};

struct SandboxOptions {
    // The compiled test agent that AgentKind::Binary copies; it finds the results
    // folder through VELMOR_TEST_RESULTS, which the daemon's environment passes on.
    std::string binaryAgent{};
    // Name of the launcher directory in the temporary folder; any bytes but '/'.
    std::string launcherName = "launcher";
};

// What one agent start recorded.
struct AgentStart {
    std::string version;  // the version its directory was created for
    int argc = -1;
    std::string args;
    std::string cwd;  // physical working directory
    pid_t pid = 0;
    std::string umask;    // as the shell prints it, e.g. "0000"
    std::string entries;  // names in its working directory at the start, sorted, each followed by a blank
    int64_t startNs = 0;  // wall clock, ns since the epoch
};

class LauncherSandbox {
public:
    LauncherSandbox(std::string daemonBinary, std::string signTool, SandboxOptions options = {});
    ~LauncherSandbox();
    LauncherSandbox(const LauncherSandbox&) = delete;
    LauncherSandbox& operator=(const LauncherSandbox&) = delete;

    const std::string& LauncherDir() const { return launcherDir; }
    const std::string& ResultsDir() const { return resultsDir; }
    // `name` in the temporary folder, outside the launcher directory.
    std::string OutsidePath(const std::string& name) const { return temp.Path(name); }

    // Creates `parent`/`name` holding a test agent "velmor" that reports `version` (a
    // binary agent reports the name of its directory), signed and marked as the
    // options say. Returns the directory's path.
    std::string AddAgentDirectory(const std::string& parent, const std::string& name,
                                  const std::string& version, const AgentOptions& options = {}) const;
    // The same inside the launcher directory, reporting its own name as version.
    std::string AddVersion(const std::string& name, const AgentOptions& options = {}) const;
    // Runs the signing tool: `mode` is "footer", "detached" or "trailer".
    void Sign(const std::string& mode, const std::string& agent) const;
    // The text of a shell agent that reports `version`; unsigned as it stands.
    std::string AgentScript(const std::string& version) const;

    // Copies the daemon into the launcher directory and starts it with /dev/null as
    // standard input, two files of the sandbox as standard output and error, and
    // no other descriptor. It gets SIGKILL should the test process die. With
    // `through` set, it is started through that path, a symbolic link to the copy.
    void StartDaemon(const std::string& through = "");
    // Makes the soft limit `resource` (RLIMIT_NOFILE, RLIMIT_STACK, ...) `soft` for
    // every daemon started afterwards, as a service manager would; the hard limit is
    // raised to it where needed. A daemon whose limit cannot be set never starts.
    void LimitDaemon(int resource, rlim_t soft);
    // Starts every daemon afterwards in a mount namespace of its own where no proc file
    // system is mounted, as in a bare container; since it cannot find its own path
    // there, it works in the directory it is started in, which is then the launcher
    // directory. A daemon that cannot be started so never starts (see WithoutProc.h for
    // what it needs). A sanitizer's runtime cannot work in full there: it reads its
    // options from /proc/self/environ, and LeakSanitizer fails the exit of an ASan build.
    void WithoutProc() { withoutProc = true; }
    // Starts every daemon afterwards as the user `uid` (group `uid` as well, no other
    // groups, no capabilities), e.g. a user with no processes yet, whose RLIMIT_NPROC
    // (LimitDaemon) then counts the daemon's threads alone. The temporary folder is made
    // searchable for it. A daemon that cannot become the user never starts.
    void RunDaemonAs(uid_t uid);
    // Gives every daemon started afterwards `variable` ("NAME=value") ahead of the
    // environment it inherits from the test, so that it takes precedence.
    void AddDaemonEnvironment(const std::string& variable) { extraEnvironment.push_back(variable); }
    // Makes `path` (created when missing) the launcher directory from now on, in place
    // of the one in the temporary folder: e.g. a directory on a mount of the test's own.
    // The test keeps the mount until the daemon is gone (KillDaemon).
    void UseLauncherDirectory(const std::string& path);
    // SIGKILL to the daemon, which is then reaped; the destructor does the same.
    void KillDaemon();
    // Starts every daemon afterwards under `filter`, installed right before exec, as a
    // container runtime does. A daemon whose filter the kernel refuses never starts.
    void FilterDaemon(SyscallFilter filter) { daemonFilter = std::move(filter); }
    pid_t DaemonPid() const { return daemonPid; }
    // Whether the daemon has a SIGTERM handler installed (SigCgt), polled until `limit`.
    bool WaitForTerminationHandler(std::chrono::milliseconds limit) const;
    // SIGTERM to the daemon alone.
    void Terminate() const;
    // The daemon's wait status once it has ended and been reaped; nothing on time-out.
    std::optional<int> WaitForDaemonExit(std::chrono::milliseconds limit);
    // "Threads:" of the daemon's status.
    int DaemonThreads() const;
    // Everything the daemon (and any agent) wrote to standard output and error; without
    // /proc, less the note of a sanitizer's runtime that it cannot read its executable's
    // name.
    std::string DaemonOutput() const;

    // The recorded starts, oldest first.
    std::vector<AgentStart> Starts() const;
    // Polls until at least `count` starts are recorded; returns them (maybe fewer).
    std::vector<AgentStart> WaitForStarts(size_t count, std::chrono::milliseconds limit) const;
    // Asks the running agent of `version` to exit; it records when it does.
    void StopAgent(const std::string& version) const;
    // When the agent `pid` exited on request (ns since the epoch), polled until `limit`.
    std::optional<int64_t> WaitForAgentExit(pid_t pid, std::chrono::milliseconds limit) const;
    // Wait status of an agent that the daemon left behind; this process reaps it as
    // subreaper once the daemon has ended. Nothing on time-out.
    std::optional<int> ReapOrphan(pid_t pid, std::chrono::milliseconds limit) const;
    // Descriptors of process `pid` besides 0, 1, 2 and the agent script the shell
    // reads (through a path ending in "/velmor", or the daemon's sealed copy
    // "/memfd:velmor"), as "number -> target".
    std::vector<std::string> ExtraDescriptors(pid_t pid) const;

    // Sorted names of the launcher directory's entries (the daemon excluded).
    std::vector<std::string> LauncherEntries() const;

private:
    TempDir temp;
    std::string daemonBinary;
    std::string signTool;
    std::string binaryAgent{};
    std::string launcherDir;
    std::string resultsDir;
    std::vector<std::pair<int, struct rlimit>> daemonLimits;
    bool withoutProc = false;
    std::optional<uid_t> daemonUser{};
    std::vector<std::string> extraEnvironment{};
    std::optional<SyscallFilter> daemonFilter;
    pid_t daemonPid = -1;
    int savedSubreaper = 0;
};

// Nanoseconds since the epoch on the wall clock, as the agents record it.
int64_t WallClockNs();

}  // namespace QuorvTest
