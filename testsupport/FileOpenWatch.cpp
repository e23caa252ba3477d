#include "testsupport/FileOpenWatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace QuorvTest {

FileOpenWatch::FileOpenWatch(const std::vector<std::string>& paths)
    : inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string& path : paths) {
        if (!inotify || inotify_add_watch(inotify.Get(), path.c_str(), IN_OPEN) < 0) {
            throw std::system_error(errno, std::generic_category(), "watch " + path);
        }
    }
}

bool FileOpenWatch::AnyOpened() const {
    alignas(struct inotify_event) char events[4096];
    return read(inotify.Get(), events, sizeof events) > 0;
}

}  // namespace QuorvTest
