#pragma once
// Whether anybody opened one of a few files, through inotify: the witness of tests
// that require a device node or a FIFO never to be opened, since an open of one can
// act (a watchdog arms, a tape rewinds) or block. Looking at a file by stat or by a
// path-only descriptor is no open.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/FileDescriptor.h"

namespace QuorvTest {

class FileOpenWatch {
public:
    // Watches each of `paths` from now on. Throws std::system_error when inotify
    // cannot watch one.
    explicit FileOpenWatch(const std::vector<std::string>& paths);

    // Whether one of the files was opened since the watch began, or since the last call
    // (of this or of Opens).
    bool AnyOpened() const;
    // How many opens of the files were seen since the watch began, or since the last
    // call. Opens of one file that follow each other between two calls may count once:
    // inotify merges identical events that have not been read yet.
    size_t Opens() const;
    // Blocks until one of the files is opened (or was, since the last call); false when
    // none was within `limit`. The moment a test acts right after another process has
    // begun to work on a file.
    bool WaitForOpen(std::chrono::milliseconds limit) const;

private:
    FileDescriptor inotify;
};

}  // namespace QuorvTest
