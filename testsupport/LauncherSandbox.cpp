/*
 * Builds the daemon's test setup in a temporary folder. Agent directories are written from a shell
 * template or a copied binary, padded, signed by an external tool, given a mode and owner, and
 * then marked ready. StartDaemon forks and execs a copy of the daemon; in the child it applies the
 * queued limits, the proc-less namespace, the user and the syscall filter. Agents record their
 * starts and exits as files in the results folder, which Starts, WaitForStarts and
 * WaitForAgentExit poll. The process is a child subreaper for the sandbox's lifetime, so the
 * destructor can kill and reap orphaned agents before it restores the earlier setting.
 */
#include "testsupport/LauncherSandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "testsupport/AgentSigning.h"
#include "testsupport/ChildRun.h"
#include "testsupport/Descriptors.h"
#include "testsupport/Unprivileged.h"
#include "testsupport/WithoutProc.h"

// The test's own environment, which StartDaemon appends after the extra variables and
// VELMOR_TEST_RESULTS.
extern char** environ;

namespace QuorvTest {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Pause between polls of /proc, the results folder and waitpid in the waiting methods below.
constexpr std::chrono::milliseconds PollInterval{20};

// The agent writes each record to a .tmp file and renames it into place, so a start-<pid> or
// exit-<pid> file that a reader sees is complete. The loop ends when the parent is gone or when a
// stop-<version> file appears; the agent deletes that file, so one request stops one agent.
const char* const AgentTemplate = R"SH(#!/bin/sh
# Test agent: records its start, then runs until it is asked to stop or the
# daemon that started it is gone.
start_ns=$(date +%s%N)
results='@RESULTS@'
version='@VERSION@'
record="$results/start-$$"
{
  echo "version=$version"
  echo "argc=$#"
  echo "args=$*"
  echo "cwd=$(pwd -P)"
  echo "pid=$$"
  echo "umask=$(umask)"
  echo "entries=$(ls -A | LC_ALL=C sort | tr '\n' ' ')"
  echo "start_ns=$start_ns"
} > "$record.tmp"
mv "$record.tmp" "$record"
while kill -0 "$PPID" 2>/dev/null; do
  if [ -e "$results/stop-$version" ]; then
    rm -f "$results/stop-$version"
    date +%s%N > "$results/exit-$$.tmp"
    mv "$results/exit-$$.tmp" "$results/exit-$$"
    exit 0
  fi
  sleep 0.1
done
exit 0
)SH";

// Replaces every occurrence. The search resumes after the inserted text, so a `to` that contains
// `from` is not expanded again. Example: Replace("a@X@b@X@", "@X@", "1") finds 1, then 3, and
// gives "a1b1".
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

void WriteText(const std::string& path, const std::string& content) {
    WriteFileBytes(
        path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
}

// The value after "<key>:" in /proc/<pid>/status, or "" when there is none.
std::string StatusField(pid_t pid, const std::string& key) {
    // If the status file cannot be opened (the process is gone or the pid is -1), the stream
    // fails, the loop never runs and "" is returned.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // A prefix test that includes the colon, so the whole key must match. Leading blanks and
        // tabs are then skipped, e.g. "PPid:\t1234" gives "1234".
        if (line.rfind(key + ":", 0) == 0) {
            const size_t start = line.find_first_not_of(" \t", key.size() + 1);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return std::string();
}

pid_t ParentOf(pid_t pid) {
    const std::string parent = StatusField(pid, "PPid");
    // -1 when the process has no status file, for example because it has already ended.
    return parent.empty() ? -1 : static_cast<pid_t>(std::stol(parent));
}

// Runs a program to its end; throws unless it exits with 0.
void RunToEnd(const std::vector<std::string>& argv) {
    const int status = RunProgram(argv);
    // A negative result from RunProgram counts as failure, as do a signal or a nonzero exit.
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("'" + argv[0] + " " + argv[1] + "' failed with wait status " +
                                 std::to_string(status));
    }
}

}  // namespace

