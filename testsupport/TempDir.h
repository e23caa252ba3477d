#pragma once
// A fresh directory under /tmp for one test, removed with everything in it when
// the object goes. Paths come narrow (UTF-8) or wide, as the framework takes them.

#include <string>

namespace QuorvTest {

class TempDir {
public:
    TempDir();
    // The same in the existing directory `parent` (on a file system a test mounted, say).
    explicit TempDir(const std::string& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The directory itself, or `name` inside it ("" gives the directory).
    std::string Path(const std::string& name = "") const;
    std::wstring WPath(const std::string& name = "") const;

    // Creates (or replaces) the file `name` with `content`; returns its path.
    std::string WriteFile(const std::string& name, const std::string& content) const;

private:
    std::string root;
};

// Whole content of a file, or throws std::runtime_error.
std::string ReadWholeFile(const std::string& path);

// UTF-8 to wide for ASCII-safe test paths without pulling in the framework's conversions.
std::wstring Widen(const std::string& text);

}  // namespace QuorvTest
