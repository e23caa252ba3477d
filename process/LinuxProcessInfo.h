#pragma once
// Process information read from the proc file system (ProcFs::_path): the "stat" entry
// (whole: a name may hold any byte but NUL, newlines too) when the object is built, the
// "exe" and "cwd" links, the "cmdline" file and the "fd" directory when first asked.
// Library surface; the daemon does not use it.
//
// An object describes one process, known by the start time its stat entry gives at the
// construction, not by its id alone: a read made later, once the process has ended and
// its id may name another, gives what it gives for an ended process (an empty text, a
// failure, isProcessAlive false), never the other process's values. An object built
// with skipInit reads no start time and knows its process by the id only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/FrameworkInterface.h"
#include "process/ProcessInfo.h"

// Non-owning view of characters: valid only while the text it points into lives.
template <typename CharT>
struct BasicStringView {
    const CharT* data = nullptr;
    uint64_t length = 0;

    std::basic_string_view<CharT> view() const { return {data, static_cast<size_t>(length)}; }
};

namespace FrameworkProcessInfo {

class LinuxProcessInfo : public ProcessInfo<std::string> {
public:
    // Process `pid` as the proc mount numbers it. Reads the stat entry unless skipInit is
    // set; a failed read fails the construction. A process younger than one clock tick
    // (a hundredth of a second) is read again once that tick is over, so that its start
    // time tells it from any process that gets its id after it: the construction waits.
    LinuxProcessInfo(FrameworkInterface* iface, int pid, bool skipInit);
    // The calling process, read through the mount's "self" link, which the kernel resolves
    // in the mount's own pid namespace: the caller is described even where /proc belongs to
    // another pid namespace (a container that kept its parent's /proc), where the entry of
    // getpid() is somebody else's. The link is resolved once, here, so the object keeps
    // describing this process (also when used after a fork); where it cannot be read the
    // entries are looked for under "self" itself. The object's own id is getpid(), the id
    // the caller has for itself (what isProcessAlive signals and failure texts name); the
    // parent id is the mount's, so that GetParentProcessInfo finds the parent in the mount.
    explicit LinuxProcessInfo(FrameworkInterface* iface);
    ~LinuxProcessInfo() override = default;

    // Absolute-path targets of the process's open descriptors, in directory order; pipes,
    // sockets and descriptors closed meanwhile are left out.
    std::vector<std::string> GetOpenFiles() override;
    // A new object for the parent id read at the construction. Fails as for a parent gone
    // ("Failed to open" its stat entry) also where the id names a process that started
    // after this one, which cannot be its parent.
    std::shared_ptr<ProcessInfo<std::string>> GetParentProcessInfo() override;
    bool isExcludedProcess() override;
    // Whether the process described exists (a zombie does); false for ids that name no
    // single process and where the id has gone to another process.
    bool isProcessAlive() override;

    // These values come only from the stat read; the virtuals always throw.
    int getParentProcessId() override;
    int32_t getProcessThreadCount() override;
    int64_t getProcessWorkingSet() override;
    int64_t getProcessPeakWorkingSet() override;
    bool isX64() override;  // throws "Not Implemented!"

    std::string getProcessFileName() override;  // base name of the full path (stat gives it otherwise)
    std::string getProcessCommandLine() override;
    std::string getProcessFullPath() override;
    std::string getProcessWorkingDirectory() override;
    std::string getProcessSid() override;  // always empty

    std::string GetProcessFileNameUtf8() override;
    std::string GetProcessCommandLineUtf8() override;
    std::string GetProcessFullPathUtf8() override;
    std::string GetProcessWorkingDirectoryUtf8() override;
    std::string GetProcessSidUtf8() override;

    // Target of the link `property` ("exe", "cwd") in the process's directory.
    static std::string getProcessLinkProperty(FrameworkInterface* iface, const std::string& property,
                                              int pid);
    // The "cmdline" file with its NULs as blanks and no blank at the end.
    static std::string getProcessCommandLine(FrameworkInterface* iface, int pid);

private:
    friend class ProcessInfo<std::string>;  // GetCurrentProcessFullPath
    struct CallingProcess {};
    // The calling process, as the public constructor describes it, with the stat read optional.
    LinuxProcessInfo(FrameworkInterface* iface, CallingProcess, bool skipInit);

    // Fills fileName, parentProcessId, threadCount, workingSet, peakWorkingSet and startTime.
    void LinuxProcessInfoInit();
    // Whether the process directory still shows the process described: read after what
    // was read from it, true says that was read of this process. True without a start time.
    bool IsStillTheProcessDescribed();
    // The link read for the process directory `directory`; `pid` names the process in
    // the failure text. With `described`, the target must be of that object's process.
    static std::string getProcessLinkProperty(FrameworkInterface* iface, const std::string& directory,
                                              const std::string& property, int pid,
                                              LinuxProcessInfo* described);

    // Name of the process's directory under the proc mount: the id as decimal text, or
    // for the calling process what the mount's "self" link named at construction.
    const std::string directory;
    // The process's start time in clock ticks after boot, from its stat entry; none
    // without the stat read (skipInit) or where the entry gives none.
    std::optional<uint64_t> startTime;
};

// The first n - 1 characters of a stat line (the process id before " ("), trailing blanks
// removed; empty for n of 0 or 1. Never reaches past the end of the line.
BasicStringView<char> ExtractTrimmedPIDSubstring(const std::string& line, size_t n);

}  // namespace FrameworkProcessInfo
