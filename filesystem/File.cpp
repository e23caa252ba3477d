#include "filesystem/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/Exception.h"
#include "core/Path.h"
#include "core/StringUtils.h"

namespace {

struct OpenMode {
    const char* streamMode;
    int flags;
};

OpenMode TranslateDesiredAccess(File::DesiredAccess access) {
    switch (access) {
        case File::ReadAccess:
            return {"r", O_RDONLY};
        case File::WriteAccess:
            return {"w", O_WRONLY | O_CREAT | O_TRUNC};
        case File::ReadWriteAccess:
            return {"w+", O_RDWR | O_CREAT | O_TRUNC};
        case File::AppendAccess:
            return {"a", O_WRONLY | O_CREAT | O_APPEND};
    }
    QUORV_THROW(std::runtime_error, "Invalid DesiredAccess, access={}", static_cast<int>(access));
}

// The stream is opened on a descriptor made with mode 0600 rather than by fopen,
// whose 0666 would leave a new file readable by others until the later chmod
// under a umask of 0 (the daemon's). Close-on-exec keeps it out of child processes.
FILE* OpenStream(const std::string& path, const OpenMode& mode) {
    const int fd = open(path.c_str(), mode.flags | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd == -1) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, mode.streamMode);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

// Reads from the stream's position to end of file, in chunks of 4096 bytes: first what
// the stream already holds (a sized read before may have taken more from the kernel than
// it handed over, as from a pipe or a proc file), then on from the descriptor's offset.
std::vector<uint8_t> ReadToEOFWithoutSizeHint(FrameworkInterface* iface, FILE* stream) {
    std::vector<uint8_t> result;
    uint8_t chunk[4096];
    // An end of file that an earlier read met ends nothing here: a pipe may have more.
    clearerr(stream);
    for (;;) {
        const size_t count = fread(chunk, 1, sizeof(chunk), stream);
        if (count > 0) {
            result.insert(result.end(), chunk, chunk + count);
            iface->YieldCPU();
        }
        if (count == sizeof(chunk)) {
            continue;
        }
        if (ferror(stream) == 0) {
            return result;
        }
        const int error = errno;
        if (error != EINTR) {
            QUORV_THROW(std::runtime_error, "Read error: {} ({})", error, strerror(error));
        }
        clearerr(stream);
    }
}

// Gives a file made here mode 0600, which also undoes a umask narrower than that: the
// errno value of a failure, else 0.
int SetNewFileMode(FILE* stream) { return fchmod(fileno(stream), S_IRUSR | S_IWUSR) == 0 ? 0 : errno; }

FrameworkInterface* HostOrDefault(FrameworkInterface* iface) {
    return iface != nullptr ? iface : FrameworkObject::default_iface;
}

}  // namespace

File::File(FrameworkInterface* iface, const std::wstring& path, DesiredAccess access, bool throwOnError)
    : FrameworkObject(iface), path(path) {
    const std::string utf8Path = Misc::Path::SystemPath(path);
    const bool existed = Exists(this->iface, utf8Path);
    if (access == ReadAccess && throwOnError && !existed) {
        QUORV_THROW(std::runtime_error, "The desired access is to read, but the file does not exist - {}",
                    utf8Path);
    }
    const OpenMode mode = TranslateDesiredAccess(access);

    stream = OpenStream(utf8Path, mode);
    if (stream == nullptr) {
        if (throwOnError) {
            const int error = errno;
            QUORV_THROW(std::runtime_error, "fopen on {} failed! with {}", utf8Path, strerror(error));
        }
        return;
    }

    if (const int error = existed ? 0 : SetNewFileMode(stream); error != 0) {
        QUORV_LOG(this->iface, Logger::Info, "Unable to set the correct permissions for {}. Got error {}.",
                  utf8Path, strerror(error));
    }
}

File::File(FrameworkInterface* iface, const std::wstring& path, CreatedStream created)
    : FrameworkObject(iface), path(path) {
    stream = created.release();
    if (const int error = SetNewFileMode(stream); error != 0) {
        QUORV_LOG(this->iface, Logger::Info, "Unable to set the correct permissions for {}. Got error {}.",
                  Misc::Path::SystemPath(path), strerror(error));
    }
}

File::~File() {
    if (stream != nullptr) {
        fclose(stream);
    }
}

bool File::IsValid() const { return stream != nullptr; }

std::wstring File::GetPath() const { return path; }

void File::Write(const uint8_t* data, unsigned int count) {
    size_t written = 0;
    while (written < count) {
        const size_t piece = fwrite(data + written, 1, count - written, stream);
        if (piece == 0) {
            QUORV_THROW(std::runtime_error, "fwrite failed!");
        }
        written += piece;
        // A full disk often shows only here, when the buffered bytes reach the kernel.
        if (fflush(stream) != 0) {
            QUORV_THROW(std::runtime_error, "fwrite failed!");
        }
    }
}

