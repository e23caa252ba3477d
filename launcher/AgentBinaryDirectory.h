#pragma once
// One installed agent version: a directory of the launcher directory named after
// the version, holding the agent binary "velmor", an optional detached signature
// "velmor.signature" and the ".ready" marker. The launcher's scan builds these
// and keeps the valid ones; the cycle runs the highest and deletes the others.

#include <string>

#include "core/FrameworkInterface.h"
#include "launcher/Version.h"

struct AgentBinaryDirectory {
    // Highest version first when used as the comparator of std::sort.
    static bool isHigherVersion(const AgentBinaryDirectory& a, const AgentBinaryDirectory& b);

    // The agent binary inside the directory.
    std::wstring getAgentPath() const;

    // Whether the directory may be run (or, when a higher one is chosen, deleted):
    // the agent binary exists, is a regular file with the owner-execute permission
    // and carries a valid signature (the detached file alone when it exists), and
    // the ".ready" marker exists. Each failed check logs one Error line. Failures
    // of the checks themselves (an unreadable agent binary) are thrown.
    bool isValid(FrameworkInterface* iface) const;

    std::wstring path;  // launcher directory joined with the entry's name
    Version version;
};
