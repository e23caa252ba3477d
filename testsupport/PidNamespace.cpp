#include "testsupport/PidNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "core/FileDescriptor.h"

namespace QuorvTest {

namespace {

// Exit status of a child that could not make the namespace.
constexpr int NoNamespace = 125;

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

int WaitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

[[noreturn]] void RunBody(const std::function<std::string()>& body, int writer) {
    std::string text;
    try {
        text = body();
    } catch (const std::exception& error) {
        text = std::string("threw: ") + error.what();
    } catch (...) {
        text = "threw";
    }
    WriteAll(writer, text);
    _exit(0);
}

}  // namespace

std::optional<PidNamespaceRun> RunAsFirstProcessOfNewPidNamespace(const std::function<std::string()>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return PidNamespaceRun{"pipe failed, errno " + std::to_string(errno)};
    }
    FileDescriptor reader(ends[0]);
    FileDescriptor writer(ends[1]);
    const pid_t child = fork();
    if (child < 0) {
        return PidNamespaceRun{"fork failed, errno " + std::to_string(errno)};
    }
    if (child == 0) {
        reader.Reset();
        // Only the children made from here on enter the namespace.
        if (unshare(CLONE_NEWPID) != 0) {
            _exit(NoNamespace);
        }
        const pid_t first = fork();
        if (first < 0) {
            WriteAll(writer.Get(), "fork in the namespace failed, errno " + std::to_string(errno));
            _exit(1);
        }
        if (first == 0) {
            RunBody(body, writer.Get());
        }
        const int status = WaitFor(first);
        if (status != 0) {
            WriteAll(writer.Get(), " (the namespace's first process ended with wait status " +
                                       std::to_string(status) + ")");
        }
        _exit(0);
    }
    writer.Reset();
    PidNamespaceRun run;
    run.parentPid = child;
    char buffer[4096];
    for (ssize_t count = 0; (count = read(reader.Get(), buffer, sizeof buffer)) != 0;) {
        if (count < 0 && errno != EINTR) {
            break;
        }
        if (count > 0) {
            run.text.append(buffer, static_cast<size_t>(count));
        }
    }
    const int status = WaitFor(child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == NoNamespace && run.text.empty()) {
        return std::nullopt;
    }
    if (status != 0) {
        run.text += " (the child ended with wait status " + std::to_string(status) + ")";
    }
    return run;
}

}  // namespace QuorvTest
