#pragma once
// Stream readers: a thread of their own drains one descriptor into a bounded
// queue of byte chunks that users take with a time-out, all at once or through
// a callback. A child process reads its captured output with PipeStreamReader.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/FrameworkObject.h"
#include "core/Thread.h"
#include "process/ConcurrentQueue.h"
#include "process/Pipe.h"

// Chunks hold 1 to 4096 bytes; one empty chunk after the last marks the end of
// data, after which reads fail with NoMoreDataError.
class StreamReader : public FrameworkObject {
public:
    using Bytes = std::vector<unsigned char>;

    // Starts reading `descriptor` (not owned, never closed) at once; any
    // descriptor number is read, 1024 and beyond too.
    StreamReader(FrameworkInterface* iface, int descriptor);
    // Quits the queue and stops the thread; never throws.
    ~StreamReader() override;

    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // The next chunk, waiting up to `timeout` (nanoseconds::max(): no limit).
    virtual Bytes read(std::chrono::nanoseconds timeout);
    // Calls `callback` with the next chunk now, or later on the reading thread
    // (with an empty chunk when the reader ends first).
    virtual void read(std::function<void(Bytes&)> callback);
    // Everything until the end of data, or what came before the time ran out.
    virtual Bytes readGreedy(std::chrono::nanoseconds timeout);
    // Everything until the end of data; TimeoutError when the time runs out
    // while waiting for a chunk.
    virtual Bytes readAll(std::chrono::nanoseconds timeout);
    // Keeps draining the descriptor but drops what it reads from now on.
    virtual void redirectNowhere();
    // Bound of the queue in chunks (0: none); wakes nobody.
    virtual void setSize(unsigned int size);

    // Stops the reading thread and waits for it (not when called on that
    // thread). Chunks queued before stay readable. Not on two threads at once.
    void stop();

protected:
    Bytes _readAllInternal(std::chrono::nanoseconds timeout, bool all);
    void readThreadStartFunc();

private:
    // Queues the end marker and quits the queue, as consumers expect of a
    // reader that has ended.
    void finishQueue();

    int dataDescriptor;
    std::atomic<bool> discard{false};
    ConcurrentQueue<Bytes> queue;
    std::unique_ptr<Thread> thread;
    std::atomic<bool> stopRequested{false};
    // Written once by stop() to wake the reading thread out of its poll.
    std::shared_ptr<PipeWriteEnd> wakeWrite;
    std::shared_ptr<PipeReadEnd> wakeRead;
};

// Reads the read end of a pipe and keeps that end open while the thread runs.
class PipeStreamReader : public StreamReader {
public:
    PipeStreamReader(FrameworkInterface* iface, std::shared_ptr<PipeReadEnd> readEnd);
    // Stops the reader before the end is released.
    ~PipeStreamReader() override;

private:
    std::shared_ptr<PipeReadEnd> readEnd;
};