int64_t WallClockNs() {
    // The system clock, not the steady one, so the value can be compared with the agents' `date
    // +%s%N` records.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// temp is declared first among the members, so it is constructed before launcherDir and resultsDir
// are set from its paths.
LauncherSandbox::LauncherSandbox(std::string daemonBinary, std::string signTool, SandboxOptions options)
    : daemonBinary(std::move(daemonBinary)),
      signTool(std::move(signTool)),
      binaryAgent(std::move(options.binaryAgent)),
      launcherDir(temp.Path(options.launcherName)),
      resultsDir(temp.Path("results")) {
    fs::create_directory(launcherDir);
    fs::create_directory(resultsDir);
    // Saves the current subreaper flag so that the destructor can restore it.
    prctl(PR_GET_CHILD_SUBREAPER, &savedSubreaper);
    // As subreaper, this process inherits agents orphaned by the daemon's end instead of init;
    // ReapOrphan and the destructor depend on this.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::system_error(errno, std::generic_category(), "PR_SET_CHILD_SUBREAPER");
    }
}

LauncherSandbox::~LauncherSandbox() {
    // The daemon is killed first, so its agents are reparented here, where ParentOf can recognise
    // them.
    KillDaemon();
    // Agents the daemon left behind are now children of this process.
    for (const AgentStart& start : Starts()) {
        // Only recorded pids whose parent is now this process get SIGKILL; any other recorded pid
        // is left alone.
        if (ParentOf(start.pid) == getpid()) {
            kill(start.pid, SIGKILL);
        }
    }
    // Reap them and whatever they left (their sleeps end within 0.1 s).
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        // Reaps any child. A positive pid loops again at once; 0 means children remain but none
        // has ended yet; -1 means no children are left and ends the wait before the deadline.
        const pid_t reaped = waitpid(-1, nullptr, WNOHANG);
        if (reaped < 0) {
            break;
        }
        if (reaped == 0) {
            std::this_thread::sleep_for(PollInterval);
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, savedSubreaper);
}

void LauncherSandbox::KillDaemon() {
    if (daemonPid > 0) {
        kill(daemonPid, SIGKILL);
        int status = 0;
        // Retries while a signal interrupts the wait, so the daemon is reaped before daemonPid is
        // cleared.
        while (waitpid(daemonPid, &status, 0) < 0 && errno == EINTR) {
        }
        // -1 makes any later call, including the destructor's, do nothing.
        daemonPid = -1;
    }
}

void LauncherSandbox::RunDaemonAs(uid_t uid) {
    // Opens the temporary folder's mode so the other user can search through it into the launcher
    // and results folders.
    if (chmod(temp.Path().c_str(), 0755) != 0) {
        throw std::system_error(errno, std::generic_category(), "chmod " + temp.Path());
    }
    daemonUser = uid;
}

void LauncherSandbox::UseLauncherDirectory(const std::string& path) {
    fs::create_directories(path);
    // Only later calls such as AddVersion, StartDaemon and LauncherEntries see the new path;
    // agents added earlier stay in the old directory.
    launcherDir = path;
}

std::string LauncherSandbox::AgentScript(const std::string& version) const {
    // Fills both placeholders. For example, version "2" and results folder /tmp/x/results produce
    // results='/tmp/x/results' and version='2' in the script.
    return Replace(Replace(AgentTemplate, "@RESULTS@", resultsDir), "@VERSION@", version);
}

void LauncherSandbox::Sign(const std::string& mode, const std::string& agent) const {
    RunToEnd({signTool, mode, agent});
}

