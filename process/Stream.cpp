#include "process/Stream.h"

#include <errno.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/Chrono.h"
#include "core/Exception.h"
#include "core/Logger.h"
#include "process/CrashProtector.h"

namespace {

constexpr size_t kReadSize = 4096;
// select() watches only descriptors below FD_SETSIZE.
constexpr int kHighestSelectable = 1023;
const wchar_t* const kThreadName = L"StreamReader thread";

}  // namespace

StreamReader::StreamReader(FrameworkInterface* iface, int descriptor)
    : FrameworkObject(iface), dataDescriptor(descriptor) {
    // Close-on-exec: the wake-up pipe is this process's own business, never a child's.
    PipeFactory::createNewPipe(this->iface, wakeRead, wakeWrite, true);
    thread = std::make_unique<Thread>([this] {
        threadFunction(this->iface, std::wstring(kThreadName), [this] { readThreadStartFunc(); });
    });
}

StreamReader::~StreamReader() {
    try {
        queue.Quit();
    } catch (...) {
    }
    try {
        stop();
    } catch (...) {
    }
}

StreamReader::Bytes StreamReader::read(std::chrono::nanoseconds timeout) { return queue.Pop(timeout); }

void StreamReader::read(std::function<void(Bytes&)> callback) { queue.PopWithCallback(std::move(callback)); }

StreamReader::Bytes StreamReader::readGreedy(std::chrono::nanoseconds timeout) {
    return _readAllInternal(timeout, false);
}

StreamReader::Bytes StreamReader::readAll(std::chrono::nanoseconds timeout) {
    return _readAllInternal(timeout, true);
}

void StreamReader::redirectNowhere() { discard = true; }

void StreamReader::setSize(unsigned int size) { queue.SetMaxSize(size); }

void StreamReader::stop() {
    // Quit first: a reading thread that saw the flag before the queue had quit
    // would still queue an end marker.
    queue.Quit();
    stopRequested = true;
    wakeWrite->Write(Bytes{0});
    thread->join();
}

StreamReader::Bytes StreamReader::_readAllInternal(std::chrono::nanoseconds timeout, bool all) {
    const Quorv::quorv_time_point deadline = DeadlineForTimeout(timeout);
    Bytes result;
    try {
        for (;;) {
            const Quorv::quorv_time_point now = Quorv::steady_clock::now();
            if (deadline < now) {
                return result;
            }
            Bytes chunk = read(deadline - now);
            if (chunk.empty()) {
                return result;
            }
            result.insert(result.end(), chunk.begin(), chunk.end());
        }
    } catch (const NoMoreDataError&) {
        return result;
    } catch (const TimeoutError&) {
        if (!all) {
            return result;
        }
        QUORV_THROW_PRINTF(TimeoutError, "Timeout has elpased");
    }
}

void StreamReader::readThreadStartFunc() {
    auto buffer = std::make_unique<unsigned char[]>(kReadSize);
    try {
        try {
            const int wakeDescriptor = wakeRead->GetHandle();
            if (dataDescriptor > kHighestSelectable || wakeDescriptor > kHighestSelectable) {
                QUORV_THROW(std::runtime_error, "FD is greated than FD_SETSIZE, can't select()");
            }
            if (dataDescriptor < 0) {
                QUORV_THROW(std::runtime_error, "Failed to read from pipe: {}", EBADF);
            }
            while (!stopRequested) {
                iface->YieldCPU();
                fd_set readSet;
                FD_ZERO(&readSet);
                FD_SET(dataDescriptor, &readSet);
                FD_SET(wakeDescriptor, &readSet);
                const int ready = ::select(std::max(dataDescriptor, wakeDescriptor) + 1, &readSet, nullptr,
                                           nullptr, nullptr);
                if (ready == -1) {
                    const int error = errno;
                    QUORV_LOGGER(Logger::Error, "Got -1 when tried to select on an FD ({}). errno = {}",
                                 dataDescriptor, error);
                    if (error == EINTR) {
                        continue;  // a signal handled on this thread
                    }
                    // Any other failure (a descriptor closed under the reader)
                    // would recur on every pass: end as at the end of data.
                    break;
                }
                if (FD_ISSET(wakeDescriptor, &readSet)) {
                    continue;  // the stop flag decides; the wake-up byte stays unread
                }
                if (FD_ISSET(dataDescriptor, &readSet)) {
                    const ssize_t count = ::read(dataDescriptor, buffer.get(), kReadSize);
                    if (count == -1) {
                        const int error = errno;
                        QUORV_THROW(std::runtime_error, "Failed to read from pipe: {}", error);
                    }
                    if (count == 0) {
                        break;
                    }
                    if (!discard) {
                        queue.Push(Bytes(buffer.get(), buffer.get() + count));
                    }
                }
            }
        } catch (const NoMoreDataError&) {
            // The queue quit while a chunk was being pushed: the reader was stopped.
        } catch (const std::runtime_error& error) {
            QUORV_LOG(iface, Logger::Error, "Got exception: {}", error.what());
        }
    } catch (...) {
        // Whatever ends the thread, no consumer may be left waiting.
        finishQueue();
        throw;
    }
    finishQueue();
}

void StreamReader::finishQueue() {
    try {
        try {
            queue.Push(Bytes());
        } catch (...) {
            queue.Quit();
            throw;
        }
        queue.Quit();
    } catch (const std::runtime_error&) {
        // The queue had quit already (the reader was stopped), or a callback failed.
    }
}

PipeStreamReader::PipeStreamReader(FrameworkInterface* iface, std::shared_ptr<PipeReadEnd> end)
    : StreamReader(iface, end->GetHandle()), readEnd(std::move(end)) {}

PipeStreamReader::~PipeStreamReader() {
    try {
        stop();
    } catch (...) {
    }
}
