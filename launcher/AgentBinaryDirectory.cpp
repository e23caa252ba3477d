#include "launcher/AgentBinaryDirectory.h"

#include <sys/stat.h>

#include "core/Logger.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/File.h"
#include "verification/VelmorSignatureCheck.h"

namespace {

const std::wstring AgentBinaryName = L"velmor";
const std::wstring SignatureSuffix = L".signature";
const std::wstring ReadyMarkerName = L".ready";

// The cycle starts the agent with execv, which needs a regular file that its
// owner may execute (root included: the start checks the owner bit alone).
bool IsExecutableFile(const std::string& path) {
    struct stat attributes {};
    return ::stat(path.c_str(), &attributes) == 0 && S_ISREG(attributes.st_mode) &&
           (attributes.st_mode & S_IXUSR) != 0;
}

}  // namespace

bool AgentBinaryDirectory::isHigherVersion(const AgentBinaryDirectory& a, const AgentBinaryDirectory& b) {
    return a.version > b.version;
}

std::wstring AgentBinaryDirectory::getAgentPath() const {
    return Misc::Path::CombinePath(path, AgentBinaryName);
}

bool AgentBinaryDirectory::isValid(FrameworkInterface* iface) const {
    const std::wstring agent = getAgentPath();
    const std::wstring signature = agent + SignatureSuffix;
    const std::string agentText = Misc::StringUtils::WideToUTF8(agent);

    if (!File::Exists(iface, agent)) {
        QUORV_LOG_PRINTF(Logger::Error, "agent binary file in '%s' does not exists", agentText.c_str());
        return false;
    }
    // A version that could never be started must not be chosen: the cycle would
    // delete every lower version first and then fail to start it, leaving no
    // agent at all.
    if (!IsExecutableFile(agentText)) {
        QUORV_LOG_PRINTF(Logger::Error,
                         "agent binary in '%s' is not a regular file with the owner-execute permission",
                         agentText.c_str());
        return false;
    }
    if (File::Exists(iface, signature)) {
        if (!VelmorVerifier::IsOriginalVelmorBinary(agent, signature)) {
            QUORV_LOG_PRINTF(Logger::Error, "agent binary in '%s' cannot be verified", agentText.c_str());
            return false;
        }
    } else {
        QUORV_LOG_PRINTF(Logger::Info, "Signature file wasn't found. Falling back old signature location.");
        if (!VelmorVerifier::IsOriginalVelmorBinary(agent)) {
            QUORV_LOG_PRINTF(Logger::Error, "agent binary in '%s' cannot be verified", agentText.c_str());
            return false;
        }
    }
    if (!File::Exists(iface, Misc::Path::CombinePath(path, ReadyMarkerName))) {
        const std::string pathText = Misc::StringUtils::WideToUTF8(path);
        QUORV_LOG_PRINTF(Logger::Error, "agent directory in '%s' does not have the .ready marker",
                         pathText.c_str());
        return false;
    }
    return true;
}
