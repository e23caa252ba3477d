#pragma once
// What memory pressure does to the kernel's dentry and inode caches, on demand: every
// entry nobody holds is evicted and read again from its file system at its next use.
// For tests of identities that must survive it (an overlay over two file systems gives
// an evicted directory a new inode number). Needs root and a writable
// /proc/sys/vm/drop_caches; affects the whole machine, which only makes it slower.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace QuorvTest {

// Drops the dentry and inode caches once. False when it cannot (not root, no /proc, a
// read-only /proc/sys): `failure`, when given, says why, for a GTEST_SKIP.
bool DropCaches(std::string* failure = nullptr);

// Drops the caches every `interval` on a thread of its own until stopped.
class RepeatedCacheDrops {
public:
    explicit RepeatedCacheDrops(std::chrono::milliseconds interval);
    // Stops, if Stop was not called.
    ~RepeatedCacheDrops();
    RepeatedCacheDrops(const RepeatedCacheDrops&) = delete;
    RepeatedCacheDrops& operator=(const RepeatedCacheDrops&) = delete;

    // Waits for the drop under way to end, drops no more, and returns how many drops
    // succeeded (a drop takes a while: one may still run when the work it disturbs ends).
    long Stop();

private:
    std::atomic<bool> stopping{false};
    std::atomic<long> drops{0};
    std::thread thread;
};

}  // namespace QuorvTest
