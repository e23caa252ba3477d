#pragma once
// Generic readers of records from a C stream handle that is opened, read record by record
// and closed through three functions: directory entries (dirent from a DIR) for DirList and
// the open-file listing, mount-table entries (mntent from a FILE) for the proc mount search.

#include <dirent.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/Exception.h"
#include "core/FrameworkObject.h"
#include "core/Path.h"

// Reads records of type T one by one; the stream behind it is the derived class's.
template <typename T>
class IStreamIterator : protected FrameworkObject {
  public:
    // A failed read that is not retried ends the stream: retrying readdir after EBADF,
    // EIO or ENOENT (a directory removed under the walk) gives the same error again.
    static constexpr unsigned int MaxConsecutiveReadFailures = 3;

    IStreamIterator(FrameworkInterface* iface, bool throwOnError)
        : FrameworkObject(iface), throwOnError(throwOnError) {}
    ~IStreamIterator() override = default;

    IStreamIterator(const IStreamIterator&) = delete;
    IStreamIterator& operator=(const IStreamIterator&) = delete;

    // The next record: true with it stored at `record` (valid until the next call or the
    // iterator's end), false at the end of the stream, nothing stored. The host may yield
    // before every read. A failed read throws with throwOnError; without it the read is
    // retried, and after MaxConsecutiveReadFailures failures in a row taken for the end.
    bool Next(T** record) {
        for (unsigned int failures = 0;;) {
            errno = 0;
            iface->YieldCPU();
            errno = 0;
            T* const next = next_inner();
            if (next != nullptr) {
                *record = next;
                return true;
            }
            const int error = errno;
            if (error == 0 || error == ESRCH) {
                return false;
            }
            if (throwOnError) {
                QUORV_THROW(std::runtime_error, "Error trying to get next stream struct. errno - {}", error);
            }
            if (++failures >= MaxConsecutiveReadFailures) {
                return false;
            }
        }
    }

  protected:
    // The next record, or null at the end or on an error (errno tells which).
    virtual T* next_inner() = 0;

    bool throwOnError;
};

// A stream of records of type T read from a handle H*. The handle is opened by the
// constructor (a constructed iterator is always open) and closed by the destructor.
// The three functions are usually plain C library functions (opendir, closedir, readdir).
template <typename T, typename H>
class StatefulStreamIterator : public IStreamIterator<T> {
  public:
    using OpenFunction = std::function<H*(const char*)>;  // null on failure
    using CloseFunction = std::function<int(H*)>;         // result ignored
    using NextFunction = std::function<T*(H*)>;           // null at the end or on an error, errno set

    // Opens `path` (UTF-8) with `open`; throws "Unable to open path {}" when it gives
    // null, whatever throwOnError says (nothing is left to close then), and the failure
    // of Misc::Path::SystemPath, before `open`, for a path that holds a NUL.
    StatefulStreamIterator(FrameworkInterface* iface, const std::string& path, OpenFunction open,
                           CloseFunction close, NextFunction next, bool throwOnError)
        : IStreamIterator<T>(iface, throwOnError),
          openFunction(std::move(open)),
          closeFunction(std::move(close)),
          nextFunction(std::move(next)) {
        ValidateMembers(path);
    }

    ~StatefulStreamIterator() override {
        try {
            closeFunction(handle);
        } catch (...) {
        }
    }

  protected:
    T* next_inner() override { return nextFunction(handle); }

  private:
    void ValidateMembers(const std::string& path) {
        handle = openFunction(Misc::Path::SystemPath(path).c_str());
        if (handle == nullptr) {
            QUORV_THROW(std::runtime_error, "Unable to open path {}", path);
        }
    }

    OpenFunction openFunction;
    CloseFunction closeFunction;
    NextFunction nextFunction;
    H* handle = nullptr;  // owned; never null once constructed
};

// The directory instance: dirent records from a DIR stream (opendir, closedir, readdir).
using DirStreamIterator = StatefulStreamIterator<dirent, __dirstream>;
