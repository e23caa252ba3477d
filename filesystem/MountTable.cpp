#include "filesystem/MountTable.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>

#include "core/FileDescriptor.h"

namespace {

// `text` with the table's escapes undone: the kernel writes a space, tab, newline, ','
// '=' (in some options) and '\' as '\' and three octal digits. None for a '\' that is not
// followed by three octal digits, which the kernel never writes.
std::optional<std::string> Unescaped(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '\\') {
            result += text[at];
            continue;
        }
        if (at + 3 >= text.size()) {
            return std::nullopt;
        }
        unsigned int value = 0;
        for (size_t digit = at + 1; digit <= at + 3; ++digit) {
            if (text[digit] < '0' || text[digit] > '7') {
                return std::nullopt;
            }
            value = value * 8 + static_cast<unsigned int>(text[digit] - '0');
        }
        if (value > 0xFF) {
            return std::nullopt;
        }
        result += static_cast<char>(value);
        at += 3;
    }
    return result;
}

// Whether `text` is a decimal number, all of it, that fits `number`; it is set if so.
template <typename Number>
bool WholeNumber(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The parts of `text` between the separators `separator`, empty ones included.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t end = text.find(separator);
        parts.push_back(text.substr(0, end));
        if (end == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(end + 1);
    }
}

// The layers that hold directories of a "lowerdir=" value (escapes of the table undone):
// separated by ':', a '\' taking the next character as it is, the data-only layers after
// "::" left out. None for an empty layer or a trailing '\'.
std::optional<std::vector<std::string>> LegacyLowerLayers(std::string_view value) {
    std::vector<std::string> layers;
    std::string layer;
    for (size_t at = 0; at <= value.size(); ++at) {
        if (at < value.size() && value[at] == '\\') {
            if (++at == value.size()) {
                return std::nullopt;
            }
            layer += value[at];
        } else if (at == value.size() || value[at] == ':') {
            if (layer.empty()) {
                return std::nullopt;
            }
            layers.push_back(std::move(layer));
            layer.clear();
            if (at + 1 < value.size() && value[at + 1] == ':') {
                break;  // the data-only layers follow
            }
        } else {
            layer += value[at];
        }
    }
    return layers;
}

constexpr uint64_t OverlaySuperMagic = 0x794c7630;

// Whether two directories of a file system (an overlay when `overlay`) with the super
// options `superOptions` may have one handle: an overlay may, unless it has a single lower
// layer holding directories.
bool MayShareHandles(bool overlay, std::string_view superOptions) {
    if (!overlay) {
        return false;
    }
    const std::optional<std::vector<std::string>> layers = MountTable::OverlayLowerLayers(superOptions);
    return !layers || layers->size() != 1;
}

// What was learned about mounts, by their unique ids. A slot holds the id shifted left by
// one with the answer in the lowest bit; 0 is an empty slot. Each slot is one atomic word,
// so that nobody waits on anybody: a thread, or a child forked at any moment, finds a slot
// empty, or whole. A mount whose slot was taken by another is asked about again.
constexpr size_t KnownMountSlots = 64;
constinit std::atomic<uint64_t> knownMounts[KnownMountSlots] = {};
constinit std::atomic<size_t> nextKnownMount{0};

std::optional<bool> KnownAnswer(uint64_t uniqueMountId) {
    for (const std::atomic<uint64_t>& slot : knownMounts) {
        const uint64_t known = slot.load(std::memory_order_relaxed);
        if (known >> 1 == uniqueMountId) {
            return (known & 1) != 0;
        }
    }
    return std::nullopt;
}

void RememberAnswer(uint64_t uniqueMountId, bool mayShare) {
    if (uniqueMountId > (UINT64_MAX >> 1)) {
        return;  // more than a slot holds; no kernel counts that far
    }
    const size_t slot = nextKnownMount.fetch_add(1, std::memory_order_relaxed) % KnownMountSlots;
    knownMounts[slot].store(uniqueMountId << 1 | (mayShare ? 1 : 0), std::memory_order_relaxed);
}

// statmount(2) (Linux 6.8; a mount's options from 6.11), which C libraries do not wrap
// yet. Calls added since Linux 5.1 have one number on every architecture.
#ifdef SYS_statmount
constexpr long StatmountCall = SYS_statmount;
#else
constexpr long StatmountCall = 457;
#endif

// What statmount is asked, in the request's first form, which every kernel with the
// call takes.
struct MountRequest {
    uint32_t size = sizeof(MountRequest);
    uint32_t spare = 0;
    uint64_t uniqueMountId = 0;
    uint64_t wanted = 0;  // the parts of the answer asked for
};
static_assert(sizeof(MountRequest) == 24);

constexpr uint64_t FileSystemBasics = 0x1;  // device and magic number
constexpr uint64_t MountOptions = 0x80;     // comma-separated, escaped as in mountinfo

// The head of statmount's answer, as far as it is read here, at the kernel's places. The
// strings follow the answer's fixed part, which is 512 bytes long, and are named by their
// offsets from there.
struct MountStatus {
    uint32_t size;     // of the whole answer, strings included
    uint32_t options;  // the offset of the mount's options
    uint64_t given;    // the parts written
    uint32_t deviceMajor;
    uint32_t deviceMinor;
    uint64_t magic;  // of the file system
};
constexpr size_t MountStatusStrings = 512;
// Options longer than what fits in this are read from the mount table instead.
constexpr size_t LargestMountStatus = size_t{1} << 20;