std::string LauncherSandbox::AddAgentDirectory(const std::string& parent, const std::string& name,
                                               const std::string& version,
                                               const AgentOptions& options) const {
    const std::string directory = parent + "/" + name;
    const std::string agent = directory + "/velmor";
    fs::create_directories(directory);
    if (options.kind == AgentKind::Binary) {
        fs::copy_file(binaryAgent, agent);
    } else {
        WriteText(agent, AgentScript(version));
    }
    // The padding is appended before signing, so the signature covers it and the agent still
    // verifies.
    if (options.padding > 0) {
        std::ofstream(agent, std::ios::binary | std::ios::app) << std::string(options.padding, '\n');
    }
    switch (options.signing) {
        case AgentSigning::Detached:
            Sign("detached", agent);
            break;
        case AgentSigning::Footer:
            Sign("footer", agent);
            break;
        case AgentSigning::Trailer:
            Sign("trailer", agent);
            break;
        case AgentSigning::BadDetached: {
            // A valid footer is signed into the agent first; the detached file written next is the
            // part that must fail to verify.
            Sign("footer", agent);
            // A footer-sized file of the right type whose signatures are all zeros.
            std::string footer(4511, '\0');
            footer[4509] = 1;
            WriteText(agent + ".signature", footer);
            break;
        }
        case AgentSigning::None:
            break;
    }
    // When executable is false the mode is 0644, which removes every execute bit, not only the
    // owner's.
    chmod(agent.c_str(), options.executable ? 0755 : 0644);
    // An owner of -1 leaves the file's owner unchanged; otherwise the group is set to the same
    // number as the user.
    if (options.owner != static_cast<uid_t>(-1) && chown(agent.c_str(), options.owner, options.owner) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + agent);
    }
    // The .ready marker is written last, after the agent's content, signature, mode and owner are
    // final.
    if (options.ready) {
        WriteText(directory + "/.ready", "");
    }
    return directory;
}

std::string LauncherSandbox::AddVersion(const std::string& name, const AgentOptions& options) const {
    // The directory name is passed twice, so it also becomes the reported version.
    return AddAgentDirectory(launcherDir, name, name, options);
}

void LauncherSandbox::StartDaemon(const std::string& through) {
    const std::string copy = launcherDir + "/velmor-launcher";
    // Overwriting lets a later StartDaemon replace the copy left by an earlier start.
    fs::copy_file(daemonBinary, copy, fs::copy_options::overwrite_existing);
    if (!through.empty()) {
        // create_symlink throws if `through` already exists.
        fs::create_symlink(copy, through);
    }
    const std::string daemon = through.empty() ? copy : through;
    // The copy gets mode 0755 so that a daemon run as another user (RunDaemonAs) can still read
    // and execute it.
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);

    const std::string outPath = temp.Path("daemon.out");
    const std::string errPath = temp.Path("daemon.err");
    // O_CLOEXEC keeps these descriptors out of the exec; the dup2 calls in the child produce 0, 1
    // and 2 without that flag.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) {
        throw std::system_error(errno, std::generic_category(), "open daemon streams");
    }
    // The daemon passes its environment on: binary agents find the results folder in it.
    std::vector<std::string> environment = extraEnvironment;
    environment.push_back("VELMOR_TEST_RESULTS=" + resultsDir);
    // The extra variables come first, then VELMOR_TEST_RESULTS, then the inherited variables, so a
    // lookup that takes the first match sees the test's overrides.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    // envp, home, parent and maxDescriptor are all prepared before fork, so the child does not
    // need to allocate.
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    const char* const home = launcherDir.c_str();
    const pid_t parent = getpid();
    const long maxDescriptor = sysconf(_SC_OPEN_MAX);
    const pid_t child = fork();
    if (child == 0) {
        // Between fork and exec: async-signal-safe calls only.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl call, the death signal would never arrive; comparing
        // getppid with the saved pid catches that case.
        if (getppid() != parent) {
            _exit(127);
        }
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        for (const auto& [resource, limit] : daemonLimits) {
            if (setrlimit(resource, &limit) != 0) {
                _exit(127);
            }
        }
        // The chdir is needed because, without /proc, the daemon works in the directory it starts
        // in.
        if (withoutProc && (!EnterNamespaceWithoutProc() || chdir(home) != 0)) {
            _exit(127);
        }
        // Last, as leaving root ends the privilege the steps above need.
        if (daemonUser && !BecomeUser(*daemonUser)) {
            _exit(127);
        }
        // Closes every descriptor above 2, including the three originals, so the daemon starts
        // with only the standard streams.
        for (long fd = 3; fd < maxDescriptor; ++fd) {
            close(static_cast<int>(fd));
        }
        // exec keeps the signal mask and any ignored dispositions, so both are reset to their
        // defaults here.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int number = 1; number < NSIG; ++number) {
            if (number != SIGKILL && number != SIGSTOP) {
                signal(number, SIG_DFL);
            }
        }
        // Installed as the last step before execve, so none of the earlier steps run under the
        // filter.
        if (daemonFilter && !daemonFilter->Install()) {
            _exit(127);
        }
        char* const argv[] = {const_cast<char*>(daemon.c_str()), nullptr};
        execve(daemon.c_str(), argv, envp.data());
        _exit(127);
    }
    // errno is saved before the close calls can change it; it is used only when fork failed.
    const int forkError = errno;
    // The parent closes its copies in both outcomes; the child has its own.
    close(in);
    close(out);
    close(err);
    if (child < 0) {
        throw std::system_error(forkError, std::generic_category(), "fork");
    }
    daemonPid = child;
}

