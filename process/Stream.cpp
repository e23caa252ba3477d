#include "process/Stream.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/Chrono.h"
#include "core/Exception.h"
#include "core/Logger.h"
#include "process/CrashProtector.h"

namespace {

constexpr size_t kReadSize = 4096;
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
            if (dataDescriptor < 0) {
                QUORV_THROW(std::runtime_error, "Failed to read from pipe: {}", EBADF);
            }
            // poll, unlike select, takes any descriptor number: in a program with
            // many files open both descriptors may lie beyond 1023.
            pollfd watched[2] = {};
            watched[0].fd = dataDescriptor;
            watched[0].events = POLLIN;
            watched[1].fd = wakeDescriptor;
            watched[1].events = POLLIN;
            while (!stopRequested) {
                iface->YieldCPU();
                watched[0].revents = 0;
                watched[1].revents = 0;
                int ready = ::poll(watched, 2, -1);
                int error = ready == -1 ? errno : 0;
                if (ready > 0 && ((watched[0].revents | watched[1].revents) & POLLNVAL) != 0) {
                    // A descriptor that is not open, which select reported as a
                    // failure with EBADF: the same line, and the same end.
                    ready = -1;
                    error = EBADF;
                }
                if (ready == -1) {
                    QUORV_LOGGER(Logger::Error, "Got -1 when tried to select on an FD ({}). errno = {}",
                                 dataDescriptor, error);
                    if (error == EINTR) {
                        continue;  // a signal handled on this thread
                    }
                    // Any other failure (a descriptor closed under the reader)
                    // would recur on every pass: end as at the end of data.
                    break;
                }
                if (watched[1].revents != 0) {
                    continue;  // the stop flag decides; the wake-up byte stays unread
                }
                if (watched[0].revents != 0) {
                    // Data, the end of data (POLLHUP) or an error: the read tells which.
                    const ssize_t count = ::read(dataDescriptor, buffer.get(), kReadSize);
                    if (count == -1) {
                        const int readError = errno;
                        QUORV_THROW(std::runtime_error, "Failed to read from pipe: {}", readError);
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
