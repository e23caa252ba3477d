#include "launcher/Launcher.h"

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "core/Logger.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/DirList.h"
#include "filesystem/Directory.h"
#include "filesystem/FileInfo.h"
#include "process/Process.h"

namespace {

// The first of the highest version in `found` keeps its agent image, if it still has one,
// and every other version gives up its own; returns that version's index.
size_t KeepOnlyTheHighestImage(std::vector<AgentBinaryDirectory>& found) {
    const auto highest = std::max_element(found.begin(), found.end(),
                                          [](const AgentBinaryDirectory& a, const AgentBinaryDirectory& b) {
                                              return AgentBinaryDirectory::isHigherVersion(b, a);
                                          });
    for (auto version = found.begin(); version != found.end(); ++version) {
        if (version != highest) {
            version->verified->agent.reset();
        }
    }
    return static_cast<size_t>(highest - found.begin());
}

}  // namespace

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
    // A stop is looked at after the scan, before every deletion and before the start:
    // once it is asked for, no further version goes and no agent starts. The
    // verification or deletion under way when it comes is finished first.
    QuitIfStopRaised();
    if (versions.empty()) {
        QUORV_LOG_PRINTF(Logger::Error, "No suitable binary directories found!");
        QUORV_THROW_PRINTF(std::runtime_error, "No suitable binary directories found!");
    }

    // Stable, so that of two equal versions the one the scan kept startable comes first.
    std::stable_sort(versions.begin(), versions.end(), AgentBinaryDirectory::isHigherVersion);
    // Superseded versions go before the agent starts. One that cannot go now is
    // tried again in later cycles; it never keeps the agent down.
    const AgentBinaryDirectory& chosen = versions.front();
    for (auto superseded = versions.begin() + 1; superseded != versions.end(); ++superseded) {
        QuitIfStopRaised();
        deleteSuperseded(*superseded, chosen);
    }
    QuitIfStopRaised();

    // No arguments, no redirection, same session, same working directory: the agent
    // inherits the daemon's streams, environment and file-creation mask. It is
    // started from the bytes that were verified, not from its path; its argv[0] is
    // the name that the scan last found leading to its directory.
    Process agent(iface, chosen.verified->agent->Executable(), chosen.getAgentPath(), false, L"", false, L"");
    // The child has its own copies of the descriptors it needs.
    versions.clear();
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

void Launcher::QuitIfStopRaised() const {
    if (stopEvent->IsRaised()) {
        QUORV_LOG_PRINTF(Logger::Warning, "Quit event is raised, no agent process is started");
        throw QuitException();
    }
}

std::vector<AgentBinaryDirectory> Launcher::getAvailableVersions() const {
    std::vector<AgentBinaryDirectory> result;
    // Only the highest version can be started: the others keep just their directory,
    // for the deletion, so that many valid versions cost no more than one agent image.
    // Of equal versions the first found keeps it.
    size_t highest = 0;
    // A stop ends the walk after the version being verified: what the scan found by then
    // is no longer used (Run quits), so a stop waits for one verification, not for all.
    DirList walk(iface, directory, stopEvent, true, true);
    walk.Run(1, [this, &result, &highest](const QuorvFramework::FileInfo& entry) {
        if (!entry.IsDir()) {
            return true;
        }
        // Names that are no version and directories whose checks fail are
        // skipped; the failed checks have logged why.
        try {
            AgentBinaryDirectory candidate{
                entry.FilePath(), Version(Misc::StringUtils::WideToAscii(entry.FileName())), nullptr};
            if (!candidate.isValid(iface, candidate.verified)) {
                return true;
            }
            const std::string pathText = Misc::StringUtils::WideToUTF8(candidate.path);
            const std::string versionText = candidate.version.toString();
            QUORV_LOG_PRINTF(Logger::Info, "Found agent binary directory: %s, version: %s", pathText.c_str(),
                             versionText.c_str());
            const auto listed =
                std::find_if(result.begin(), result.end(), [&candidate](const AgentBinaryDirectory& found) {
                    return found.verified->directory == candidate.verified->directory;
                });
            if (listed != result.end()) {
                countOnce(result, listed, std::move(candidate));
                highest = KeepOnlyTheHighestImage(result);
                return true;
            }
            result.push_back(std::move(candidate));
            const bool first = result.size() == 1;
            if (first || AgentBinaryDirectory::isHigherVersion(result.back(), result[highest])) {
                if (!first) {
                    result[highest].verified->agent.reset();
                }
                highest = result.size() - 1;
            } else {
                result.back().verified->agent.reset();
            }
        } catch (const std::exception&) {
        }
        return true;
    });

    // A directory listed twice may have passed for the highest version under its first
    // name while the versions found meanwhile gave up their images; dropped, it leaves a
    // highest version without one, which is then verified once more. One that is no longer
    // the directory that was verified, or no longer valid, is neither run nor deleted in
    // this cycle.
    while (!result.empty() && !result[highest].verified->agent && !stopEvent->IsRaised()) {
        AgentBinaryDirectory& top = result[highest];
        std::shared_ptr<VerifiedVersion> again;
        try {
            if (top.isValid(iface, again) && again->directory == top.verified->directory) {
                top.verified = std::move(again);
                break;
            }
        } catch (const std::exception&) {
        }
        result.erase(result.begin() + static_cast<std::ptrdiff_t>(highest));
        highest = KeepOnlyTheHighestImage(result);
    }
    return result;
}

