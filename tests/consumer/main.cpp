// Uses the installed framework the way an application would: logs through the
// Logger with a sink of its own and asks the verifier about a file that is not signed.
// The yield hook comes from the README's snippet, built beside this file.
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Logger.h"
#include "core/Misc.h"
#include "verification/VelmorSignatureCheck.h"

int main() {
    std::string seen;
    auto sink = Logger::logger().AddLogFunc(
        [&seen](Logger::LogLevel, const std::string&, int, long, const std::string& text) { seen = text; });
    Logger::Log(Logger::Info, __func__, __LINE__, "%s %d", "consumer", 1);
    Logger::logger().RemoveLogFunc(sink);
    if (seen != "consumer 1") {
        std::fprintf(stderr, "log line not delivered: '%s'\n", seen.c_str());
        return 1;
    }
    if (VelmorVerifier::IsOriginalVelmorBinarySelfSigned(std::vector<uint8_t>(600, 0x5a))) {
        std::fprintf(stderr, "an unsigned buffer passed as signed\n");
        return 1;
    }
    std::printf("consumer built against the installed QuorvFramework: %s\n",
                Misc::StringUtils::WideToUTF8(L"ok").c_str());
    return 0;
}
