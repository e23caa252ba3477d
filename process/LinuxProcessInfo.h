#pragma once
// Process information read from the proc file system (ProcFs::_path): the "stat" entry
// when the object is built, the "exe" and "cwd" links, the "cmdline" file and the "fd"
// directory when first asked. Library surface; the daemon does not use it.

#include <cstddef>
#include <cstdint>
#include <memory>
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
    // set; a failed read fails the construction.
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
    std::shared_ptr<ProcessInfo<std::string>> GetParentProcessInfo() override;
    bool isExcludedProcess() override;
    // Whether the process exists (a zombie does); false for ids that name no single process.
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

    // Fills fileName, parentProcessId, threadCount, workingSet and peakWorkingSet.
    void LinuxProcessInfoInit();
    // The link read for the process directory `directory`; `pid` names the process in
    // the failure text.
    static std::string getProcessLinkProperty(FrameworkInterface* iface, const std::string& directory,
                                              const std::string& property, int pid);

    // Name of the process's directory under the proc mount: the id as decimal text, or
    // for the calling process what the mount's "self" link named at construction.
    const std::string directory;
};

// The first n - 1 characters of a stat line (the process id before " ("), trailing blanks
// removed; empty for n of 0 or 1. Never reaches past the end of the line.
BasicStringView<char> ExtractTrimmedPIDSubstring(const std::string& line, size_t n);

}  // namespace FrameworkProcessInfo
