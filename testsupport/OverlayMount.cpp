#include "testsupport/OverlayMount.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace QuorvTest {

namespace {

std::string Join(const std::string& directory, const std::string& name) {
    return name.empty() ? directory : directory + "/" + name;
}

}  // namespace

OverlayMount::OverlayMount() {
    for (const char* layer : {"lower", "upper", "work", "merged"}) {
        const std::string path = temp.Path(layer);
        if (mkdir(path.c_str(), 0755) != 0) {
            throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
        }
    }
}

OverlayMount::~OverlayMount() { Unmount(); }

bool OverlayMount::Mount(const std::string& extraOptions) {
    if (mounted) {
        return true;
    }
    // The temporary folder's path holds neither ',' nor ':', which the options would
    // take for separators.
    std::string options = "lowerdir=" + temp.Path("lower") + ",upperdir=" + temp.Path("upper") +
                          ",workdir=" + temp.Path("work");
    if (!extraOptions.empty()) {
        options += "," + extraOptions;
    }
    if (mount("overlay", temp.Path("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
        const int error = errno;
        failure = "cannot mount an overlay (" + options + "): " + std::strerror(error);
        return false;
    }
    mounted = true;
    failure.clear();
    return true;
}

void OverlayMount::Unmount() {
    if (!mounted) {
        return;
    }
    // Lazily, should something of a failed test still use it: the layers can go anyway.
    if (umount2(temp.Path("merged").c_str(), 0) != 0) {
        umount2(temp.Path("merged").c_str(), MNT_DETACH);
    }
    mounted = false;
}

std::string OverlayMount::LowerPath(const std::string& name) const { return Join(temp.Path("lower"), name); }

std::string OverlayMount::UpperPath(const std::string& name) const { return Join(temp.Path("upper"), name); }

std::string OverlayMount::MergedPath(const std::string& name) const {
    return Join(temp.Path("merged"), name);
}

}  // namespace QuorvTest
