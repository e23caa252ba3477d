/*
 * Runs test code and programs in forked children. RunInChild passes the body's text back through a
 * pipe and reads it to end-of-file before reaping. AwaitChildUntil polls with WNOHANG until a
 * deadline, then kills. RunProgram forks and executes a path directly. Children leave by _exit or
 * exec, so the parent's buffered output and exit handlers are not run a second time by them.
 */
#include "testsupport/ChildRun.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>
#include <thread>

#include "core/FileDescriptor.h"

namespace QuorvTest {

namespace {

// Exit status of a child whose `prepare` failed; any other status comes with a text.
constexpr int NotPrepared = 125;

// Loops past short writes and EINTR; any other error or a zero-byte write stops it, so the parent
// then receives a shortened text.
void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t count = write(fd, text.data(), text.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(count));
    }
}

}  // namespace

std::optional<std::string> RunInChild(const std::function<bool()>& prepare,
                                      const std::function<std::string()>& body) {
    int ends[2];
    // O_CLOEXEC keeps the write end out of any program the body executes, so such a program cannot
    // hold it open and delay the parent's end-of-file.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return "pipe failed, errno " + std::to_string(errno);
    }
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    const pid_t child = fork();
    if (child < 0) {
        return "fork failed, errno " + std::to_string(errno);
    }
    if (child == 0) {
        reader.Reset();
        if (!prepare()) {
            _exit(NotPrepared);
        }
        std::string text;
        try {
            text = body();
        } catch (const std::exception& error) {
            text = std::string("threw: ") + error.what();
        } catch (...) {
            text = "threw";
        }
        WriteAll(writer.Get(), text);
        _exit(0);
    }
    // The parent must drop its own write end, or the read loop would never see end-of-file.
    writer.Reset();
    std::string text;
    char buffer[4096];
    // Reads until end-of-file, which comes once the child has exited. EINTR retries; any other
    // error ends the text early.
    for (ssize_t count = 0; (count = read(reader.Get(), buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno != EINTR) {
            break;
        }
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
        }
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return text + " (the child was lost, errno " + std::to_string(errno) + ")";
        }
    }
    // Status 125 means a failed prepare only when no text came; with text it falls through and is
    // reported with its wait status.
    if (WIFEXITED(status) && WEXITSTATUS(status) == NotPrepared && text.empty()) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += " (the child ended with wait status " + std::to_string(status) + ")";
    }
    return text;
}

// Polls every 2 ms because waitpid has no timeout. After the deadline the child gets SIGKILL and
// is reaped, so it does not stay a zombie.
std::optional<int> AwaitChildUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return status;
        }
        if (ended < 0 && errno != EINTR) {
            return std::nullopt;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int RunProgram(const std::vector<std::string>& argv, bool quiet) {
    // The pointer array is built before fork, so the child does not allocate before execv.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        // Between fork and exec: async-signal-safe calls only.
        if (quiet) {
            // If /dev/null cannot be opened, the program still runs and writes to the inherited
            // standard output.
            const int nowhere = open("/dev/null", O_WRONLY);
            if (nowhere >= 0) {
                dup2(nowhere, STDOUT_FILENO);
            }
        }
        execv(args[0], args.data());
        // 127 is the shell's status for a command that could not be executed.
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace QuorvTest