void Launcher::countOnce(std::vector<AgentBinaryDirectory>& found,
                         std::vector<AgentBinaryDirectory>::iterator listed,
                         AgentBinaryDirectory again) const {
    // Of two names of one directory, the one that leads to it now counts; the first found
    // where both do (a bind mount), and neither where neither does: the directory has
    // been renamed once more, and the next scan finds it as it is then.
    if (nameLeadsToVerified(*listed)) {
        return;
    }
    if (nameLeadsToVerified(again)) {
        *listed = std::move(again);
    } else {
        found.erase(listed);
    }
}

bool Launcher::nameLeadsToVerified(const AgentBinaryDirectory& version) const {
    const std::string name = Misc::StringUtils::WideToUTF8(Misc::Path::Basename(version.path));
    const FileDescriptor launcherDirectory(
        ::open(Misc::Path::SystemPath(directory).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!launcherDirectory) {
        return false;
    }
    // Held open while it is compared, never reached through a link.
    const FileDescriptor versionDirectory(
        ::openat(launcherDirectory.Get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return versionDirectory && version.verified->IsDirectory(versionDirectory.Get());
}

void Launcher::deleteSuperseded(const AgentBinaryDirectory& superseded,
                                const AgentBinaryDirectory& chosen) const {
    const std::string pathText = Misc::StringUtils::WideToUTF8(superseded.path);
    const std::string name = Misc::StringUtils::WideToUTF8(Misc::Path::Basename(superseded.path));
    // Opened again by name, never through a link, right before the deletion: only the
    // directory that was verified is deleted, through this descriptor.
    const FileDescriptor launcherDirectory(
        ::open(Misc::Path::SystemPath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    FileDescriptor versionDirectory;
    if (launcherDirectory) {
        versionDirectory = FileDescriptor(
            ::openat(launcherDirectory.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    // Whatever name it was listed under, the directory of the version to run stays.
    if (versionDirectory && chosen.verified && chosen.verified->IsDirectory(versionDirectory.Get())) {
        QUORV_LOG_PRINTF(Logger::Warning,
                         "Superseded version directory %s is the directory of the version to run; left alone",
                         pathText.c_str());
        return;
    }
    if (!superseded.verified || !versionDirectory ||
        !superseded.verified->IsDirectory(versionDirectory.Get())) {
        QUORV_LOG_PRINTF(Logger::Warning,
                         "Superseded version directory %s is no longer the one that was verified; left alone",
                         pathText.c_str());
        return;
    }
    if (!Directory::TryDeleteOpened(iface, launcherDirectory.Get(), name, versionDirectory.Get(),
                                    superseded.path, std::make_shared<Event>(false), true)) {
        QUORV_LOG_PRINTF(Logger::Warning,
                         "Superseded version directory %s cannot be deleted; trying again in a later cycle",
                         pathText.c_str());
    }
}
