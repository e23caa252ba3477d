#include "process/LinuxProcessInfo.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/Exception.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/File.h"
#include "filesystem/ReadLink.h"
#include "filesystem/StreamIterator.h"
#include "process/ProcFs.h"

namespace FrameworkProcessInfo {

namespace {

// The first line of a stat entry fits: the name field is short.
constexpr int kStatLineSize = 4096;
constexpr size_t kStatFieldCount = 24;
constexpr size_t kPpidField = 3;
constexpr size_t kThreadCountField = 19;
constexpr size_t kResidentSetField = 23;
constexpr size_t kUnsizedLinkBuffer = 4096;

// `entry` in the process directory `directory` under the proc mount, which must be known.
std::string ProcEntryPath(const std::string& directory, const std::string& entry) {
    return Misc::Path::CombinePath(Misc::Path::CombinePath(ProcFs::_path, directory), entry);
}

// The directory under which the proc mount shows the calling process: the target of its
// "self" link, the caller's id in the mount's own pid namespace (getpid() gives the id in
// the caller's namespace, which may be another's). "self" when the link cannot be read
// (no mount, or one of a namespace that does not see the caller); the reads then fail
// or fall back as they would for a missing process.
std::string CallingProcessDirectory(FrameworkInterface* iface) {
    try {
        ProcFs::GetInstance(iface);
        const std::string target = ReadLink(Misc::Path::CombinePath(ProcFs::_path, "self"));
        const bool isId = !target.empty() && std::all_of(target.begin(), target.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; });
        if (isId) {
            return target;
        }
    } catch (const std::runtime_error&) {
        // The reads through "self" report what is missing.
    }
    return "self";
}

// The "cmdline" file of the process directory `directory`.
std::string ReadCommandLine(FrameworkInterface* iface, const std::string& directory) {
    ProcFs::GetInstance(iface);
    const std::string path = ProcEntryPath(directory, "cmdline");

    std::vector<uint8_t> bytes;
    {
        File file(iface, Misc::StringUtils::AsciiToWide(path), File::ReadAccess, true);
        bytes = file.ReadToEOF();
    }
    // The arguments are NUL-terminated: the last NUL becomes no blank.
    std::replace(bytes.begin(), bytes.end(), uint8_t{0}, uint8_t{' '});
    if (!bytes.empty() && bytes.back() == ' ') {
        bytes.pop_back();
    }
    return std::string(bytes.begin(), bytes.end());
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// strtoul/strtoull of one field. The field is copied first so that the parse cannot run
// on into the next field (strtoul skips leading white space, a tab or newline included).
// Nothing when no digit is taken.
template <typename Result, typename Parse>
bool ParseField(BasicStringView<char> field, Parse parse, Result& result) {
    const std::string text(field.view());
    char* end = nullptr;
    const auto value = parse(text.c_str(), &end, 10);
    if (end == text.c_str()) {
        return false;
    }
    result = static_cast<Result>(value);
    return true;
}

}  // namespace

BasicStringView<char> ExtractTrimmedPIDSubstring(const std::string& line, size_t n) {
    size_t length = n > 1 ? std::min(n - 1, line.size()) : 0;
    while (length > 0 && line[length - 1] == ' ') {
        --length;
    }
    return {line.data(), length};
}

LinuxProcessInfo::LinuxProcessInfo(FrameworkInterface* iface, int pid, bool skipInit)
    : ProcessInfo(iface, pid), directory(std::to_string(pid)) {
    if (!skipInit) {
        LinuxProcessInfoInit();
    }
}

LinuxProcessInfo::LinuxProcessInfo(FrameworkInterface* iface) : LinuxProcessInfo(iface, CallingProcess{}, false) {}

LinuxProcessInfo::LinuxProcessInfo(FrameworkInterface* iface, CallingProcess, bool skipInit)
    : ProcessInfo(iface, getpid()), directory(CallingProcessDirectory(this->iface)) {
    if (!skipInit) {
        LinuxProcessInfoInit();
    }
}

void LinuxProcessInfo::LinuxProcessInfoInit() {
    ProcFs::GetInstance(iface);
    const std::string path = ProcEntryPath(directory, "stat");

    const std::unique_ptr<FILE, FileCloser> file(fopen(path.c_str(), "r"));
    if (!file) {
        QUORV_THROW(std::runtime_error, "Failed to open {}", path);
    }
    char buffer[kStatLineSize] = {};
    if (fgets(buffer, sizeof(buffer), file.get()) == nullptr) {
        QUORV_THROW(std::runtime_error, "Failed to read {}", path);
    }
    const std::string line(buffer);
    if (line.empty()) {
        QUORV_THROW(std::runtime_error, "Malformed /proc stat format for pid {}", pid);
    }

    // The name may hold blanks and parentheses of its own: it runs from the first '('
    // to the last ')', and only the kernel's fields follow the last one.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) {
        QUORV_THROW(std::runtime_error, "Malformed /proc stat format for pid {}", pid);
    }

