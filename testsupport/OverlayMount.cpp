/*
 * Builds an overlay mount for a test inside a TempDir. The constructors decide where the lower,
 * upper and work directories lie (plain folders, tmpfs mounts or a loop-mounted ext4) and create
 * them, throwing std::runtime_error when a directory cannot be made. A layer file system that
 * cannot be mounted does not throw: the reason is kept in layersFailure, and Mount reports it
 * instead of mounting. Mount builds the lowerdir, upperdir and workdir options and mounts at the
 * merged folder. Unmount and the destructor undo it, the overlay before the tmpfs mounts beneath
 * it.
 */
#include "testsupport/OverlayMount.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace QuorvTest {

namespace {

// An empty name yields the directory itself, e.g. Join("/t/upper", "") is "/t/upper", not
// "/t/upper/".
std::string Join(const std::string& directory, const std::string& name) {
    return name.empty() ? directory : directory + "/" + name;
}

void MakeDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0755) != 0) {
        throw std::runtime_error("mkdir " + path + ": " + std::strerror(errno));
    }
}

// Unmounts `path`; lazily, should something of a failed test still use it, so that the
// folders can go anyway.
void UnmountOrDetach(const std::string& path) {
    // A plain unmount fails, e.g. with EBUSY, while something under the mount is still open; the
    // detach then takes it out of the tree anyway.
    if (umount2(path.c_str(), 0) != 0) {
        umount2(path.c_str(), MNT_DETACH);
    }
}

}  // namespace

OverlayMount::OverlayMount(Layers layers) {
    MakeDirectory(temp.Path("merged"));
    std::string upperHome = temp.Path();
    lower = temp.Path("lower");
    // On failure, lower stays the plain folder in the temporary folder, and layersFailure makes
    // Mount fail.
    if (layers == Layers::TwoFileSystems && MountLayerFileSystems()) {
        lower = lowerFileSystem->Path("lower");
        upperHome = temp.Path("upper-fs");
    }
    if (layers == Layers::LowerOnTmpfs && MountLowerTmpfs()) {
        lower = temp.Path("lower-fs/lower");
    }
    // upperHome is the temporary folder itself unless the upper tmpfs was mounted, so upper and
    // work always share one file system, as overlayfs requires.
    upper = Join(upperHome, "upper");
    work = Join(upperHome, "work");
    for (const std::string& layer : {lower, upper, work}) {
        MakeDirectory(layer);
    }
    lowerdirs = lower;
}

OverlayMount::OverlayMount(const std::vector<std::string>& lowerLayers) {
    MakeDirectory(temp.Path("merged"));
    // .at(0) throws std::out_of_range for an empty list.
    lower = lowerLayers.at(0);
    for (const std::string& layer : lowerLayers) {
        // The layers are joined with ':' in the given order, e.g. {"/a", "/b"} gives "/a:/b".
        lowerdirs += (lowerdirs.empty() ? "" : ":") + layer;
    }
    std::string upperHome = temp.Path();
    if (MountUpperFileSystem()) {
        upperHome = temp.Path("upper-fs");
    }
    upper = Join(upperHome, "upper");
    work = Join(upperHome, "work");
    MakeDirectory(upper);
    MakeDirectory(work);
}

bool OverlayMount::MountLayerFileSystems() {
    lowerFileSystem.emplace(std::vector<std::string>{"mkfs.ext4", "-q"}, "ext4", 64);
    if (!lowerFileSystem->Mount()) {
        layersFailure = "cannot mount the lower layer's ext4: " + lowerFileSystem->Failure();
        // Dropped, since the overlay will not be mounted over it.
        lowerFileSystem.reset();
        return false;
    }
    if (!MountUpperFileSystem()) {
        lowerFileSystem.reset();
        return false;
    }
    return true;
}

bool OverlayMount::MountUpperFileSystem() {
    upperFileSystemMounted = MountTmpfs("upper-fs", "upper");
    return upperFileSystemMounted;
}

bool OverlayMount::MountLowerTmpfs() {
    lowerTmpfsMounted = MountTmpfs("lower-fs", "lower");
    return lowerTmpfsMounted;
}

bool OverlayMount::MountTmpfs(const std::string& home, const char* layer) {
    const std::string path = temp.Path(home);
    MakeDirectory(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        layersFailure = std::string("cannot mount the ") + layer + " layer's tmpfs: " + std::strerror(errno);
        return false;
    }
    return true;
}

OverlayMount::~OverlayMount() {
    Unmount();
    // The overlay goes first, as it keeps its layers' file systems busy.
    if (upperFileSystemMounted) {
        UnmountOrDetach(temp.Path("upper-fs"));
    }
    if (lowerTmpfsMounted) {
        UnmountOrDetach(temp.Path("lower-fs"));
    }
}

bool OverlayMount::Mount(const std::string& extraOptions) {
    if (mounted) {
        return true;
    }
    if (!layersFailure.empty()) {
        failure = layersFailure;
        return false;
    }
    // The temporary folders' paths hold neither ',' nor ':', which the options would
    // take for separators.
    std::string options = "lowerdir=" + lowerdirs + ",upperdir=" + upper + ",workdir=" + work;
    if (!extraOptions.empty()) {
        options += "," + extraOptions;
    }
    if (mount("overlay", MergedPath().c_str(), "overlay", 0, options.c_str()) != 0) {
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
    UnmountOrDetach(MergedPath());
    mounted = false;
}

std::string OverlayMount::LowerPath(const std::string& name) const { return Join(lower, name); }

std::string OverlayMount::UpperPath(const std::string& name) const { return Join(upper, name); }

std::string OverlayMount::MergedPath(const std::string& name) const {
    return Join(temp.Path("merged"), name);
}

}  // namespace QuorvTest
