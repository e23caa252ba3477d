#include "testsupport/WithoutProc.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string_view>

#include "core/FileDescriptor.h"

namespace QuorvTest {

namespace {

// Exit status of a child that could not leave /proc behind; any other status comes
// with the body's text.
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

}  // namespace

bool EnterNamespaceWithoutProc() {
    // Private, so that the detach below stays in this namespace.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    // Mounts may be stacked on /proc: each detach uncovers the one below.
    while (umount2("/proc", MNT_DETACH) == 0) {
    }
    return access("/proc/self", F_OK) != 0 && errno == ENOENT;
}

std::optional<std::string> RunWithoutProc(const std::function<std::string()>& body) {
    int ends[2];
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
        if (!EnterNamespaceWithoutProc()) {
            _exit(NoNamespace);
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
    writer.Reset();
    std::string text;
    char buffer[4096];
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
    if (WIFEXITED(status) && WEXITSTATUS(status) == NoNamespace && text.empty()) {
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        text += " (the child ended with wait status " + std::to_string(status) + ")";
    }
    return text;
}

}  // namespace QuorvTest
