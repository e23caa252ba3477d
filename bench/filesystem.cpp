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

// `remove` gives the CPU time it took in seconds, or a negative value when it failed.
// Wall time on a shared disk varies with everything else that writes to it, so the CPU
// time per tree is reported beside it.
template <typename Remove>
void RemoveFreshTrees(benchmark::State& state, Leaves leaves, const Remove& remove) {
    QuorvTest::TempDir work;
    int round = 0;
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string root = work.Path("tree" + std::to_string(round++));
        BuildTree(root, leaves);
        sync();
        state.ResumeTiming();
        const double seconds = remove(root);
        if (seconds < 0) {
            state.SkipWithError("removal failed");
            break;
        }
        cpu += seconds;
    }
    state.SetItemsProcessed(state.iterations() * Directories * FilesPerDirectory);
    state.counters["cpu_ms_per_tree"] = round > 0 ? cpu * 1000 / round : 0;
}

void BM_DirectoryDelete(benchmark::State& state, Leaves leaves) {
    RemoveFreshTrees(state, leaves, [](const std::string& root) {
        const double start = ThreadCpuSeconds();
        Directory::Delete(nullptr, QuorvTest::Widen(root));
        return ThreadCpuSeconds() - start;
    });
}

void BM_RmRf(benchmark::State& state, Leaves leaves) {
    RemoveFreshTrees(state, leaves, [](const std::string& root) { return RunTool({"rm", "-rf", root}); });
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

BENCHMARK_CAPTURE(BM_DirectoryDelete, files, Leaves::EmptyFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RmRf, files, Leaves::EmptyFiles)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_DirectoryDelete, directories, Leaves::EmptyDirectories)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_RmRf, directories, Leaves::EmptyDirectories)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK(BM_DirListWalk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindWithLstat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
