#pragma once
// Catches, through inotify, the moment just after another process has read the whole
// of one file: the launcher's race tests replace or rewrite an agent binary right
// then, between the daemon's read and whatever it does next.

#include <sys/types.h>

#include <chrono>
#include <string>

namespace QuorvTest {

class FileReadWatch {
public:
    // Watches the regular file `path`, which nobody but the process waited for may
    // read meanwhile. Throws std::system_error when inotify cannot watch it.
    explicit FileReadWatch(const std::string& path);
    ~FileReadWatch();
    FileReadWatch(const FileReadWatch&) = delete;
    FileReadWatch& operator=(const FileReadWatch&) = delete;

    // Blocks until process `reader` has read the file to its end (its descriptor's
    // position reached the file's size, or it closed the file after reading); false
    // when that did not happen within `limit`.
    bool WaitUntilReadBy(pid_t reader, std::chrono::milliseconds limit);

private:
    bool HasReadToTheEnd(pid_t reader) const;

    std::string path;  // canonical, as /proc/<pid>/fd shows it
    off_t size = 0;
    int inotify = -1;
};

}  // namespace QuorvTest
