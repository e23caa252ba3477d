// Test executables' definition of the process-wide yield hook: nothing to yield to.
#include "core/FrameworkInterface.h"

void YieldCPU::YieldCPUNow() {}
