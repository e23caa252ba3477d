#pragma once
// The agent binary of one version directory as the launcher verified it. The binary
// is read once, through one open descriptor, the bytes read are what is verified, and
// the agent is later started from those very bytes, never again from its path: a file
// renamed over the path, a swapped link or a write into the file after the check by
// anybody but this process's own user cannot make anything else run.
//
// This process's own user (root, for the daemon) is trusted: it could replace the daemon
// and its trust anchors as well. Where the agent is started from the file itself (see
// Executable), that user's writes into the file after the check do reach what runs:
// before the start, and while a script agent runs, through the lines its interpreter has
// yet to read. Versions are therefore installed as new version directories with ".ready"
// written last, never rewritten in place while the daemon runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include "core/FileDescriptor.h"

class AgentImage {
public:
    using Verifier = std::function<bool(std::span<const uint8_t> bytes)>;

    // Reads the whole of the regular file open as `binary` once and hands the bytes
    // to `verify`; returns the image of exactly those bytes when it accepts them, else
    // null. Throws std::runtime_error "Cannot read file" when the file cannot be read
    // whole, or no sealed copy of it can be made.
    static std::unique_ptr<const AgentImage> Read(FileDescriptor binary, const Verifier& verify);

    // The descriptor to start the agent from (Process's descriptor constructor): the
    // file itself when nobody but this process's user may write it and nobody holds it
    // open for writing, which keeps its real path in /proc/<pid>/exe (and leaves it open
    // to that user's writes); else a sealed in-memory copy of the bytes that were
    // verified, which nobody can change.
    int Executable() const { return executable.Get(); }

    // Whether the verified bytes are a script ("#!"): the kernel runs its interpreter on
    // /dev/fd/N of the image rather than the image itself.
    bool IsScript() const { return script; }

    // Whether the image can be started here at all: a compiled program can; a script
    // only where its interpreter can open the /dev/fd/N it is handed, i.e. where that
    // path of a descriptor this process holds leads to the very file (not where no proc
    // file system is mounted, nor where /dev/fd is missing).
    bool CanStart() const;

private:
    AgentImage(FileDescriptor executable, bool script) : executable(std::move(executable)), script(script) {}

    FileDescriptor executable;
    bool script;
};
