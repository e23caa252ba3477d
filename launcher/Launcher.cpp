#include "launcher/Launcher.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/Exception.h"
#include "core/Logger.h"
#include "core/StringUtils.h"
#include "filesystem/DirList.h"
#include "filesystem/Directory.h"
#include "filesystem/FileInfo.h"
#include "process/Process.h"

Launcher::Launcher(FrameworkInterface* iface, std::shared_ptr<Event> stopEvent, const std::wstring& directory)
    : stopEvent(std::move(stopEvent)), directory(directory), iface(iface) {}

void Launcher::LauncherLoop(FrameworkInterface* iface, const std::wstring& directory,
                            std::shared_ptr<Event> stopEvent) {
    QUORV_LOG_PRINTF(Logger::Debug, "Creating launcher thread (stop event %p)",
                     static_cast<void*>(stopEvent.get()));
    // A plain thread: it neither announces itself to the host nor protects
    // itself against crashes. `directory` stays valid because this call joins it.
    std::thread worker([iface, &directory, stopEvent]() {
        while (!stopEvent->Wait(CycleDelayMs)) {
            try {
                const Launcher launcher(iface, stopEvent, directory);
                launcher.Run();
            } catch (const QuitException&) {
                QUORV_LOG_PRINTF(Logger::Debug, "worker thread: Quitting");
                return;
            } catch (const std::exception& e) {
                QUORV_LOG_PRINTF(Logger::Error, "Got Exception! %s", e.what());
            } catch (...) {
                QUORV_LOG_PRINTF(Logger::Error, "Unknown Exception!");
            }
        }
    });
    QUORV_LOG_PRINTF(Logger::Info, "Waiting for launcher thread to complete");
    worker.join();
    QUORV_LOG_PRINTF(Logger::Info, "Launcher thread finished");
}

void Launcher::Run() const {
    std::vector<AgentBinaryDirectory> versions = getAvailableVersions();
    if (versions.empty()) {
        QUORV_LOG_PRINTF(Logger::Error, "No suitable binary directories found!");
        QUORV_THROW_PRINTF(std::runtime_error, "No suitable binary directories found!");
    }

    // Of two equal versions either may survive.
    std::sort(versions.begin(), versions.end(), AgentBinaryDirectory::isHigherVersion);
    // Superseded versions go before the agent starts; one that cannot be
    // deleted fails the cycle, which tries again next time.
    for (auto superseded = versions.begin() + 1; superseded != versions.end(); ++superseded) {
        Directory::Delete(iface, superseded->path);
    }

    const AgentBinaryDirectory chosen = versions.front();
    // No arguments, no redirection, same session, same working directory: the
    // agent inherits the daemon's streams, environment and file-creation mask.
    Process agent(iface, chosen.getAgentPath(), false, L"", false, L"");
    while (true) {
        if (agent.Wait(WatchIntervalMs)) {
            QUORV_LOG_PRINTF(Logger::Warning, "Agent process was terminated");
            return;
        }
        if (stopEvent->Wait(WatchIntervalMs)) {
            QUORV_LOG_PRINTF(Logger::Warning, "Quit event is raised, killing agent process");
            agent.Kill();
            throw QuitException();
        }
    }
}

std::vector<AgentBinaryDirectory> Launcher::getAvailableVersions() const {
    std::vector<AgentBinaryDirectory> result;
    // The walk gets a stop event of its own that nothing raises: a scan is short
    // and a stop is noticed once the agent runs.
    DirList walk(iface, directory, std::make_shared<Event>(false), true, true);
    walk.Run(1, [this, &result](const QuorvFramework::FileInfo& entry) {
        if (!entry.IsDir()) {
            return true;
        }
        // Names that are no version and directories whose checks fail are
        // skipped; the failed checks have logged why.
        try {
            AgentBinaryDirectory candidate{entry.FilePath(),
                                           Version(Misc::StringUtils::WideToAscii(entry.FileName()))};
            if (candidate.isValid(iface)) {
                const std::string pathText = Misc::StringUtils::WideToUTF8(candidate.path);
                const std::string versionText = candidate.version.toString();
                QUORV_LOG_PRINTF(Logger::Info, "Found agent binary directory: %s, version: %s",
                                 pathText.c_str(), versionText.c_str());
                result.push_back(std::move(candidate));
            }
        } catch (const std::exception&) {
        }
        return true;
    });
    return result;
}
