/*
 * Builds test trees through directory descriptors, opening each level relative to the one before,
 * and snapshots a tree by walking it with an explicit stack of relative paths. Any failure while
 * building throws with the depth and the errno text. The snapshot instead silently skips
 * directories it cannot open.
 */
#include "testsupport/Trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/FileDescriptor.h"
#include "testsupport/TempDir.h"

namespace QuorvTest {

namespace {

// The message takes errno as it stands, so this is called straight after the failing system call.
[[noreturn]] void Fail(const std::string& what, int level) {
    throw std::runtime_error(what + " at level " + std::to_string(level) + ": " + std::strerror(errno));
}

void MakeFile(int directoryFd, const char* name, int level) {
    // The descriptor is only tested and then closed; without O_EXCL an existing file is opened and
    // left as it is.
    if (!FileDescriptor(openat(directoryFd, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0600))) {
        Fail(std::string("cannot make the file ") + name, level);
    }
}

}  // namespace

void MakeBranchingTree(const std::string& root, int levels, int sides) {
    FileDescriptor level(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int depth = 0; depth < levels; ++depth) {
        // Checked at the top of each pass, so a failed open of the previous level's "d" is
        // reported with the next depth.
        if (!level) {
            Fail("cannot open the directory", depth);
        }
        MakeFile(level.Get(), "f", depth);
        for (int side = 0; side < sides; ++side) {
            // Formatted rather than "s" + std::to_string(side), on which g++ 12 at -O3
            // warns of an overlapping copy that cannot happen (-Wrestrict).
            const std::string name = fmt::format("s{}", side);
            if (mkdirat(level.Get(), name.c_str(), 0700) != 0) {
                Fail("cannot make " + name, depth);
            }
            const FileDescriptor sideDirectory(
                openat(level.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!sideDirectory) {
                Fail("cannot open " + name, depth);
            }
            MakeFile(sideDirectory.Get(), "a", depth);
            MakeFile(sideDirectory.Get(), "b", depth);
        }
        if (mkdirat(level.Get(), "d", 0700) != 0) {
            Fail("cannot make d", depth);
        }
        // The new descriptor is opened through the old one before the assignment closes the old
        // one.
        level = FileDescriptor(openat(level.Get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
}

std::map<std::string, std::string> TreeSnapshot(const std::string& root, bool modes) {
    std::map<std::string, std::string> entries;
    // The empty relative path stands for `root` itself; children pushed later are popped first, so
    // the walk goes depth first.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = pending.back();
        pending.pop_back();
        DIR* const directory = opendir((root + "/" + relative).c_str());
        if (directory == nullptr) {
            continue;
        }
        while (const dirent* entry = readdir(directory)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string child = relative.empty() ? name : relative + "/" + name;
            const std::string path = root + "/" + child;
            struct stat status {};
            lstat(path.c_str(), &status);
            // operator[] creates the entry empty, so without `modes` every description below is
            // appended to an empty string.
            std::string& description = entries[child];
            if (modes) {
                // A regular file of mode 0644 gives "100644 ", with the file-type bits included,
                // ahead of its content.
                description = fmt::format("{:o} ", status.st_mode);
            }
            if (S_ISDIR(status.st_mode)) {
                description += "<dir>";
                pending.push_back(child);
            } else if (S_ISLNK(status.st_mode)) {
                char target[4096];
                // readlink does not add a NUL, so only `length` bytes are taken, and a failure
                // gives an empty target.
                const ssize_t length = readlink(path.c_str(), target, sizeof target);
                description += "-> " + std::string(target, length > 0 ? static_cast<size_t>(length) : 0);
            } else if (S_ISREG(status.st_mode)) {
                description += ReadWholeFile(path);
            } else {
                description += "<special>";
            }
        }
        closedir(directory);
    }
    return entries;
}

}  // namespace QuorvTest
