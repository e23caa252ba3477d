/*
 * Waits until a given process has read a file to its end, using two signals. One is inotify access
 * and close-without-write events on the canonical path. The other is the offset that
 * /proc/<pid>/fdinfo shows for each of the reader's descriptors linked to that path. The size is
 * taken once in the constructor, so any position at or past that size counts as the end.
 */
#include "testsupport/FileReadWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace QuorvTest {

namespace fs = std::filesystem;

FileReadWatch::FileReadWatch(const std::string& watched) : path(fs::canonical(watched).string()) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "stat " + path);
    }
    size = status.st_size;
    inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify < 0 || inotify_add_watch(inotify, path.c_str(), IN_ACCESS | IN_CLOSE_NOWRITE) < 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        if (inotify >= 0) {
            close(inotify);
        }
        throw std::system_error(error, std::generic_category(), "inotify on " + path);
    }
}

FileReadWatch::~FileReadWatch() { close(inotify); }

bool FileReadWatch::WaitUntilReadBy(pid_t reader, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    bool accessed = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd ready{inotify, POLLIN, 0};
        // A timeout or an interrupted poll loops back to the deadline check.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        alignas(inotify_event) char buffer[4096];
        // A failed read gives -1, and the loop then does nothing.
        const ssize_t length = read(inotify, buffer, sizeof buffer);
        for (ssize_t at = 0; at < length;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // A close after reading ends a read of the whole file (the readers waited
            // for read files whole); an access may be the last read of a descriptor
            // that stays open.
            if ((event->mask & IN_CLOSE_NOWRITE) != 0 && accessed) {
                return true;
            }
            accessed = accessed || (event->mask & IN_ACCESS) != 0;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        // The fdinfo check catches a reader that has read to the end but keeps the file open, for
        // which no close event comes.
        if (accessed && HasReadToTheEnd(reader)) {
            return true;
        }
    }
}

bool FileReadWatch::HasReadToTheEnd(pid_t reader) const {
    const std::string process = "/proc/" + std::to_string(reader);
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(process + "/fd", ignored)) {
        // Links in /proc/<pid>/fd are resolved paths, which is why the constructor stored the
        // canonical path.
        if (fs::read_symlink(entry.path(), ignored) != path) {
            continue;
        }
        std::ifstream info(process + "/fdinfo/" + entry.path().filename().string());
        for (std::string key; info >> key;) {
            long long position = -1;
            // For example, a 100-byte file read whole shows "pos: 100", which counts; "pos: 40"
            // moves on to the reader's other descriptors.
            if (key == "pos:" && info >> position && position >= size) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace QuorvTest
