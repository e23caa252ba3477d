#include "process/LinuxProcessInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "core/Exception.h"
#include "core/FileDescriptor.h"
#include "core/Path.h"
#include "core/StringUtils.h"
#include "filesystem/File.h"
#include "filesystem/ReadLink.h"
#include "filesystem/StreamIterator.h"
#include "process/ProcFs.h"

namespace FrameworkProcessInfo {

namespace {

// A kernel's stat entry is a few hundred bytes; a larger one is no stat entry.
constexpr size_t kStatEntryLimit = 65536;
constexpr size_t kStatFieldCount = 24;
constexpr size_t kPpidField = 3;
constexpr size_t kThreadCountField = 19;
constexpr size_t kStartTimeField = 21;
constexpr size_t kResidentSetField = 23;
constexpr size_t kUnsizedLinkBuffer = 4096;
// How often the construction reads the stat entry at most (see LinuxProcessInfoInit).
constexpr int kStatReadings = 3;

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

enum class StatFailure { None, Open, Read, Malformed, NoFields, TooFewFields };

// A stat entry read whole, and its fields: the process id, the name, then the kernel's
// fields, each a view into `text`.
struct StatEntry {
    std::string text;
    std::vector<BasicStringView<char>> fields;
};

// Reads the stat entry at `path` into `entry`. Whole, not one line: the name may hold
// any byte but NUL, newlines too. It runs from the first '(' to the last ')', and only
// the kernel's fields, which hold no ')', follow that.
StatFailure ReadStatEntry(const std::string& path, StatEntry& entry) {
    const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return StatFailure::Open;
    }
    std::string& text = entry.text;
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(file.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return StatFailure::Read;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > kStatEntryLimit) {
            return StatFailure::Malformed;
        }
    }
    if (text.empty()) {
        return StatFailure::Read;
    }
    text.resize(std::strlen(text.c_str()));  // a C text ends at a NUL
    if (text.empty()) {
        return StatFailure::Malformed;
    }
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) {
        return StatFailure::Malformed;
    }
    entry.fields.push_back(ExtractTrimmedPIDSubstring(text, open));
    entry.fields.push_back({text.data() + open + 1, close - open - 1});

    const size_t rest = close + 2;
    if (rest > text.size()) {
        return StatFailure::NoFields;
    }
    // Split at blanks only; the last field keeps the entry's final newline.
    for (size_t start = rest; start < text.size();) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            entry.fields.push_back({text.data() + start, end - start});
        }
        start = end + 1;
    }
    return entry.fields.size() < kStatFieldCount ? StatFailure::TooFewFields : StatFailure::None;
}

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

// The start time of a read stat entry, in clock ticks after boot; none when it does not parse.
std::optional<uint64_t> StartTimeOf(const StatEntry& entry) {
    uint64_t ticks = 0;
    if (!ParseField(entry.fields[kStartTimeField], strtoull, ticks)) {
        return std::nullopt;
    }
    return ticks;
}

// Nanoseconds per tick of a stat entry's start time, which counts the ticks of the
// boot-time clock (of the reader's time namespace, as the clock read here is).
std::optional<uint64_t> NanosecondsPerTick() {
    const long perSecond = sysconf(_SC_CLK_TCK);
    if (perSecond <= 0 || perSecond > 1000000000) {
        return std::nullopt;
    }
    return uint64_t{1000000000} / static_cast<uint64_t>(perSecond);
}

// The tick of the boot-time clock now; none where there is no such clock.
std::optional<uint64_t> BootTimeTick() {
    const std::optional<uint64_t> tick = NanosecondsPerTick();
    timespec now{};
    if (!tick || clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return std::nullopt;
    }
    return (static_cast<uint64_t>(now.tv_sec) * 1000000000 + static_cast<uint64_t>(now.tv_nsec)) / *tick;
}

// Sleeps until the boot-time clock reaches the tick `tick`.
void SleepUntilTick(uint64_t tick) {
    const std::optional<uint64_t> length = NanosecondsPerTick();
    if (!length) {
        return;
    }
    const uint64_t nanoseconds = tick * *length;
    const timespec until{static_cast<time_t>(nanoseconds / 1000000000),
                         static_cast<long>(nanoseconds % 1000000000)};
    while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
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

    // The process is known from now on by its start time. An id is handed out again
    // only once its process is gone, so a process seen in its entry at a tick after the
    // one it started in has a start time that no later holder of the id can share. A
    // process seen within its first tick is read again once that tick is over.
    for (int reading = 1;; ++reading) {
        const std::optional<uint64_t> before = BootTimeTick();
        StatEntry entry;
        switch (ReadStatEntry(path, entry)) {
            case StatFailure::None:
                break;
            case StatFailure::Open:
                QUORV_THROW(std::runtime_error, "Failed to open {}", path);
            case StatFailure::Read:
                QUORV_THROW(std::runtime_error, "Failed to read {}", path);
            case StatFailure::Malformed:
                QUORV_THROW(std::runtime_error, "Malformed /proc stat format for pid {}", pid);
            case StatFailure::NoFields:
                QUORV_THROW(std::runtime_error, "No fields after exe name in /proc stat for pid {}", pid);
            case StatFailure::TooFewFields:
                QUORV_THROW(std::runtime_error, "Insufficient fields in /proc stat for pid {}", pid);
        }
        const std::vector<BasicStringView<char>>& fields = entry.fields;
        fileName = std::make_unique<std::string>(fields[1].view());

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

        startTime = StartTimeOf(entry);
        const std::optional<uint64_t> after = BootTimeTick();
        // A start time beyond the clock's reading is of no process this clock has seen
        // start (not a kernel's entry): it is not waited for. A process gone by the next
        // reading fails the construction as one gone before it.
        const bool withinItsFirstTick =
            startTime && before && after && *startTime >= *before && *startTime <= *after;
        if (!withinItsFirstTick || reading == kStatReadings) {
            return;
        }
        SleepUntilTick(*startTime + 1);
    }
}

