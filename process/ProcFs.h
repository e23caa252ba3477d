#pragma once
// Where the proc file system is mounted, found once per process and published in
// ProcFs::_path. The process information readers call GetInstance before they build
// a path under the mount and then read _path.

#include <memory>
#include <mutex>
#include <string>

#include "core/FrameworkInterface.h"

class ProcFs {
public:
    // Searches for the mount ("/proc" when it is a directory, else the first entry of
    // the mount table "/etc/mtab" whose device is "proc", case ignored) and sets _path;
    // throws std::runtime_error when there is none. The host serves only the existence
    // tests and the mount-table reader's yields. Only GetInstance should call it: it
    // writes _path without a lock.
    explicit ProcFs(FrameworkInterface* iface);

    // The one instance, created by the first call that succeeds; the host reaches the
    // search only on that call. A failed search leaves no trace, so the next call
    // searches again. Safe from any thread.
    static std::shared_ptr<ProcFs> GetInstance(FrameworkInterface* iface);

    // The mount directory (UTF-8), empty until the first successful search and fixed from
    // then on. Read it only after a GetInstance call has returned.
    static std::string _path;

private:
    static std::shared_ptr<ProcFs> _instance;
    static std::mutex _instance_lock;  // guards the creation of _instance (and the write of _path)
};