    std::vector<BasicStringView<char>> fields;
    fields.push_back(ExtractTrimmedPIDSubstring(line, open));
    fields.push_back({line.data() + open + 1, close - open - 1});
    fileName = std::make_unique<std::string>(fields[1].view());

    const size_t rest = close + 2;
    if (rest > line.size()) {
        QUORV_THROW(std::runtime_error, "No fields after exe name in /proc stat for pid {}", pid);
    }
    for (size_t start = rest; start < line.size();) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) {
            end = line.size();
        }
        if (end > start) {
            fields.push_back({line.data() + start, end - start});
        }
        start = end + 1;
    }
    if (fields.size() < kStatFieldCount) {
        QUORV_THROW(std::runtime_error, "Insufficient fields in /proc stat for pid {}", pid);
    }

    int ppid = 0;
    if (!ParseField(fields[kPpidField], strtoul, ppid)) {
        QUORV_THROW(std::runtime_error, "Failed to parse ppid");
    }
    parentProcessId = std::make_unique<int>(ppid);

    int32_t threads = 0;
    if (!ParseField(fields[kThreadCountField], strtoul, threads)) {
        QUORV_THROW(std::runtime_error, "Failed to parse thread count");
    }
    threadCount = std::make_unique<int32_t>(threads);

    int64_t residentPages = 0;
    if (!ParseField(fields[kResidentSetField], strtoull, residentPages)) {
        QUORV_THROW(std::runtime_error, "Failed to parse set_size");
    }
    workingSet = std::make_unique<int64_t>(residentPages);
    peakWorkingSet = std::make_unique<int64_t>(residentPages);
}

std::vector<std::string> LinuxProcessInfo::GetOpenFiles() {
    ProcFs::GetInstance(iface);
    const std::string fdDirectory = ProcEntryPath(directory, "fd");

    std::vector<std::string> files;
    DirStreamIterator directory(iface, fdDirectory, opendir, closedir, readdir, true);
    dirent* entry = nullptr;
    while (directory.Next(&entry)) {
        const std::string name = entry->d_name;
        iface->YieldCPU();
        if (name == "." || name == "..") {
            continue;
        }
        std::string target;
        try {
            target = ReadLink(Misc::Path::CombinePath(fdDirectory, name));
        } catch (const ReadLinkError&) {
            continue;  // closed since the listing
        }
        // Pipes, sockets and anonymous objects have targets that are no paths.
        if (!target.empty() && target[0] == '/') {
            files.push_back(std::move(target));
        }
    }
    return files;
}

std::shared_ptr<ProcessInfo<std::string>> LinuxProcessInfo::GetParentProcessInfo() {
    return std::make_shared<LinuxProcessInfo>(iface, GetParentProcessId(), false);
}

