/*
 * Keeps the mask that umask returns at construction and restores it at destruction.
 */
#include "testsupport/Umask.h"

#include <sys/stat.h>

namespace QuorvTest {

UmaskScope::UmaskScope(mode_t mask) : previous(umask(mask)) {}

UmaskScope::~UmaskScope() { umask(previous); }

}  // namespace QuorvTest
