#pragma once
// A file bound over another for one test, as a container gives single files (a
// configuration, a binary) to what runs in it: the target is then a mount of its own,
// in the test process's mount namespace. Undone when the object goes.

#include <string>

namespace QuorvTest {

class BindMount {
public:
    // Binds `source` over `target` (both must exist). Throws std::system_error when
    // the mount cannot be made (not root, ...).
    BindMount(const std::string& source, const std::string& target);
    // Unmounts it; lazily should something still use it, so that the files can go.
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

private:
    std::string target;
};

}  // namespace QuorvTest
