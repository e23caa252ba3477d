// velmor-test-agent: a compiled test agent for the launcher's end-to-end tests, the
// twin of the sandbox's shell agent. It records its start in the folder named by the
// environment variable VELMOR_TEST_RESULTS (which the daemon passes on), taking its
// version from the name of the directory its argv[0] lies in, then runs until it is
// asked to stop or the daemon that started it is gone. Never installed.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

long long WallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Writes `text` to `path` through a temporary name, so a reader never sees half of it.
void Publish(const std::string& path, const std::string& text) {
    {
        std::ofstream out(path + ".tmp");
        out << text;
    }
    fs::rename(path + ".tmp", path);
}

std::string SortedEntries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
        text += name + " ";
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const long long startNs = WallClockNs();
    const char* const results = std::getenv("VELMOR_TEST_RESULTS");
    if (results == nullptr) {
        return 2;
    }
    const pid_t daemon = getppid();
    const std::string version = fs::path(argv[0]).parent_path().filename().string();
    const mode_t mask = umask(0);
    umask(mask);
    char maskText[8];
    std::snprintf(maskText, sizeof maskText, "%04o", static_cast<unsigned int>(mask));
    std::string args;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) {
            args += ' ';
        }
        args += argv[i];
    }

    const std::string record = std::string(results) + "/start-" + std::to_string(getpid());
    Publish(record, "version=" + version + "\nargc=" + std::to_string(argc - 1) + "\nargs=" + args +
                        "\ncwd=" + fs::canonical(".").string() + "\npid=" + std::to_string(getpid()) +
                        "\numask=" + maskText + "\nentries=" + SortedEntries(".") +
                        "\nstart_ns=" + std::to_string(startNs) + "\n");

    const std::string stop = std::string(results) + "/stop-" + version;
    while (kill(daemon, 0) == 0) {
        std::error_code ignored;
        if (fs::remove(stop, ignored)) {
            Publish(std::string(results) + "/exit-" + std::to_string(getpid()), std::to_string(WallClockNs()));
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