bool LinuxProcessInfo::isExcludedProcess() { return false; }

bool LinuxProcessInfo::isProcessAlive() {
    // kill would take 0 and negative ids for process groups (-1 for every process).
    if (pid <= 0) {
        return false;
    }
    return kill(pid, 0) == 0 || errno == EPERM;
}

int LinuxProcessInfo::getParentProcessId() {
    QUORV_THROW(std::runtime_error,
                "Invalid code path! this should not be called unless a lazy getter is implemented!");
}

int32_t LinuxProcessInfo::getProcessThreadCount() {
    QUORV_THROW(std::runtime_error,
                "Invalid code path! this should not be called unless a lazy getter is implemented!");
}

int64_t LinuxProcessInfo::getProcessWorkingSet() {
    QUORV_THROW(std::runtime_error,
                "Invalid code path! this should not be called unless a lazy getter is implemented!");
}

int64_t LinuxProcessInfo::getProcessPeakWorkingSet() {
    QUORV_THROW(std::runtime_error,
                "Invalid code path! this should not be called unless a lazy getter is implemented!");
}

bool LinuxProcessInfo::isX64() { QUORV_THROW(std::runtime_error, "Not Implemented!"); }

std::string LinuxProcessInfo::getProcessFileName() { return Misc::Path::Basename(GetProcessFullPath()); }

std::string LinuxProcessInfo::getProcessCommandLine() { return ReadCommandLine(iface, directory); }

std::string LinuxProcessInfo::getProcessFullPath() { return getProcessLinkProperty(iface, directory, "exe", pid); }

std::string LinuxProcessInfo::getProcessWorkingDirectory() {
    return getProcessLinkProperty(iface, directory, "cwd", pid);
}

std::string LinuxProcessInfo::getProcessSid() { return std::string(); }

std::string LinuxProcessInfo::GetProcessFileNameUtf8() { return GetProcessFileName(); }

std::string LinuxProcessInfo::GetProcessCommandLineUtf8() { return GetProcessCommandLine(); }

std::string LinuxProcessInfo::GetProcessFullPathUtf8() { return GetProcessFullPath(); }

std::string LinuxProcessInfo::GetProcessWorkingDirectoryUtf8() { return GetProcessWorkingDirectory(); }

std::string LinuxProcessInfo::GetProcessSidUtf8() { return GetProcessSid(); }

std::string LinuxProcessInfo::getProcessLinkProperty(FrameworkInterface* iface, const std::string& property,
                                                     int pid) {
    return getProcessLinkProperty(iface, std::to_string(pid), property, pid);
}

std::string LinuxProcessInfo::getProcessLinkProperty(FrameworkInterface* iface, const std::string& directory,
                                                     const std::string& property, int pid) {
    ProcFs::GetInstance(iface);
    const std::string path = ProcEntryPath(directory, property);

    struct stat status {};
    // Only a link is sized by st_size: anything else would size the buffer by its content.
    if (lstat(path.c_str(), &status) == -1 || !S_ISLNK(status.st_mode)) {
        QUORV_THROW(std::runtime_error, "Failed getting process link property for pid {}", pid);
    }
    // Links of the proc file system report a size of 0.
    const size_t size = status.st_size != 0 ? static_cast<size_t>(status.st_size) + 1 : kUnsizedLinkBuffer;
    std::string buffer(size, '\0');
    const ssize_t length = readlink(path.c_str(), buffer.data(), size);
    // A target that fills the buffer may have been cut.
    if (length == -1 || static_cast<size_t>(length) == size) {
        QUORV_THROW(std::runtime_error, "Failed getting process link property for pid {}", pid);
    }
    return std::string(buffer.c_str());
}


std::string LinuxProcessInfo::getProcessCommandLine(FrameworkInterface* iface, int pid) {
    return ReadCommandLine(iface, std::to_string(pid));
}

}  // namespace FrameworkProcessInfo
