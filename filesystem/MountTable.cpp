#include "filesystem/MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <unordered_map>

#include "core/FileDescriptor.h"

namespace {

constexpr unsigned long OverlaySuperMagic = 0x794c7630;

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

// Whether two directories of an overlay with the super options `superOptions` may have
// one handle: unless it has a single lower layer holding directories that is no overlay
// itself. A relative layer path is the mounter's, not to be looked up here.
bool OverlayMayShareHandles(std::string_view superOptions) {
    const std::optional<std::vector<std::string>> layers = MountTable::OverlayLowerLayers(superOptions);
    if (!layers || layers->size() != 1) {
        return true;
    }
    const std::string& layer = layers->front();
    struct statfs fileSystem {};
    return layer.front() != '/' || statfs(layer.c_str(), &fileSystem) != 0 ||
           static_cast<unsigned long>(fileSystem.f_type) == OverlaySuperMagic;
}

// The answers learned, per mount id, and the table they were learned from, held open:
// the kernel marks a descriptor of the table for poll once the mount table changes, and
// then every answer is forgotten, as a mount id is given to a new mount once its old one
// is gone. A child forked since opens the table afresh, so that its polls do not take
// the mark from its parent.
class Answers {
public:
    bool MayShareHandles(int mountId) {
        const std::lock_guard<std::mutex> lock(mutex);
        ForgetWhenStale();
        if (const auto known = answers.find(mountId); known != answers.end()) {
            return known->second;
        }
        const std::optional<bool> learned = Learn(mountId);
        if (!learned) {
            return true;
        }
        answers.emplace(mountId, *learned);
        return *learned;
    }

private:
    void ForgetWhenStale() {
        const pid_t self = getpid();
        if (self != owner) {
            table = FileDescriptor();
            answers.clear();
            owner = self;
        }
        if (!table) {
            table = FileDescriptor(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
            answers.clear();
            return;
        }
        pollfd changed{table.Get(), POLLPRI, 0};
        if (poll(&changed, 1, 0) > 0 && (changed.revents & (POLLPRI | POLLERR)) != 0) {
            answers.clear();
        }
    }

    // The answer for `mountId` from the table, read line by line; true for a mount it
    // holds no line for. None when the table cannot be read.
    std::optional<bool> Learn(int mountId) {
        if (!table || lseek(table.Get(), 0, SEEK_SET) != 0) {
            return std::nullopt;
        }
        const std::string prefix = std::to_string(mountId) + " ";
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
            for (size_t end; (end = pending.find('\n', lineStart)) != std::string::npos;
                 lineStart = end + 1) {
                const std::string_view line(pending.data() + lineStart, end - lineStart);
                if (line.starts_with(prefix)) {
                    const std::optional<MountTable::Line> parsed = MountTable::Parse(line);
                    return !parsed ||
                           (parsed->type == "overlay" && OverlayMayShareHandles(parsed->superOptions));
                }
            }
            pending.erase(0, lineStart);
            if (count == 0) {
                return true;
            }
        }
    }

    std::mutex mutex;
    FileDescriptor table;
    pid_t owner = 0;
    std::unordered_map<int, bool> answers;
};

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
    const std::string_view id = fields[0];
    const auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), parsed.mountId);
    std::optional<std::string> type = Unescaped(fields[separator + 1]);
    if (error != std::errc() || end != id.data() + id.size() || !type) {
        return std::nullopt;
    }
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

bool MountTable::MayShareHandles(int mountId) {
    // Never destroyed: a thread may still ask while the process exits.
    static Answers* const answers = new Answers;
    try {
        return answers->MayShareHandles(mountId);
    } catch (const std::exception&) {
        return true;  // out of memory: the safe side
    }
}
