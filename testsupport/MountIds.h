#pragma once
// The mount ids that tests need to tell apart what the kernel hands out again from what
// it never does.

#include <string>

namespace QuorvTest {

// The mount id that name_to_handle_at gives for `path` without AT_HANDLE_MNT_ID_UNIQUE,
// as the mount table shows it: one that the kernel hands out again once its mount is
// gone. Taken with a handle for identification only (AT_HANDLE_FID), which an overlay
// gives without nfs_export. 0 when none is given.
int ReusableMountIdOf(const std::string& path);

}  // namespace QuorvTest