void File::Write(const std::vector<uint8_t>& data) {
    // The count of the pointer form is 32-bit: a larger vector goes in pieces.
    constexpr size_t maxPiece = 1U << 30;
    for (size_t done = 0; done < data.size(); done += maxPiece) {
        const size_t piece = std::min(maxPiece, data.size() - done);
        Write(data.data() + done, static_cast<unsigned int>(piece));
    }
}

void File::Flush() { fflush(stream); }

uint64_t File::GetSize() const {
    if (stream == nullptr) {
        QUORV_THROW(std::runtime_error, "File pointer is null");
    }
    const int fd = fileno(stream);
    if (fd == -1) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Invalid file descriptor: {}", strerror(error));
    }
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed to get file stats: {}", strerror(error));
    }
    if (!S_ISREG(info.st_mode)) {
        QUORV_THROW(std::runtime_error, "Not a regular file, size not available");
    }
    if (info.st_size < 0) {
        QUORV_THROW(std::runtime_error, "Invalid file size");
    }
    return static_cast<uint64_t>(info.st_size);
}

int64_t File::GetFilePointerOffset() const {
    const long offset = ftell(stream);
    if (offset == -1) {
        const int error = errno;
        QUORV_LOG(iface, Logger::Warning, "Failed to get offset, errno={}", error);
        QUORV_THROW(std::runtime_error, "Failed to get offset, errno={}", error);
    }
    return offset;
}

void File::SeekInternal(unsigned long offset, OffsetMode mode) const {
    if (fseek(stream, static_cast<long>(offset), mode) != 0) {
        const std::string utf8Path = Misc::StringUtils::Utf16ToUtf8(path);
        QUORV_LOG(iface, Logger::Warning, "Failed to move file pointer - {} - at offset - {}", utf8Path,
                  offset);
        QUORV_THROW(std::runtime_error, "Failed to move file pointer");
    }
}

void File::AssertSize(unsigned int size) const {
    if (size > MaxReadSize) {
        QUORV_LOG(iface, Logger::Warning, "The given size is too large - {} - the limit is - {}", size,
                  MaxReadSize);
        QUORV_THROW(std::runtime_error, "The given size is too large - {} - the limit is - {}", size,
                    MaxReadSize);
    }
}

std::vector<uint8_t> File::Read(int count) const {
    if (count == 0) {
        return {};
    }
    // A negative count reads as 4 GiB or more and is refused here.
    AssertSize(static_cast<unsigned int>(count));
    std::vector<uint8_t> buffer(static_cast<size_t>(count));
    const size_t received = fread(buffer.data(), 1, buffer.size(), stream);
    if (received < buffer.size() && feof(stream) == 0) {
        QUORV_THROW(std::runtime_error, "fread failed");
    }
    buffer.resize(received);
    return buffer;
}

std::vector<uint8_t> File::ReadToEOF() {
    if (stream == nullptr) {
        QUORV_THROW(std::runtime_error, "File pointer is null");
    }
    const int fd = fileno(stream);
    if (fd == -1) {
        QUORV_THROW(std::runtime_error, "Invalid file descriptor");
    }

    uint64_t size = 0;
    try {
        size = GetSize();
    } catch (const std::runtime_error&) {
        return ReadToEOFWithoutSizeHint(iface, stream);
    }
    // Files of the proc file system report 0 whatever they hold.
    if (size == 0 || lseek(fd, 0, SEEK_SET) == -1) {
        return ReadToEOFWithoutSizeHint(iface, stream);
    }

    // Bytes appended after the size was taken are not read.
    std::vector<uint8_t> buffer(size);
    size_t received = 0;
    while (received < buffer.size()) {
        const ssize_t count = read(fd, buffer.data() + received, buffer.size() - received);
        if (count == -1) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            QUORV_THROW(std::runtime_error, "Read error: {} ({})", error, strerror(error));
        }
        if (count == 0) {
            break;
        }
        received += static_cast<size_t>(count);
        iface->YieldCPU();
    }
    buffer.resize(received);
    return buffer;
}

void File::AssertInputForRead(unsigned int size, unsigned int offset) const {
    if (size == 0) {
        QUORV_LOG(iface, Logger::Warning, "The size to read should not be 0");
        QUORV_THROW(std::runtime_error, "The size to read should not be 0");
    }
    const uint64_t fileSize = GetSize();
    if (static_cast<uint64_t>(offset) >= fileSize) {
        QUORV_LOG(iface, Logger::Warning, "The offset - {} - must be less then the file size - {}", offset,
                  fileSize);
        QUORV_THROW(std::runtime_error, "The offset - {} - must be less then the file size - {}", offset,
                    fileSize);
    }
    AssertSize(size);
}

