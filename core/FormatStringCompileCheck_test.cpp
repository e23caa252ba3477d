// Calls of every printf-style entry of the core, compiled but never run: the
// build checks that the compiler holds each call's arguments to its format.
// Built twice outside the default build (core/CMakeLists.txt): as it stands every
// call is correct and the file must compile; with QUORV_FORMAT_MISMATCH each line
// marked "format-checked" passes arguments that do not fit its format, and the
// project's warnings must stop the build there and only there.

#include <cstdarg>
#include <stdexcept>
#include <string>

#include "core/Exception.h"
#include "core/FormatString.h"
#include "core/FrameworkInterface.h"
#include "core/Logger.h"

#ifdef QUORV_FORMAT_MISMATCH
#define ARGUMENT(fitting, mismatched) mismatched
#else
#define ARGUMENT(fitting, mismatched) fitting
#endif

namespace {

using Misc::StringUtils::FormatString;

std::string Ordinary() {
    return FormatString("%s|%d", ARGUMENT("x", std::string("x")), ARGUMENT(1, 1.5));  // format-checked
}

std::string FailureTextPrintf() {
    return QUORV_FAILURE_PRINTF("cannot open %s", ARGUMENT("x", 2));  // format-checked
}

[[noreturn]] void ThrowPrintf() {
    QUORV_THROW_PRINTF(std::runtime_error, "errno - %d", ARGUMENT(2, "two"));  // format-checked
}

void LoggerPrintf() {
    QUORV_LOG_PRINTF(Logger::Info, "%s started", ARGUMENT("agent", 7));                 // format-checked
    Logger::Log(Logger::Warning, __func__, __LINE__, "%d of %d", 1, ARGUMENT(2, 2.0));  // format-checked
}

void HostPrintf(FrameworkInterface& host, EmptyFrameworkInterface& emptyHost) {
    host.Log(Logger::Error, __func__, __LINE__, "%ld bytes", ARGUMENT(1L, "one"));  // format-checked
    emptyHost.Log(Logger::Debug, __func__, __LINE__, "%s", ARGUMENT("x", 'x'));     // format-checked
}

// A literal format handed on with a real argument list is still checked, on
// its own, for conversions that do not exist.
std::string ListFormat(const char* unused, ...) {
    va_list args;
    va_start(args, unused);
    std::string text = FormatString(ARGUMENT("%d", "%y"), args);  // format-checked
    va_end(args);
    return text;
}

}  // namespace

// Keeps every case referenced, so that only the format check can complain.
void QuorvFormatStringCompileCheck(FrameworkInterface& host, EmptyFrameworkInterface& emptyHost) {
    Ordinary();
    FailureTextPrintf();
    LoggerPrintf();
    HostPrintf(host, emptyHost);
    ListFormat("", 1);
    ThrowPrintf();
}