void LauncherSandbox::LimitDaemon(int resource, rlim_t soft) {
    struct rlimit limit {};
    if (getrlimit(resource, &limit) != 0) {
        throw std::system_error(errno, std::generic_category(), "getrlimit");
    }
    // RLIM_INFINITY is the largest value an rlim_t holds.
    limit.rlim_max = std::max(limit.rlim_max, soft);
    limit.rlim_cur = soft;
    daemonLimits.emplace_back(resource, limit);
}

bool LauncherSandbox::WaitForTerminationHandler(std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    do {
        const std::string caught = StatusField(daemonPid, "SigCgt");
        // SigCgt is a hexadecimal mask in which bit n-1 stands for signal n. SIGTERM is 15, so bit
        // 14 is tested; a mask ending in 4000 means the signal is caught.
        if (!caught.empty() && ((std::stoull(caught, nullptr, 16) >> (SIGTERM - 1)) & 1) != 0) {
            return true;
        }
        std::this_thread::sleep_for(PollInterval);
    } while (Clock::now() < deadline);
    return false;
}

void LauncherSandbox::Terminate() const {
    if (daemonPid > 0) {
        kill(daemonPid, SIGTERM);
    }
}

std::optional<int> LauncherSandbox::WaitForDaemonExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
        int status = 0;
        // WNOHANG turns this into a poll: it returns 0 while the daemon runs and its pid once the
        // daemon is reaped.
        const pid_t reaped = waitpid(daemonPid, &status, WNOHANG);
        if (reaped == daemonPid) {
            daemonPid = -1;
            return status;
        }
        // EINTR is retried; any other error, such as ECHILD, returns nothing at once.
        if (reaped < 0 && errno != EINTR) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (Clock::now() < deadline);
    return std::nullopt;
}

int LauncherSandbox::DaemonThreads() const {
    const std::string threads = StatusField(daemonPid, "Threads");
    // -1 when the status file has no Threads line, for example after the daemon has been reaped.
    return threads.empty() ? -1 : std::stoi(threads);
}

std::string LauncherSandbox::DaemonOutput() const {
    // Standard output comes first and error second, so the lines are not interleaved by time.
    const std::string output =
        ReadWholeFile(temp.Path("daemon.out")) + ReadWholeFile(temp.Path("daemon.err"));
    if (!withoutProc) {
        return output;
    }
    // A sanitizer's runtime notes at every start that it cannot read /proc/self/exe.
    std::string kept;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // A line is dropped only if it starts with "==" and contains the warning. Each kept line
        // gets a newline, so output without a final newline gains one.
        const bool note = line.starts_with("==") &&
                          line.find("==WARNING: reading executable name failed") != std::string::npos;
        if (!note) {
            kept += line + "\n";
        }
    }
    return kept;
}

