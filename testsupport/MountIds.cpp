/*
 * Reads the mount id that name_to_handle_at reports beside a file handle for a path; 0 when the
 * call fails.
 */
#include "testsupport/MountIds.h"

#include <fcntl.h>

#include "core/FileHandleBuffer.h"

namespace QuorvTest {

int ReusableMountIdOf(const std::string& path) {
    FileHandleBuffer handle;
    int mountId = 0;
    return name_to_handle_at(AT_FDCWD, path.c_str(), handle.Get(), &mountId, HandleForIdentityOnly) == 0
               ? mountId
               : 0;
}

}  // namespace QuorvTest
