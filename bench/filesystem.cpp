// Directory removal and walking on a large tree beside the system tools that do the same:
// Directory::Delete beside `rm -rf`, a DirList walk beside `find` (plain, and made to
// lstat every entry as the walk does). The tree holds 100,000 empty files in 1,000
// directories; the removals run on 100,000 empty directories in 1,000 as well, where
// what a removal does per directory shows. Each removal gets a fresh tree, built untimed.
// Then what telling renumbered directories apart costs: a removal of 10,000 directories
// on an overlay whose layers lie on two file systems, while the kernel evicts what nobody
// holds (so that directories come back renumbered) and while it does not, and one such
// decision alone. These need root, a loop device and overlayfs; elsewhere they report
// an error and are left out.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Event.h"
#include "core/FileDescriptor.h"
#include "core/FileHandleBuffer.h"
#include "filesystem/DirList.h"
#include "filesystem/Directory.h"
#include "filesystem/DirectoryIdentity.h"
#include "testsupport/CacheDrops.h"
#include "testsupport/ChildRun.h"
#include "testsupport/LoopMount.h"
#include "testsupport/OverlayMount.h"
#include "testsupport/SyscallFailure.h"
#include "testsupport/TempDir.h"

extern char** environ;

namespace {

constexpr int Directories = 1000;
constexpr int FilesPerDirectory = 100;

// What the directories of a tree hold.
enum class Leaves { EmptyFiles, EmptyDirectories };

void BuildTree(const std::string& root, Leaves leaves = Leaves::EmptyFiles) {
    if (mkdir(root.c_str(), 0700) != 0) {
        throw std::runtime_error("mkdir " + root);
    }
    for (int d = 0; d < Directories; ++d) {
        const std::string dir = root + "/dir" + std::to_string(d);
        if (mkdir(dir.c_str(), 0700) != 0) {
            throw std::runtime_error("mkdir " + dir);
        }
        for (int f = 0; f < FilesPerDirectory; ++f) {
            const std::string file = dir + "/file" + std::to_string(f);
            if (leaves == Leaves::EmptyDirectories) {
                if (mkdir(file.c_str(), 0700) != 0) {
                    throw std::runtime_error("mkdir " + file);
                }
                continue;
            }
            const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0) {
                throw std::runtime_error("open " + file);
            }
            close(fd);
        }
    }
}

double CpuSeconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs a system tool with its output thrown away; its CPU time (user and system) in
// seconds, or -1 when it fails.
double RunTool(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? CpuSeconds(usage) : -1;
}

// CPU time (user and system) of the calling thread so far, in seconds.
double ThreadCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return CpuSeconds(usage);
}

// Wall and CPU time (user and system) of one removal, in seconds; negative CPU time when
// it failed.
struct Spent {
    double wall = 0;
    double cpu = 0;
};

template <typename Remove>
Spent Timed(const Remove& remove) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu = remove();
    return Spent{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu};
}

