// Directory removal and walking on a large tree beside the system tools that do the same:
// Directory::Delete beside `rm -rf`, a DirList walk beside `find` (plain, and made to
// lstat every entry as the walk does). The tree holds 100,000 empty files in 1,000
// directories; the removals run on 100,000 empty directories in 1,000 as well, where
// what a removal does per directory shows. Each removal gets a fresh tree, built untimed.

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
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Event.h"
#include "filesystem/DirList.h"
#include "filesystem/Directory.h"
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
// over the other; the CPU time per tree of both is reported beside them.
void BM_DirectoryDeleteBesideRmRf(benchmark::State& state, Leaves leaves) {
    QuorvTest::TempDir work;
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

}  // namespace

BENCHMARK_MAIN();
