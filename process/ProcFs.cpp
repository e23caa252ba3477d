#include "process/ProcFs.h"

#include <mntent.h>
#include <strings.h>

#include <cstdio>
#include <stdexcept>

#include "core/Exception.h"
#include "core/Path.h"
#include "filesystem/Directory.h"
#include "filesystem/File.h"
#include "filesystem/StreamIterator.h"

namespace {

// An array rather than a std::wstring, so that it is ready before any dynamic
// initialisation that might already look for the mount.
constexpr wchar_t mtab_path[] = L"/etc/mtab";

using MountTableIterator = StatefulStreamIterator<mntent, _IO_FILE>;

FILE* OpenMountTable(const char* path) { return setmntent(path, "ro"); }

}  // namespace

std::string ProcFs::_path;
std::shared_ptr<ProcFs> ProcFs::_instance;
std::mutex ProcFs::_instance_lock;

ProcFs::ProcFs(FrameworkInterface* iface) {
    // Whatever is mounted there (or nothing): a directory called /proc is taken as the mount.
    if (Directory::Exists(iface, L"/proc")) {
        _path = "/proc";
        return;
    }
    if (!File::Exists(iface, std::wstring(mtab_path))) {
        QUORV_THROW(std::runtime_error, "Unable to find mounted proc filesystem");
    }

    MountTableIterator table(iface, Misc::Path::SystemPath(mtab_path), OpenMountTable, endmntent,
                             getmntent, true);
    mntent* entry = nullptr;
    while (table.Next(&entry)) {
        if (strcasecmp(entry->mnt_fsname, "proc") == 0) {
            _path = entry->mnt_dir;
            return;
        }
    }
    QUORV_THROW(std::runtime_error, "Unable to find mounted proc filesystem");
}

std::shared_ptr<ProcFs> ProcFs::GetInstance(FrameworkInterface* iface) {
    const std::lock_guard<std::mutex> lock(_instance_lock);
    if (!_instance) {
        _instance = std::make_shared<ProcFs>(iface);
    }
    return _instance;
}
