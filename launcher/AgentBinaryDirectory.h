#pragma once
// One installed agent version: a directory of the launcher directory named after
// the version, holding the agent binary "velmor", an optional detached signature
// "velmor.signature" and the ".ready" marker. The launcher's scan builds these
// and keeps the valid ones; the cycle runs the highest and deletes the others.

#include <memory>
#include <string>

#include "core/FrameworkInterface.h"
#include "filesystem/DirectoryIdentity.h"
#include "launcher/AgentImage.h"
#include "launcher/Version.h"

// What the checks of a valid version directory were made on: the cycle deletes only
// this directory and starts only this agent image, whatever the directory's path
// names by then. The directory is known by its identity rather than held open, so
// that a scan costs a bounded number of descriptors however many versions there are.
struct VerifiedVersion {
    // Whether `directoryFd` is open on the directory that was verified.
    bool IsDirectory(int directoryFd) const { return DirectoryIdentity::Of(directoryFd) == directory; }

    DirectoryIdentity directory;
    // Null once the scan knows that this version will not be started.
    std::unique_ptr<const AgentImage> agent;
};

struct AgentBinaryDirectory {
    // Highest version first when used as the comparator of std::sort.
    static bool isHigherVersion(const AgentBinaryDirectory& a, const AgentBinaryDirectory& b);

    // The agent binary inside the directory.
    std::wstring getAgentPath() const;

    // Whether the directory may be run (or, when a higher one is chosen, deleted):
    // the agent binary exists, is a regular file with the owner-execute permission
    // and carries a valid signature (the detached file alone when it exists), can be
    // started here (a script cannot where its interpreter cannot open /dev/fd, e.g.
    // where no proc file system is mounted: such a version is neither run nor
    // deleted), and the ".ready" marker exists. Each failed check logs one Error
    // line. Failures of the checks themselves (an unreadable agent binary) are thrown.
    bool isValid(FrameworkInterface* iface) const;

    // The same checks, made in the directory opened once (never through a link) and
    // on the agent binary's bytes as read once; when they all pass, `verified` gets
    // what they were made on.
    bool isValid(FrameworkInterface* iface, std::shared_ptr<VerifiedVersion>& verified) const;

    std::wstring path;  // launcher directory joined with the entry's name
    Version version;
    // Set by the launcher's scan for the versions it found valid.
    std::shared_ptr<VerifiedVersion> verified = nullptr;
};