std::vector<AgentStart> LauncherSandbox::Starts() const {
    std::vector<AgentStart> starts;
    std::error_code ignored;
    // A missing results folder sets `ignored` and yields no entries instead of throwing.
    for (const auto& entry : fs::directory_iterator(resultsDir, ignored)) {
        const std::string name = entry.path().filename().string();
        // Names containing .tmp are records still being written.
        if (name.rfind("start-", 0) != 0 || name.find(".tmp") != std::string::npos) {
            continue;
        }
        std::map<std::string, std::string> fields;
        std::istringstream lines(ReadWholeFile(entry.path().string()));
        for (std::string line; std::getline(lines, line);) {
            const size_t equals = line.find('=');
            if (equals != std::string::npos) {
                fields[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        AgentStart start;
        start.version = fields["version"];
        // Missing fields keep the AgentStart defaults: argc -1, pid 0, startNs 0 and empty
        // strings.
        start.argc = fields["argc"].empty() ? -1 : std::stoi(fields["argc"]);
        start.args = fields["args"];
        start.cwd = fields["cwd"];
        start.pid = fields["pid"].empty() ? 0 : static_cast<pid_t>(std::stol(fields["pid"]));
        start.umask = fields["umask"];
        start.entries = fields["entries"];
        start.startNs = fields["start_ns"].empty() ? 0 : std::stoll(fields["start_ns"]);
        starts.push_back(start);
    }
    // Sorted by the recorded start time, because the directory listing has no useful order.
    std::sort(starts.begin(), starts.end(),
              [](const AgentStart& a, const AgentStart& b) { return a.startNs < b.startNs; });
    return starts;
}

std::vector<AgentStart> LauncherSandbox::WaitForStarts(size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    std::vector<AgentStart> starts = Starts();
    // Reads at least once, and may return fewer than `count` starts after the deadline.
    while (starts.size() < count && Clock::now() < deadline) {
        std::this_thread::sleep_for(PollInterval);
        starts = Starts();
    }
    return starts;
}

void LauncherSandbox::StopAgent(const std::string& version) const {
    // The empty file is the request; the agent of that version deletes it when it acts on it.
    WriteText(resultsDir + "/stop-" + version, "");
}

std::optional<int64_t> LauncherSandbox::WaitForAgentExit(pid_t pid, std::chrono::milliseconds limit) const {
    const std::string path = resultsDir + "/exit-" + std::to_string(pid);
    const auto deadline = Clock::now() + limit;
    do {
        // The agent renames the exit file into place, so once the file exists it holds the whole
        // timestamp.
        if (fs::exists(path)) {
            return std::stoll(ReadWholeFile(path));
        }
        std::this_thread::sleep_for(PollInterval);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

std::optional<int> LauncherSandbox::ReapOrphan(pid_t pid, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    do {
        int status = 0;
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            return status;
        }
        // ECHILD: not (yet) a child of this process; the daemon may still be ending.
        std::this_thread::sleep_for(PollInterval);
    } while (Clock::now() < deadline);
    return std::nullopt;
}

std::vector<std::string> LauncherSandbox::ExtraDescriptors(pid_t pid) const {
    std::vector<std::string> extra;
    for (const std::string& descriptor : DescriptorsBeyondStandardStreams(pid)) {
        // Matches the end of the "number -> target" text, so the script the shell reads is not
        // counted.
        const bool script =
            descriptor.ends_with("/velmor") || descriptor.ends_with(" -> /memfd:velmor (deleted)");
        if (!script) {
            extra.push_back(descriptor);
        }
    }
    return extra;
}

std::vector<std::string> LauncherSandbox::LauncherEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(launcherDir)) {
        const std::string name = entry.path().filename().string();
        // Leaves out the daemon copy that StartDaemon places here.
        if (name != "velmor-launcher") {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace QuorvTest
