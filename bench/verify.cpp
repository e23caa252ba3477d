// Cost of verifying a large agent binary: a 256 MiB file signed in footer slot 0 with the
// 4096-bit key, beside a plain read of the same file and one BoringSSL SHA-256 pass over
// it. Verifying should cost about the same: one read, one hash. Each benchmark reports
// the process's peak resident memory (ru_maxrss), which the verification should keep
// near the file's size: it holds the file once and never copies it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "testsupport/AgentSigning.h"
#include "testsupport/TempDir.h"
#include "verification/VelmorSignatureCheck.h"

namespace {

constexpr size_t kAgentSize = size_t{256} << 20;

std::string g_agentPath;

double PeakResidentBytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void ReportMemory(benchmark::State& state) {
    const double peak = PeakResidentBytes();
    state.counters["peak_rss_MiB"] = peak / (1 << 20);
    state.counters["peak_rss_per_file_size"] = peak / static_cast<double>(kAgentSize);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAgentSize));
}

// Registered first, so the peak it reports is its own and not the baseline's.
void BM_VerifyFooterSlot0(benchmark::State& state) {
    const std::wstring path = QuorvTest::Widen(g_agentPath);
    for (auto _ : state) {
        if (!VelmorVerifier::IsOriginalVelmorBinary(path)) {
            state.SkipWithError("the agent did not verify");
            break;
        }
    }
    ReportMemory(state);
}
BENCHMARK(BM_VerifyFooterSlot0)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ReadAndSha256(benchmark::State& state) {
    for (auto _ : state) {
        const int fd = open(g_agentPath.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status {};
        fstat(fd, &status);
        std::vector<uint8_t> bytes(static_cast<size_t>(status.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t count = read(fd, bytes.data() + done, bytes.size() - done);
            if (count <= 0) {
                break;
            }
            done += static_cast<size_t>(count);
        }
        close(fd);
        uint8_t digest[SHA256_DIGEST_LENGTH];
        SHA256(bytes.data(), done, digest);
        benchmark::DoNotOptimize(digest);
    }
    ReportMemory(state);
}
BENCHMARK(BM_ReadAndSha256)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Writes the signed agent from a child process, so that building it (content, signature,
// a copy with the footer) leaves no trace in this process's peak memory.
void WriteSignedAgent(const std::string& path) {
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        int status = 0;
        try {
            const std::vector<uint8_t> content =
                QuorvTest::AgentContent(kAgentSize - QuorvTest::kSignatureFooterSize);
            QuorvTest::WriteFileBytes(
                path, QuorvTest::FooterSignedAgent(content, QuorvTest::TestKey::PublicKey, 0));
        } catch (const std::exception& error) {
            std::fprintf(stderr, "cannot write the agent: %s\n", error.what());
            status = 1;
        }
        _exit(status);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("writing the signed agent failed");
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    QuorvTest::TempDir dir;
    g_agentPath = dir.Path("velmor");
    WriteSignedAgent(g_agentPath);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
