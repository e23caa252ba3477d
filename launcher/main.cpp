// Entry of the velmor-launcher daemon: it moves into its own directory, turns
// SIGTERM into the stop event and runs the launcher loop until that event ends
// it. It takes no arguments, reads no environment and registers no log sink.
// Exit status: 0 after an orderly stop by SIGTERM; 1 when it cannot work in its
// directory or cannot run the launcher loop at all (e.g. its worker thread cannot
// be started), so that a service manager can tell and start it again.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>

#include "core/Event.h"
#include "core/Logger.h"
#include "core/StringUtils.h"
#include "launcher/AgentLauncherFrameworkInterface.h"
#include "launcher/Launcher.h"
#include "launcher/LauncherModule.h"
#include "process/SigActionWrapper.h"

// Raised only by the SIGTERM handler, never lowered.
std::shared_ptr<Event> g_stop_event = std::make_shared<Event>(false);

int main(int, char**) {
    AgentLauncherFrameworkInterface host;
    QUORV_LOG_PRINTF(Logger::Debug, "Starting Velmor Launcher daemon");

    // Files the framework creates get exactly the mode it asks for; the agent
    // inherits this mask too.
    ::umask(0);
    std::wstring directory;
    try {
        directory = LauncherModule::GetLauncherModuleDirectory();
    } catch (const std::exception& error) {
        // Anywhere else the daemon would scan, start and delete in a directory that
        // is not its own.
        QUORV_LOG_PRINTF(Logger::Error, "Cannot work in the launcher directory: %s", error.what());
        return 1;
    }
    const std::string narrowDirectory = Misc::StringUtils::WideToAscii(directory);
    // The launcher directory is used by its absolute path anyway; only the
    // agent's working directory depends on this.
    [[maybe_unused]] const int changed = ::chdir(narrowDirectory.c_str());
    QUORV_LOG_PRINTF(Logger::Info, "Changed working directory to %s", narrowDirectory.c_str());

    bool failed = false;
    {
        // Runs in signal context: raising the event is all it does.
        auto onTerminate = fnptr_<0>([](int, siginfo_t*, void*) { g_stop_event->Set(); },
                                     static_cast<void (*)(int, siginfo_t*, void*)>(nullptr));
        const SigActionWrapper terminate(&host, SIGTERM, onTerminate);
        try {
            Launcher::LauncherLoop(&host, directory, g_stop_event);
        } catch (...) {
            // No agent runs and none ever will: a failure, not a stop.
            QUORV_LOG_PRINTF(Logger::Info, "Exception caught in daemon main");
            failed = true;
        }
    }
    return failed ? 1 : 0;
}
