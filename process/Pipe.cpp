#include "process/Pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "core/Chrono.h"
#include "core/Exception.h"

namespace {

constexpr size_t kReadSize = 4096;

// What poll takes for the time left until `deadline`: whole milliseconds
// rounded up, so that a wait never ends before it, and at most INT_MAX (longer
// time-outs are waited for in slices).
int PollTimeoutUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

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
    const int descriptor = GetHandle();
    if (descriptor < 0) {
        QUORV_THROW(std::runtime_error, "Failed to run select on pipe: {}", EBADF);
    }

    // poll, unlike select, takes any descriptor number: a program with many
    // files open gives its pipes numbers beyond 1023. It does not count its
    // time-out down, so a wait cut short by a signal goes on for what is left
    // until the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    pollfd watched{};
    watched.fd = descriptor;
    watched.events = POLLIN;
    int ready = 0;
    for (;;) {
        watched.revents = 0;
        ready = ::poll(&watched, 1, PollTimeoutUntil(deadline));
        if (ready == -1 && errno == EINTR) {
            continue;
        }
        if (ready == 0 && std::chrono::steady_clock::now() < deadline) {
            continue;  // one slice of a time-out longer than poll takes
        }
        break;
    }

    if (ready == 0) {
        QUORV_THROW_PRINTF(TimeoutError, "Timeout elapsed");
    }
    if (ready == -1) {
        const int error = errno;
        QUORV_THROW(std::runtime_error, "Failed to run select on pipe: {}", error);
    }
    if ((watched.revents & POLLNVAL) != 0) {
        // A descriptor that is not open: where select failed with EBADF.
        QUORV_THROW(std::runtime_error, "Failed to run select on pipe: {}", EBADF);
    }

    // Data, the end of data (POLLHUP) or an error: the read tells which.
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