std::string File::ReadAsString(unsigned int size, unsigned int offset) const {
    AssertInputForRead(size, offset);
    const int64_t position = GetFilePointerOffset();

    // Puts the stream back where the caller had it on every way out; a failed
    // restore has logged its Warning and must not hide the result or the first failure.
    struct PositionRestorer {
        const File& file;
        int64_t position;
        ~PositionRestorer() {
            try {
                file.SeekInternal(static_cast<unsigned long>(position), Begin);
            } catch (...) {
            }
        }
    } restorer{*this, position};

    SeekInternal(offset, Begin);
    std::string text(size, '\0');
    // An error flag left by an earlier failure must not fail this read.
    clearerr(stream);
    const size_t received = fread(text.data(), 1, text.size(), stream);
    if (ferror(stream) != 0) {
        const int error = errno;
        QUORV_LOG(iface, Logger::Warning, "fread failed. Got error {} ({})", error, strerror(error));
        QUORV_THROW(std::runtime_error, "fread failed.Got error {}", error);
    }
    text.resize(received);
    return text;
}

bool File::Exists(FrameworkInterface* iface, const std::wstring& path) {
    const std::optional<std::string> utf8Path = Misc::Path::TrySystemPath(path);
    return utf8Path && Exists(iface, *utf8Path);
}

bool File::Exists(FrameworkInterface* /*iface*/, const std::string& path) {
    if (path.empty()) {
        return false;
    }
    struct stat info {};
    try {
        return stat(Misc::Path::SystemPath(path).c_str(), &info) == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

void File::Move(FrameworkInterface* /*iface*/, const std::wstring& from, const std::wstring& to) {
    const std::string utf8From = Misc::Path::SystemPath(from);
    const std::string utf8To = Misc::Path::SystemPath(to);
    if (rename(utf8From.c_str(), utf8To.c_str()) != 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "File move has failed ({})", error);
    }
}

void File::Copy(FrameworkInterface* iface, const std::wstring& source, const std::wstring& destination) {
    File input(iface, source, ReadAccess, true);
    // Made exclusively (O_EXCL, which follows no link), so that an entry of any kind in
    // its place fails the copy before a byte is written: a link planted there, dangling
    // or not, never sends the copy elsewhere, and a file made meanwhile is not truncated.
    const std::string utf8Destination = Misc::Path::SystemPath(destination);
    CreatedStream created(OpenStream(utf8Destination, {"w", O_WRONLY | O_CREAT | O_EXCL}), &fclose);
    if (!created) {
        const int error = errno;
        if (error == EEXIST) {
            QUORV_THROW(std::runtime_error, "Destination file {} already exists", utf8Destination);
        }
        QUORV_THROW(std::runtime_error, "fopen on {} failed! with {}", utf8Destination, strerror(error));
    }
    File output(iface, destination, std::move(created));
    for (;;) {
        const std::vector<uint8_t> chunk = input.Read(static_cast<int>(CopyChunkSize));
        output.Write(chunk);
        if (chunk.size() != CopyChunkSize) {
            return;
        }
    }
}

bool File::TryDelete(FrameworkInterface* iface, const std::wstring& path, bool logOnFailure) {
    std::string utf8Path;
    try {
        utf8Path = Misc::Path::SystemPath(path);
    } catch (const std::runtime_error& error) {
        if (logOnFailure) {
            QUORV_LOG(HostOrDefault(iface), Logger::Warning, "remove failed!, the path names nothing ({})",
                      error.what());
        }
        return false;
    }
    if (remove(utf8Path.c_str()) == 0) {
        return true;
    }
    if (logOnFailure) {
        const int error = errno;
        QUORV_LOG(HostOrDefault(iface), Logger::Warning, "remove failed!, file_path={}. Got error {} ({}).",
                  utf8Path, error, strerror(error));
    }
    return false;
}

void File::Delete(FrameworkInterface* iface, const std::wstring& path) {
    const std::string utf8Path = Misc::Path::SystemPath(path);
    if (!TryDelete(iface, path, false)) {
        QUORV_THROW(std::runtime_error, "TryDelete failed!, filePath = {}", utf8Path);
    }
}

void File::Chmod(FrameworkInterface* /*iface*/, const std::wstring& path, bool executable) {
    const std::string utf8Path = Misc::Path::SystemPath(path);
    const mode_t mode = executable ? S_IRWXU : (S_IRUSR | S_IWUSR);
    if (chmod(utf8Path.c_str(), mode) != 0) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Unable to chmod {}. Got error {} ({}).", utf8Path, error,
                    strerror(error));
    }
}

void File::WriteAllBytes(FrameworkInterface* iface, const std::wstring& path,
                         const std::vector<uint8_t>& bytes, OffsetMode mode) {
    File file(iface, path, mode == End ? AppendAccess : WriteAccess, true);
    file.Write(bytes);
    file.Flush();
}

std::wstring File::BaseName(FrameworkInterface* iface, const std::wstring& path) {
    return CommonBaseName(iface, path, L"/");
}