// Directory::Delete and `rm -rf` take turns on fresh trees of one shape, each going first
// in every other round: the wall time on a shared disk varies with everything else that
// writes to it (a removal on a file system mounted with `discard` waits for the device
// once per directory), and taking turns lets that fall on both alike. The benchmark's
// time is Directory::Delete's wall time per tree; `rm_rf_ms` is rm's, `ratio` the one
// over the other; the CPU time per tree of both is reported beside them. The trees lie
// in $TMPDIR where it is set (TMPDIR=/dev/shm measures a memory-backed file system, where
// the system calls per entry show), else in /tmp.
void BM_DirectoryDeleteBesideRmRf(benchmark::State& state, Leaves leaves) {
    const char* const temporary = std::getenv("TMPDIR");
    QuorvTest::TempDir work(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp");
    int round = 0;
    Spent ours;
    Spent rm;
    for (auto _ : state) {
        const std::string mine = work.Path("mine" + std::to_string(round));
        const std::string theirs = work.Path("theirs" + std::to_string(round));
        BuildTree(mine, leaves);
        BuildTree(theirs, leaves);
        sync();
        const auto remove = [&] {
            return Timed([&] {
                const double start = ThreadCpuSeconds();
                Directory::Delete(nullptr, QuorvTest::Widen(mine));
                return ThreadCpuSeconds() - start;
            });
        };
        const auto removeByRm = [&] { return Timed([&] { return RunTool({"rm", "-rf", theirs}); }); };
        Spent mineSpent;
        Spent theirsSpent;
        if (round % 2 == 0) {
            mineSpent = remove();
            theirsSpent = removeByRm();
        } else {
            theirsSpent = removeByRm();
            mineSpent = remove();
        }
        if (theirsSpent.cpu < 0) {
            state.SkipWithError("rm -rf failed");
            break;
        }
        state.SetIterationTime(mineSpent.wall);
        ours.wall += mineSpent.wall;
        ours.cpu += mineSpent.cpu;
        rm.wall += theirsSpent.wall;
        rm.cpu += theirsSpent.cpu;
        ++round;
    }
    state.SetItemsProcessed(state.iterations() * Directories * FilesPerDirectory);
    if (round > 0) {
        state.counters["rm_rf_ms"] = rm.wall * 1000 / round;
        state.counters["ratio"] = ours.wall / rm.wall;
        state.counters["cpu_ms"] = ours.cpu * 1000 / round;
        state.counters["rm_rf_cpu_ms"] = rm.cpu * 1000 / round;
    }
}

// One tree for all walks, built at the first walk and kept for the process.
const std::string& WalkTree() {
    static QuorvTest::TempDir work;
    static const std::string root = [] {
        const std::string path = work.Path("tree");
        BuildTree(path);
        return path;
    }();
    return root;
}

void BM_DirListWalk(benchmark::State& state) {
    const std::wstring root = QuorvTest::Widen(WalkTree());
    uint64_t seen = 0;
    for (auto _ : state) {
        seen = 0;
        DirList list(nullptr, root, std::make_shared<Event>(false), true, false);
        list.Run(2, [&seen](const QuorvFramework::FileInfo&) {
            ++seen;
            return true;
        });
    }
    if (seen != Directories + Directories * FilesPerDirectory) {
        state.SkipWithError("the walk missed entries");
    }
    state.SetItemsProcessed(state.iterations() * seen);
}

void BM_Find(benchmark::State& state) {
    const std::string root = WalkTree();
    for (auto _ : state) {
        if (RunTool({"find", root}) < 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * (Directories + Directories * FilesPerDirectory));
}

// find as it runs by default reads only the directories, while a DirList walk describes
// every entry with lstat; `find -printf "%s"` does that same work.
void BM_FindWithLstat(benchmark::State& state) {
    const std::string root = WalkTree();
    for (auto _ : state) {
        if (RunTool({"find", root, "-printf", "%s %p\n"}) < 0) {
            state.SkipWithError("find failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * (Directories + Directories * FilesPerDirectory));
}

// The overlay benchmarks' tree: 100 directories of 100 empty directories each.
constexpr int OverlayTreeDirectories = 100;

// Where the kernel is asked how many lower layers an overlay has.
enum class Asked {
    ByUniqueMountId,  // statmount, the answer kept (Linux 6.12 on)
    TableEachTime,    // the kernel refuses unique mount ids: the mount table for each question
};

// Whether the kernel evicts what nobody holds while the removal runs: every 2 ms.
enum class Eviction { None, Every2ms };

// An ext4 image holding the overlay benchmarks' tree, as the lower layer of overlays made
// afresh for each removal (their upper layers get the removals' whiteouts); built at the
// first use and kept for the process. Null, with `failure` set, where it cannot be made.
const QuorvTest::LoopMount* LowerLayerWithTree(std::string& failure) {
    static QuorvTest::LoopMount lower({"mkfs.ext4", "-q"}, "ext4", 256);
    static const bool ready = [] {
        if (!lower.Mount()) {
            return false;
        }
        const std::string root = lower.Path("tree");
        mkdir(root.c_str(), 0700);
        for (int d = 0; d < OverlayTreeDirectories; ++d) {
            const std::string dir = root + "/dir" + std::to_string(d);
            mkdir(dir.c_str(), 0700);
            for (int e = 0; e < OverlayTreeDirectories; ++e) {
                mkdir((dir + "/" + std::to_string(e)).c_str(), 0700);
            }
        }
        sync();
        return true;
    }();
    failure = lower.Failure();
    return ready ? &lower : nullptr;
}

// Directory::TryDelete of 10,000 directories on a fresh overlay over the tree (upper layer
// on a tmpfs), in a child that refuses what `asked` says the kernel refuses. The time is
// the removal's wall time; `removed` says whether each went whole, `drops` how many cache
// drops fell into a removal on average.
void BM_DeleteOnOverlayOverTwoFileSystems(benchmark::State& state, Eviction eviction, Asked asked) {
    std::string failure;
    const QuorvTest::LoopMount* lower = LowerLayerWithTree(failure);
    if (lower == nullptr) {
        state.SkipWithError(failure.c_str());
        return;
    }
    long removed = 0;
    long drops = 0;
    for (auto _ : state) {
        QuorvTest::OverlayMount overlay({lower->Path()});
        if (!overlay.Mount()) {
            state.SkipWithError(overlay.Failure().c_str());
            return;
        }
        const std::string tree = overlay.MergedPath("tree");
        const std::optional<std::string> outcome = QuorvTest::RunInChild(
            [asked] {
                return asked != Asked::TableEachTime ||
                       QuorvTest::SyscallFilter::FailingFileHandlesWithFlag(HandleWithUniqueMountId, EINVAL)
                           .Install();
            },
            [&] {
                std::optional<QuorvTest::RepeatedCacheDrops> dropping;
                if (eviction == Eviction::Every2ms) {
                    dropping.emplace(std::chrono::milliseconds(2));
                }
                const auto start = std::chrono::steady_clock::now();
                const bool whole = Directory::TryDelete(nullptr, QuorvTest::Widen(tree),
                                                        std::make_shared<Event>(false), true, false);
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                const long dropped = dropping ? dropping->Stop() : 0;
                return std::to_string(seconds) + " " + (whole ? "1" : "0") + " " + std::to_string(dropped);
            });
        double seconds = 0;
        int whole = 0;
        long dropped = 0;
        if (!outcome || std::sscanf(outcome->c_str(), "%lf %d %ld", &seconds, &whole, &dropped) != 3) {
            state.SkipWithError(
                ("the removal's child failed: " + outcome.value_or("the kernel refused the seccomp filter"))
                    .c_str());
            return;
        }
        state.SetIterationTime(seconds);
        removed += whole;
        drops += dropped;
    }
    state.counters["removed"] = static_cast<double>(removed) / static_cast<double>(state.iterations());
    state.counters["drops"] = static_cast<double>(drops) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * OverlayTreeDirectories * (OverlayTreeDirectories + 1));
}

// One decision alone: a directory of such an overlay against itself renumbered, the answer
// kept under the unique mount id, or read from the mount table (the same handle with no
// unique id, as a kernel before 6.12 gives it).
void BM_DecideRenumberedDirectory(benchmark::State& state, Asked asked) {
    std::string failure;
    const QuorvTest::LoopMount* lower = LowerLayerWithTree(failure);
    if (lower == nullptr) {
        state.SkipWithError(failure.c_str());
        return;
    }
    QuorvTest::OverlayMount overlay({lower->Path()});
    if (!overlay.Mount()) {
        state.SkipWithError(overlay.Failure().c_str());
        return;
    }
    // Held, so that the device names this overlay while it is asked about.
    const std::string path = overlay.MergedPath("tree/dir0");
    const FileDescriptor held(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    FileHandleBuffer handle;
    uint64_t uniqueMountId = 0;
    if (fstat(held.Get(), &status) != 0 ||
        name_to_handle_at(held.Get(), "", handle.Get(), reinterpret_cast<int*>(&uniqueMountId),
                          AT_EMPTY_PATH | HandleForIdentityOnly | HandleWithUniqueMountId) != 0) {
        state.SkipWithError("the overlay gives no handles with unique mount ids");
        return;
    }
    const DirectoryIdentity listed{
        status.st_dev, status.st_ino,
        DirectoryIdentity::Handle(handle->handle_type, handle->f_handle, handle->handle_bytes,
                                  asked == Asked::ByUniqueMountId ? uniqueMountId : 0)};
    DirectoryIdentity renumbered = listed;
    renumbered.inode += 1000;
    bool same = false;
    for (auto _ : state) {
        same = renumbered == listed;
        benchmark::DoNotOptimize(same);
    }
    if (!same) {
        state.SkipWithError("the renumbered directory did not pass for itself");
    }
}

BENCHMARK_CAPTURE(BM_DirectoryDeleteBesideRmRf, files, Leaves::EmptyFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_DirectoryDeleteBesideRmRf, directories, Leaves::EmptyDirectories)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK(BM_DirListWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindWithLstat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DeleteOnOverlayOverTwoFileSystems, kept, Eviction::None, Asked::ByUniqueMountId)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_DeleteOnOverlayOverTwoFileSystems, evicted, Eviction::Every2ms, Asked::ByUniqueMountId)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_DeleteOnOverlayOverTwoFileSystems, evicted_table, Eviction::Every2ms,
                  Asked::TableEachTime)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_DecideRenumberedDirectory, by_unique_mount_id, Asked::ByUniqueMountId);
BENCHMARK_CAPTURE(BM_DecideRenumberedDirectory, table_each_time, Asked::TableEachTime);

}  // namespace

BENCHMARK_MAIN();
