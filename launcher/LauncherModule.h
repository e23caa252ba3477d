#pragma once
// Where the daemon lives: the launcher directory is the directory of the
// daemon's own executable and holds the agent's version directories. main
// changes into it and hands it to the launcher loop.

#include <string>

class LauncherModule {
public:
    // The directory of the running executable, every symbolic link resolved (from
    // "/proc/self/exe"); "./" when that link cannot be read. Throws std::runtime_error
    // when its path is not valid UTF-8, which no wide path could name exactly.
    static std::wstring GetLauncherModuleDirectory();
};