bool LinuxProcessInfo::IsStillTheProcessDescribed() {
    if (!startTime) {
        return true;  // not known by its start time: the id is all there is
    }
    ProcFs::GetInstance(iface);
    StatEntry entry;
    return ReadStatEntry(ProcEntryPath(directory, "stat"), entry) == StatFailure::None &&
           StartTimeOf(entry) == startTime;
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
    // Listed while the id was still the process's, or it fails as for a process gone.
    if (!IsStillTheProcessDescribed()) {
        QUORV_THROW(std::runtime_error, "Unable to open path {}", fdDirectory);
    }
    return files;
}

std::shared_ptr<ProcessInfo<std::string>> LinuxProcessInfo::GetParentProcessInfo() {
    auto parent = std::make_shared<LinuxProcessInfo>(iface, GetParentProcessId(), false);
    // A parent starts before its child. A process that started later got the id after
    // the parent had ended: the parent is gone.
    if (startTime && parent->startTime && *parent->startTime > *startTime) {
        QUORV_THROW(std::runtime_error, "Failed to open {}", ProcEntryPath(parent->directory, "stat"));
    }
    return parent;
}

bool LinuxProcessInfo::isExcludedProcess() { return false; }

bool LinuxProcessInfo::isProcessAlive() {
    // kill would take 0 and negative ids for process groups (-1 for every process).
    if (pid <= 0) {
        return false;
    }
    const bool exists = kill(pid, 0) == 0 || errno == EPERM;
    return exists && IsStillTheProcessDescribed();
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

std::string LinuxProcessInfo::getProcessCommandLine() {
    std::string commandLine = ReadCommandLine(iface, directory);
    // Read while the id was still the process's, or it fails as for a process gone.
    if (!IsStillTheProcessDescribed()) {
        QUORV_THROW(std::runtime_error, "The desired access is to read, but the file does not exist - {}",
                    ProcEntryPath(directory, "cmdline"));
    }
    return commandLine;
}

std::string LinuxProcessInfo::getProcessFullPath() {
    return getProcessLinkProperty(iface, directory, "exe", pid, this);
}

std::string LinuxProcessInfo::getProcessWorkingDirectory() {
    return getProcessLinkProperty(iface, directory, "cwd", pid, this);
}

std::string LinuxProcessInfo::getProcessSid() { return std::string(); }

std::string LinuxProcessInfo::GetProcessFileNameUtf8() { return GetProcessFileName(); }

std::string LinuxProcessInfo::GetProcessCommandLineUtf8() { return GetProcessCommandLine(); }

std::string LinuxProcessInfo::GetProcessFullPathUtf8() { return GetProcessFullPath(); }

std::string LinuxProcessInfo::GetProcessWorkingDirectoryUtf8() { return GetProcessWorkingDirectory(); }

std::string LinuxProcessInfo::GetProcessSidUtf8() { return GetProcessSid(); }

std::string LinuxProcessInfo::getProcessLinkProperty(FrameworkInterface* iface, const std::string& property,
                                                     int pid) {
    return getProcessLinkProperty(iface, std::to_string(pid), property, pid, nullptr);
}

std::string LinuxProcessInfo::getProcessLinkProperty(FrameworkInterface* iface, const std::string& directory,
                                                     const std::string& property, int pid,
                                                     LinuxProcessInfo* described) {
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
    // A target that fills the buffer may have been cut. One read after the id went to
    // another process is of that other one: the link is then as unreadable as for a
    // process gone.
    if (length == -1 || static_cast<size_t>(length) == size ||
        (described != nullptr && !described->IsStillTheProcessDescribed())) {
        QUORV_THROW(std::runtime_error, "Failed getting process link property for pid {}", pid);
    }
    return std::string(buffer.c_str());
}

std::string LinuxProcessInfo::getProcessCommandLine(FrameworkInterface* iface, int pid) {
    return ReadCommandLine(iface, std::to_string(pid));
}

}  // namespace FrameworkProcessInfo
