// The directory size members of QuorvFramework::FileInfo: DirList walks that add up the
// sizes of regular files.

#include <string>

#include "core/FrameworkObject.h"
#include "filesystem/DirList.h"
#include "filesystem/FileInfo.h"

namespace QuorvFramework {

uint64_t FileInfo::GetRecursiveSize(
    FrameworkInterface* const& iface, unsigned int maxDepth, const std::shared_ptr<Event>& stopEvent,
    const std::vector<std::wstring>& blacklist,
    const std::function<bool(const QuorvFramework::FileInfo&)>& exclude) const {
    if (!IsDir()) {
        return GetSize();
    }
    uint64_t total = 0;
    DirList walk(iface, filePath, stopEvent, true, true);
    walk.Run(maxDepth, [&](const FileInfo& entry) {
        // The walk hands over directories and regular files only, and enters no link.
        if (entry.IsFile() && !exclude(entry)) {
            total += entry.GetSize();
            return true;
        }
        // Decides whether a directory is entered; for any other entry the answer changes nothing.
        return !IsBlacklisted(iface, blacklist, entry.FilePath());
    });
    return total;
}

uint64_t FileInfo::GetContainingDirSize(FrameworkInterface* const& iface, unsigned int maxDepth,
                                        const std::shared_ptr<Event>& stopEvent, bool verbose) const {
    // An empty dirName has two sources: a path whose only '/' leads it ("/name", under the
    // root) and a bare relative name without any '/', which lies in the working directory.
    std::wstring root;
    if (!dirName.empty()) {
        root = dirName + L"/";
    } else if (filePath.find(L'/') == std::wstring::npos) {
        root = L"./";
    } else {
        root = L"/";
    }
    uint64_t total = 0;
    DirList walk(iface, root, stopEvent, true, verbose);
    walk.Run(maxDepth, [&total](const FileInfo& entry) {
        if (entry.IsFile()) {
            total += entry.GetSize();
        }
        return true;
    });
    return total;
}

bool FileInfo::IsBlacklisted(FrameworkInterface* iface, const std::vector<std::wstring>& blacklist,
                             const std::wstring& path) {
    FrameworkInterface* const host = iface != nullptr ? iface : FrameworkObject::default_iface;
    for (const std::wstring& pattern : blacklist) {
        host->YieldCPU();
        if (DirList::IsPathMatch(pattern.c_str(), path.c_str())) {
            return true;
        }
    }
    return false;
}

}  // namespace QuorvFramework
