#pragma once
// Room for any file handle that name_to_handle_at gives: used where a file is reached
// again by its handle (opening without /proc) or told apart by it (directory identity).

#include <fcntl.h>

#include <new>

// Flags of name_to_handle_at that C libraries before 2.39 do not name.
// AT_HANDLE_FID (Linux 6.5): a handle that identifies the file without being able to open
// it. File systems that cannot be exported give one too: an overlay mounted without
// nfs_export its layers' handles (Linux 6.6), those without export operations the inode
// number and generation.
constexpr int HandleForIdentityOnly = 0x200;
// AT_HANDLE_MNT_ID_UNIQUE (Linux 6.12): the mount comes as a 64-bit id that no other
// mount ever gets, in place of the int that the kernel hands out again.
constexpr int HandleWithUniqueMountId = 0x1;

// struct file_handle ends in an array of handle_bytes bytes, so it lives in a buffer
// of the greatest handle size.
class FileHandleBuffer {
public:
    FileHandleBuffer() : handle(::new (storage) file_handle) { Reset(); }

    FileHandleBuffer(const FileHandleBuffer&) = delete;
    FileHandleBuffer& operator=(const FileHandleBuffer&) = delete;

    // Makes the whole buffer available again, as name_to_handle_at must be told before
    // every call (it writes the size it used).
    void Reset() { handle->handle_bytes = MAX_HANDLE_SZ; }

    file_handle* Get() { return handle; }
    const file_handle* operator->() const { return handle; }

private:
    alignas(file_handle) unsigned char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    file_handle* handle;
};
