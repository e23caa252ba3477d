/*
 * Forwards the host and kind to the Linux half, which does all the installing.
 */
#include "process/CrashProtector.h"

CrashProtector::CrashProtector(FrameworkInterface* iface, CrashProtectionType kind)
    : kind(kind), linuxProtector(iface, kind) {}

CrashProtector::~CrashProtector() = default;
