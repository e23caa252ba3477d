#include "process/Pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <chrono>

#include "core/Chrono.h"
#include "core/Exception.h"

namespace {

constexpr size_t kReadSize = 4096;
// select() watches only descriptors below FD_SETSIZE.
constexpr int kHighestSelectable = 1023;

void CloseDescriptor(int* descriptor) {
    if (descriptor != nullptr) {
        ::close(*descriptor);
        delete descriptor;
    }
}

}  // namespace

PipeBaseObject::PipeBaseObject(FrameworkInterface* iface, int descriptor)
    : FrameworkObject(iface), handle(new int(descriptor), &CloseDescriptor) {}

PipeBaseObject::PipeBaseObject(FrameworkInterface* iface, Handle given)
    : FrameworkObject(iface), handle(given.release(), &CloseDescriptor) {}

PipeBaseObject::~PipeBaseObject() {
    try {
        Close();
    } catch (...) {
    }
}

void PipeBaseObject::Close() { handle.reset(); }

int PipeBaseObject::GetHandle() const { return handle ? *handle : -1; }

PipeReadEnd::PipeReadEnd(FrameworkInterface* iface, int descriptor) : PipeBaseObject(iface, descriptor) {}

PipeReadEnd::PipeReadEnd(FrameworkInterface* iface, Handle handle)
    : PipeBaseObject(iface, std::move(handle)) {}

std::vector<unsigned char> PipeReadEnd::ReadSome(unsigned int timeoutMs) {
    std::vector<unsigned char> result(kReadSize, 0);
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);

    const int descriptor = GetHandle();
    if (descriptor > kHighestSelectable) {
        QUORV_THROW(std::runtime_error, "FD is greated than FD_SETSIZE, can't select()");
    }
    if (descriptor < 0) {
        QUORV_THROW(std::runtime_error, "Failed to run select on pipe: {}", EBADF);
    }

    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(descriptor, &readSet);
    int ready = 0;
    do {
        // Linux counts the time-out down, so a retry waits only for what is left.
        ready = ::select(descriptor + 1, &readSet, nullptr, nullptr, &timeout);
    } while (ready == -1 && errno == EINTR);

    if (ready == 0) {
        QUORV_THROW_PRINTF(TimeoutError, "Timeout elapsed");
    }
    if (ready == -1) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed to run select on pipe: {}", error);
    }

    const ssize_t count = ::read(descriptor, result.data(), kReadSize);
    if (count == -1) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed to read from pipe: {}", error);
    }
    result.resize(static_cast<size_t>(count));
    return result;
}

std::vector<unsigned char> PipeReadEnd::ReadAll(unsigned int timeLimitMs, unsigned int byteLimit) {
    std::vector<unsigned char> result;
    const auto start = Quorv::steady_clock::now();
    for (;;) {
        iface->YieldCPU();
        if (result.size() > byteLimit) {
            QUORV_THROW(std::runtime_error, "Too large output from ReadAll");
        }
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(Quorv::steady_clock::now() - start).count();
        if (elapsedMs > timeLimitMs) {
            return result;
        }
        std::vector<unsigned char> chunk;
        try {
            chunk = ReadSome(timeLimitMs - static_cast<unsigned int>(elapsedMs));
        } catch (const TimeoutError&) {
            return result;
        }
        // Once every writer is gone each read returns at once with nothing; the
        // loop then runs on until the time limit.
        result.insert(result.end(), chunk.begin(), chunk.end());
    }
}

PipeWriteEnd::PipeWriteEnd(FrameworkInterface* iface, int descriptor) : PipeBaseObject(iface, descriptor) {}

PipeWriteEnd::PipeWriteEnd(FrameworkInterface* iface, Handle handle)
    : PipeBaseObject(iface, std::move(handle)) {}

void PipeWriteEnd::Write(const std::vector<unsigned char>& data) {
    const int descriptor = GetHandle();
    size_t written = 0;
    while (written < data.size()) {
        const ssize_t count = ::write(descriptor, data.data() + written, data.size() - written);
        if (count == -1 && errno == EINTR) {
            continue;
        }
        // A pipe never accepts 0 bytes of a non-empty write; count it as a failure
        // rather than loop on it.
        if (count <= 0) {
            QUORV_THROW(std::runtime_error, "Could not write to pipe.");
        }
        written += static_cast<size_t>(count);
    }
}

void PipeFactory::createNewPipe(FrameworkInterface* iface, std::shared_ptr<PipeReadEnd>& readEnd,
                                std::shared_ptr<PipeWriteEnd>& writeEnd) {
    createNewPipe(iface, readEnd, writeEnd, false);
}

void PipeFactory::createNewPipe(FrameworkInterface* iface, std::shared_ptr<PipeReadEnd>& readEnd,
                                std::shared_ptr<PipeWriteEnd>& writeEnd, bool closeOnExec) {
    int descriptors[2] = {-1, -1};
    if (::pipe2(descriptors, closeOnExec ? O_CLOEXEC : 0) == -1) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed to open pipe: {}", error);
    }
    PipeBaseObject::Handle readHandle(new int(descriptors[0]), &CloseDescriptor);
    PipeBaseObject::Handle writeHandle(new int(descriptors[1]), &CloseDescriptor);
    auto newRead = std::make_shared<PipeReadEnd>(iface, std::move(readHandle));
    auto newWrite = std::make_shared<PipeWriteEnd>(iface, std::move(writeHandle));
    readEnd = std::move(newRead);
    writeEnd = std::move(newWrite);
}
