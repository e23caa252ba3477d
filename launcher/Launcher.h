#pragma once
// The daemon's main loop: one worker thread repeats a cycle that picks the
// highest valid agent version of the launcher directory, deletes the other valid
// versions, starts the agent and watches it until it exits or the stop event is
// raised. main runs it through Launcher::LauncherLoop.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/Event.h"
#include "core/FrameworkInterface.h"
#include "launcher/AgentBinaryDirectory.h"

// Thrown by Launcher::Run after it has killed the agent on stop: ends the worker.
class QuitException : public std::exception {};

class Launcher {
public:
    // The worker waits 5000 ms before every cycle, and the agent's watch
    // alternates waits of 1000 ms for the agent and for the stop event.
    static constexpr long CycleDelayMs = 5000;
    static constexpr unsigned int WatchIntervalMs = 1000;

    Launcher(FrameworkInterface* iface, std::shared_ptr<Event> stopEvent, const std::wstring& directory);

    // Runs the worker thread until the stop event ends it; returns after joining it.
    // Throws only when the thread cannot be started.
    static void LauncherLoop(FrameworkInterface* iface, const std::wstring& directory,
                             std::shared_ptr<Event> stopEvent);

    // One cycle: returns when the agent has exited; throws QuitException after
    // killing the agent on stop, and any other failure of the cycle as it comes. A
    // stop raised before the agent is started ends the cycle with QuitException too:
    // the verification or deletion under way is finished, but no further version is
    // deleted and no agent is started. The agent's argv[0] is its path under the name
    // that the scan last found leading to its directory.
    void Run() const;

    // The valid version directories of the launcher directory, in directory order,
    // each with what its checks were made on; only the first of the highest version
    // keeps its agent image, as only it can be started. However many versions there
    // are, a scan holds a bounded number of descriptors. A raised stop event ends the
    // scan after the entry under way: the result then holds what was found so far.
    // One directory is one version, listed once (by DirectoryIdentity): a listing may
    // show a directory renamed during the scan under its old name and again under its
    // new one, and then the one whose name leads to the directory now counts, with the
    // version that name gives (the first found where both names do); where neither
    // does, the directory counts in no version this cycle.
    std::vector<AgentBinaryDirectory> getAvailableVersions() const;

    // Deletes a valid version that a higher one supersedes: the very directory that
    // was verified (the same DirectoryIdentity), and only while its name still leads to
    // it. A directory that has taken the name since is left alone, and so is the
    // directory of `chosen`, the version to run, whatever name leads to it; a deletion
    // that fails is left to a later cycle. Each logs a Warning, none throws.
    void deleteSuperseded(const AgentBinaryDirectory& superseded, const AgentBinaryDirectory& chosen) const;

private:
    // Throws QuitException, after a log line, when the stop event is raised.
    void QuitIfStopRaised() const;

    // The scan met the directory of the valid `listed` once more, as `again`: keeps one
    // of the two in `found` (see getAvailableVersions), or neither.
    void countOnce(std::vector<AgentBinaryDirectory>& found,
                   std::vector<AgentBinaryDirectory>::iterator listed, AgentBinaryDirectory again) const;
    // Whether the name of `version` in the launcher directory leads now to the directory
    // that was verified.
    bool nameLeadsToVerified(const AgentBinaryDirectory& version) const;

    std::shared_ptr<Event> stopEvent;
    std::wstring directory;
    FrameworkInterface* iface;  // not owned
};
