// The daemon's definition of the process-wide yield hook: the verifier calls it
// between hashed chunks, and in the daemon there is nothing to yield to.
#include "core/FrameworkInterface.h"
#include "launcher/AgentLauncherFrameworkInterface.h"

void YieldCPU::YieldCPUNow() {
    static AgentLauncherFrameworkInterface host;
    host.YieldCPU();
}
