/*
 * Writes "2" to the kernel's drop_caches control, either once through DropCaches or repeatedly on
 * a background thread; that thread's loop checks an atomic flag, which Stop sets before joining.
 */
#include "testsupport/CacheDrops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/FileDescriptor.h"

namespace QuorvTest {

bool DropCaches(std::string* failure) {
    constexpr const char* Control = "/proc/sys/vm/drop_caches";
    // "2": reclaimable slab objects, dentries and inodes among them; the page cache stays.
    const FileDescriptor control(open(Control, O_WRONLY | O_CLOEXEC));
    if (control && write(control.Get(), "2", 1) == 1) {
        return true;
    }
    if (failure != nullptr) {
        *failure =
            std::string("cannot drop the kernel's caches through ") + Control + ": " + std::strerror(errno);
    }
    return false;
}

RepeatedCacheDrops::RepeatedCacheDrops(std::chrono::milliseconds interval)
    : thread([this, interval] {
          // The flag is read only between sleeps, so Stop can wait up to one interval plus one
          // drop.
          while (!stopping.load()) {
              if (DropCaches()) {
                  ++drops;
              }
              std::this_thread::sleep_for(interval);
          }
      }) {}

RepeatedCacheDrops::~RepeatedCacheDrops() { Stop(); }

// A second call, from Stop and then the destructor, only sets the flag and rereads the count,
// because the thread is no longer joinable.
long RepeatedCacheDrops::Stop() {
    stopping = true;
    if (thread.joinable()) {
        thread.join();
    }
    return drops.load();
}

}  // namespace QuorvTest
