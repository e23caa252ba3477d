#pragma once
// The framework's file handle: one file opened through a C stream, read and written
// with failure texts, plus static operations on paths (exists, move, copy, delete,
// chmod, whole-file write, base name). Used by Directory, the proc readers and the daemon.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/FrameworkObject.h"

class File : private FrameworkObject {
  public:
    enum DesiredAccess : int {
        ReadAccess = 1,       // "r": an existing file
        WriteAccess = 2,      // "w": create or truncate
        ReadWriteAccess = 3,  // "w+": create or truncate (an existing file is emptied)
        AppendAccess = 4,     // "a": create or append
    };

    // Origin of a seek, handed to fseek unchanged.
    enum OffsetMode : int { Begin = 0, Current = 1, End = 2 };

    // Largest count a sized read may ask for (20 MiB).
    static constexpr unsigned int MaxReadSize = 20971520;
    // Chunk that Copy moves at a time (1 MiB).
    static constexpr unsigned int CopyChunkSize = 1048576;

    // Opens the file; a file it creates is never given a mode wider than 0600.
    // With throwOnError false a failed open leaves an object without a stream
    // (IsValid false); an invalid access value throws regardless.
    File(FrameworkInterface* iface, const std::wstring& path, DesiredAccess access, bool throwOnError);
    ~File() override;

    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool IsValid() const;
    std::wstring GetPath() const;

    // The members below that use the stream need one: test IsValid after a
    // constructor that was told not to throw (GetSize and ReadToEOF test it themselves).

    // Writes all bytes, flushing each piece; a failed write or flush throws "fwrite failed!".
    void Write(const uint8_t* data, unsigned int count);
    void Write(const std::vector<uint8_t>& data);
    void Flush();

    // Size of the open regular file.
    uint64_t GetSize() const;
    int64_t GetFilePointerOffset() const;
    void SeekInternal(unsigned long offset, OffsetMode mode) const;

    // Up to count bytes at the current position (fewer at end of file).
    std::vector<uint8_t> Read(int count) const;
    // The whole file: a regular file that shows a size is read whole from offset 0
    // through the descriptor, whatever was read before. Any other (a pipe, a proc file
    // that shows size 0) is read from the current position until end of file, beginning
    // with the bytes the stream already holds from an earlier Read.
    std::vector<uint8_t> ReadToEOF();
    // Up to size bytes at offset; the stream position is kept.
    std::string ReadAsString(unsigned int size, unsigned int offset) const;

    void AssertSize(unsigned int size) const;
    void AssertInputForRead(unsigned int size, unsigned int offset) const;

    // Static operations: a null host stands for FrameworkObject::default_iface.
    //
    // Paths reach the kernel as their UTF-8 form. A path that holds a NUL names nothing
    // (a C string would end there, naming a shorter path), nor does one that has no UTF-8
    // form: Exists and TryDelete answer false for it, every other call, the constructor
    // too (whatever throwOnError says), throws std::runtime_error before it acts.

    // False for an empty path, else whether stat succeeds (links followed, any file type).
    static bool Exists(FrameworkInterface* iface, const std::wstring& path);
    static bool Exists(FrameworkInterface* iface, const std::string& path);
    // rename; no copy across file systems.
    static void Move(FrameworkInterface* iface, const std::wstring& from, const std::wstring& to);
    // Copies into a new file (mode 0600), in chunks of CopyChunkSize. The destination is
    // created exclusively: when any entry already has its name, a symbolic link included
    // (dangling or not, it is never followed), the copy fails with "Destination file {}
    // already exists" and nothing is written. A copy that fails later leaves what it wrote.
    static void Copy(FrameworkInterface* iface, const std::wstring& source, const std::wstring& destination);
    // remove (a file, a link itself or an empty directory); true on success.
    static bool TryDelete(FrameworkInterface* iface, const std::wstring& path, bool logOnFailure);
    static void Delete(FrameworkInterface* iface, const std::wstring& path);
    // 0700 when executable, else 0600.
    static void Chmod(FrameworkInterface* iface, const std::wstring& path, bool executable);
    // Writes a whole file, or appends to it when mode is End.
    static void WriteAllBytes(FrameworkInterface* iface, const std::wstring& path,
                              const std::vector<uint8_t>& bytes, OffsetMode mode = Begin);
    // Last path component without its extension: "/a/b.txt" gives "b", ".bashrc" gives "".
    static std::wstring BaseName(FrameworkInterface* iface, const std::wstring& path);
    static std::wstring CommonBaseName(FrameworkInterface* iface, const std::wstring& path,
                                       const std::wstring& separators);

  private:
    using CreatedStream = std::unique_ptr<FILE, int (*)(FILE*)>;

    // Takes over `created`, the stream of a file the caller has just made, and gives it
    // mode 0600 as the public constructor does.
    File(FrameworkInterface* iface, const std::wstring& path, CreatedStream created);

    FILE* stream = nullptr;  // owned; null when a quiet open failed
    std::wstring path;
};
