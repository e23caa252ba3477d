#pragma once
// The two ends of an anonymous pipe as owning objects, and TimeoutError, the
// failure of a bounded wait that ran out. Child processes capture their output
// through pipes; stream readers read them and wake their threads through one.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/FrameworkObject.h"

class TimeoutError : public std::runtime_error {
public:
    explicit TimeoutError(const std::string& text) : std::runtime_error(text) {}
};

// Owns one descriptor and closes it when it goes (or at Close).
class PipeBaseObject : public FrameworkObject {
public:
    using Handle = std::unique_ptr<int, std::function<void(int*)>>;

    PipeBaseObject(FrameworkInterface* iface, int descriptor);
    // Takes the pointer out of `handle` (a single heap int) and closes it with
    // this class's own deleter; the deleter `handle` carried is never called.
    PipeBaseObject(FrameworkInterface* iface, Handle handle);
    ~PipeBaseObject() override;

    PipeBaseObject(const PipeBaseObject&) = delete;
    PipeBaseObject& operator=(const PipeBaseObject&) = delete;

    // Closes the descriptor; later calls do nothing.
    void Close();
    // The descriptor, or -1 once the end is closed.
    int GetHandle() const;

private:
    Handle handle;
};

class PipeReadEnd : public PipeBaseObject {
public:
    PipeReadEnd(FrameworkInterface* iface, int descriptor);
    PipeReadEnd(FrameworkInterface* iface, Handle handle);
    ~PipeReadEnd() override = default;

    // What one read yields (at most 4096 bytes) once data comes within the
    // time-out; an empty vector means every write end is closed. Throws
    // TimeoutError when nothing came in time. Any descriptor number is read,
    // 1024 and beyond too; signals that interrupt the wait neither end nor
    // stretch it.
    std::vector<unsigned char> ReadSome(unsigned int timeoutMs);
    // Collects data until `timeLimitMs` has passed or a wait runs out; fails
    // once more than `byteLimit` bytes have been collected.
    std::vector<unsigned char> ReadAll(unsigned int timeLimitMs, unsigned int byteLimit);
};

class PipeWriteEnd : public PipeBaseObject {
public:
    PipeWriteEnd(FrameworkInterface* iface, int descriptor);
    PipeWriteEnd(FrameworkInterface* iface, Handle handle);
    ~PipeWriteEnd() override = default;

    // Writes every byte, going on after short writes and interruptions.
    void Write(const std::vector<unsigned char>& data);
};

class PipeFactory {
public:
    // Makes a pipe of blocking descriptors that children inherit and stores its
    // ends in the out parameters (which keep what they held on failure).
    static void createNewPipe(FrameworkInterface* iface, std::shared_ptr<PipeReadEnd>& readEnd,
                              std::shared_ptr<PipeWriteEnd>& writeEnd);
    // The same; with `closeOnExec` both descriptors are closed on exec, set
    // atomically with their creation, so that no child started meanwhile by
    // another thread inherits them.
    static void createNewPipe(FrameworkInterface* iface, std::shared_ptr<PipeReadEnd>& readEnd,
                              std::shared_ptr<PipeWriteEnd>& writeEnd, bool closeOnExec);
};
