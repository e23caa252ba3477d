/*
 * Counts open events on one nonblocking inotify descriptor that carries an IN_OPEN watch per path.
 * Opens drains the queued events, and AnyOpened and WaitForOpen both go through it, so each call
 * consumes the events it sees.
 */
#include "testsupport/FileOpenWatch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace QuorvTest {

FileOpenWatch::FileOpenWatch(const std::vector<std::string>& paths)
    : inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& path : paths) {
        // Checking the descriptor inside the loop reports a failed inotify_init1 on the first
        // path; with no paths, that failure goes unreported.
        if (!inotify || inotify_add_watch(inotify.Get(), path.c_str(), IN_OPEN) < 0) {
            throw std::system_error(errno, std::generic_category(), "watch " + path);
        }
    }
}

bool FileOpenWatch::AnyOpened() const { return Opens() > 0; }

bool FileOpenWatch::WaitForOpen(std::chrono::milliseconds limit) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    while (!AnyOpened()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd events{inotify.Get(), POLLIN, 0};
        // Poll only wakes the loop; the events are read by AnyOpened on the next pass.
        poll(&events, 1, static_cast<int>(left.count()));
    }
    return true;
}

size_t FileOpenWatch::Opens() const {
    size_t opens = 0;
    alignas(struct inotify_event) char events[4096];
    while (true) {
        const ssize_t count = read(inotify.Get(), events, sizeof events);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // On the nonblocking descriptor an empty queue ends the read with EAGAIN, and the count is
        // returned.
        if (count <= 0) {
            return opens;
        }
        for (size_t at = 0; at < static_cast<size_t>(count);) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
            // An overflow dropped events, which can only have been opens.
            opens += (event->mask & (IN_OPEN | IN_Q_OVERFLOW)) != 0 ? 1 : 0;
            at += sizeof(struct inotify_event) + event->len;
        }
    }
}

}  // namespace QuorvTest
