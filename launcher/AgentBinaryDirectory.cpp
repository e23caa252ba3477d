#include "launcher/AgentBinaryDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/Exception.h"
#include "core/Logger.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "verification/VelmorSignatureCheck.h"
#include "verification/VelmorSignatureView.h"

namespace {

const char* const AgentBinaryName = "velmor";
const char* const SignatureName = "velmor.signature";
const char* const ReadyMarkerName = ".ready";

// Whether `name` exists in the directory `directoryFd`, links followed.
bool ExistsIn(int directoryFd, const char* name) {
    struct stat status {};
    return ::fstatat(directoryFd, name, &status, 0) == 0;
}

// The cycle starts the agent with execveat, which needs a regular file that its
// owner may execute (root included: the start checks the owner bit alone).
bool IsStartable(const struct stat& status) {
    return S_ISREG(status.st_mode) && (status.st_mode & S_IXUSR) != 0;
}

}  // namespace

bool AgentBinaryDirectory::isHigherVersion(const AgentBinaryDirectory& a, const AgentBinaryDirectory& b) {
    return a.version > b.version;
}

std::wstring AgentBinaryDirectory::getAgentPath() const {
    return Misc::Path::CombinePath(path, Misc::StringUtils::UTF8ToWide(AgentBinaryName));
}

bool AgentBinaryDirectory::isValid(FrameworkInterface* iface) const {
    std::shared_ptr<VerifiedVersion> verified;
    return isValid(iface, verified);
}

bool AgentBinaryDirectory::isValid(FrameworkInterface*, std::shared_ptr<VerifiedVersion>& verified) const {
    const std::string agentText = Misc::StringUtils::WideToUTF8(getAgentPath());
    const std::string pathText = Misc::Path::SystemPath(path);

    // Every check is made in this directory, opened once and not through a link.
    FileDescriptor directory(::open(pathText.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Cannot open version directory {}, errno {}", pathText, error);
    }

    // Neither the agent binary nor the signature is opened unless it is a regular file.
    // A version that could never be started must not be chosen: the cycle would delete
    // every lower version first and then fail to start it, leaving no agent at all.
    struct stat status {};
    FileDescriptor binary = FileDescriptor::OpenRegularFileAt(directory.Get(), AgentBinaryName, status);
    if (status.st_mode == 0) {
        QUORV_LOG_PRINTF(Logger::Error, "agent binary file in '%s' does not exists", agentText.c_str());
        return false;
    }
    if (!IsStartable(status)) {
        QUORV_LOG_PRINTF(Logger::Error,
                         "agent binary in '%s' is not a regular file with the owner-execute permission",
                         agentText.c_str());
        return false;
    }
    if (!binary) {
        throw std::runtime_error("Cannot open file");
    }

    std::optional<std::vector<uint8_t>> signature;
    if (ExistsIn(directory.Get(), SignatureName)) {
        // Read only if it is a regular file: anything else throws unopened, and the
        // version is then neither started nor deleted.
        signature = VelmorVerifier::ReadDetachedSignatureAt(directory.Get(), SignatureName);
    } else {
        QUORV_LOG_PRINTF(Logger::Info, "Signature file wasn't found. Falling back old signature location.");
    }
    std::unique_ptr<const AgentImage> agent =
        AgentImage::Read(std::move(binary), [&signature](std::span<const uint8_t> bytes) {
            return signature ? VelmorSignatureView::IsGenuine(bytes, *signature)
                             : VelmorSignatureView::IsGenuine(bytes);
        });
    if (!agent) {
        QUORV_LOG_PRINTF(Logger::Error, "agent binary in '%s' cannot be verified", agentText.c_str());
        return false;
    }
    // Like an agent without the owner-execute permission: chosen, it would take the
    // lower versions with it and then fail to start in every cycle.
    if (!agent->CanStart()) {
        QUORV_LOG_PRINTF(Logger::Error,
                         "agent binary in '%s' is a script, which cannot be started where its "
                         "interpreter cannot open /dev/fd (no proc file system)",
                         agentText.c_str());
        return false;
    }

    if (!ExistsIn(directory.Get(), ReadyMarkerName)) {
        QUORV_LOG_PRINTF(Logger::Error, "agent directory in '%s' does not have the .ready marker",
                         pathText.c_str());
        return false;
    }
    const std::optional<DirectoryIdentity> identity = DirectoryIdentity::Of(directory.Get());
    if (!identity) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Cannot examine version directory {}, errno {}", pathText, error);
    }
    verified = std::make_shared<VerifiedVersion>(VerifiedVersion{*identity, std::move(agent)});
    return true;
}