// The answer for the file system `device` from the kernel, about its mount `uniqueMountId`
// itself. None when it cannot be had: the call refused or unknown, the mount gone or in
// another namespace, an answer not understood.
std::optional<bool> AskKernel(uint64_t device, uint64_t uniqueMountId) {
    MountRequest request;
    request.uniqueMountId = uniqueMountId;
    request.wanted = FileSystemBasics | MountOptions;
    std::vector<char> answer(16384);
    while (syscall(StatmountCall, &request, answer.data(), answer.size(), 0) != 0) {
        if (errno != EOVERFLOW || answer.size() >= LargestMountStatus) {
            return std::nullopt;
        }
        answer.resize(answer.size() * 2);
    }
    MountStatus status{};
    std::memcpy(&status, answer.data(), sizeof status);
    if ((status.given & FileSystemBasics) == 0 || status.size > answer.size() ||
        makedev(status.deviceMajor, status.deviceMinor) != device) {
        return std::nullopt;
    }
    if (status.magic != OverlaySuperMagic) {
        return false;
    }
    const size_t at = MountStatusStrings + status.options;
    if ((status.given & MountOptions) == 0 || at >= status.size) {
        return std::nullopt;
    }
    const size_t length = strnlen(answer.data() + at, status.size - at);
    if (length == status.size - at) {
        return std::nullopt;  // not terminated
    }
    return MayShareHandles(true, std::string_view(answer.data() + at, length));
}

// The answer for the file system `device` from the mount table of the calling thread's
// mount namespace: from the first line of that device (every mount of one file system
// shows its options). None when the table cannot be read or shows no mount of it.
std::optional<bool> ReadMountTable(uint64_t device) {
    FileDescriptor table(open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!table) {
        table = FileDescriptor(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    }
    if (!table) {
        return std::nullopt;
    }
    std::string pending;
    char buffer[16384];
    for (;;) {
        const ssize_t count = read(table.Get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        pending.append(buffer, static_cast<size_t>(count));
        size_t lineStart = 0;
        for (size_t end; (end = pending.find('\n', lineStart)) != std::string::npos; lineStart = end + 1) {
            const std::optional<MountTable::Line> line =
                MountTable::Parse(std::string_view(pending.data() + lineStart, end - lineStart));
            if (line && line->device == device) {
                return MayShareHandles(line->type == "overlay", line->superOptions);
            }
        }
        pending.erase(0, lineStart);
        if (count == 0) {
            return std::nullopt;
        }
    }
}
}  // namespace

std::optional<MountTable::Line> MountTable::Parse(std::string_view line) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    // Mount id, parent id, device, root, mount point and options come first, then the
    // optional fields up to "-", then the type, the source and the super options.
    constexpr size_t FirstOptional = 6;
    size_t separator = FirstOptional;
    while (separator < fields.size() && fields[separator] != "-") {
        ++separator;
    }
    if (separator + 4 != fields.size()) {
        return std::nullopt;
    }
    Line parsed;
    const std::string_view device = fields[2];
    const size_t colon = device.find(':');
    unsigned int deviceMajor = 0;
    unsigned int deviceMinor = 0;
    std::optional<std::string> type = Unescaped(fields[separator + 1]);
    if (!WholeNumber(fields[0], parsed.mountId) || colon == std::string_view::npos ||
        !WholeNumber(device.substr(0, colon), deviceMajor) ||
        !WholeNumber(device.substr(colon + 1), deviceMinor) || !type) {
        return std::nullopt;
    }
    parsed.device = makedev(deviceMajor, deviceMinor);
    parsed.type = std::move(*type);
    parsed.superOptions = fields[separator + 3];
    return parsed;
}

std::optional<std::vector<std::string>> MountTable::OverlayLowerLayers(std::string_view superOptions) {
    std::vector<std::string> layers;
    bool named = false;
    for (const std::string_view option : Split(superOptions, ',')) {
        const bool legacy = option.starts_with("lowerdir=");
        const bool added = option.starts_with("lowerdir+=");
        named = named || legacy || added || option.starts_with("datadir+=");
        if (!legacy && !added) {
            continue;
        }
        const std::optional<std::string> value = Unescaped(option.substr(option.find('=') + 1));
        if (!value || value->empty()) {
            return std::nullopt;
        }
        if (added) {
            layers.push_back(*value);
            continue;
        }
        std::optional<std::vector<std::string>> listed = LegacyLowerLayers(*value);
        if (!listed) {
            return std::nullopt;
        }
        layers.insert(layers.end(), listed->begin(), listed->end());
    }
    if (!named || layers.empty()) {
        return std::nullopt;
    }
    return layers;
}

bool MountTable::MayShareHandles(uint64_t device, uint64_t uniqueMountId) {
    try {
        if (uniqueMountId != 0) {
            if (const std::optional<bool> known = KnownAnswer(uniqueMountId)) {
                return *known;
            }
            if (const std::optional<bool> asked = AskKernel(device, uniqueMountId)) {
                RememberAnswer(uniqueMountId, *asked);
                return *asked;
            }
        }
        return ReadMountTable(device).value_or(true);
    } catch (const std::exception&) {
        return true;  // out of memory: the safe side
    }
}
