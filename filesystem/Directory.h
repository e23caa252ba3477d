#pragma once
// Static operations on directories: the existence test, creation (with missing parents
// if asked), removal of a whole tree and the permission change. The daemon deletes
// superseded version directories with Directory::Delete; ProcFs tests "/proc" with Exists.

#include <memory>
#include <string>

#include "core/Event.h"
#include "core/FrameworkInterface.h"

class Directory {
  public:
    Directory() = delete;

    // Every operation takes the host first; a null one stands for
    // FrameworkObject::default_iface. It is used only to log and to hand on.

    // Whether stat succeeds and gives a directory (links followed); false for "", and for
    // a path that names nothing: one that holds a NUL or has no UTF-8 form.
    static bool Exists(FrameworkInterface* iface, const std::wstring& path);

    // mkdir with `mode` (the file-creation mask applies). With `recursive` the missing
    // parents are made first, each with mode 0700. An existing entry of that name (of
    // any type) is accepted unless failIfExists; other failures throw
    // "mkdir failed, errno={}". A path that holds a NUL or has no UTF-8 form throws
    // std::runtime_error before anything is made.
    static void CreateEx(FrameworkInterface* iface, const std::wstring& path, bool failIfExists,
                         bool recursive, unsigned int mode);
    // CreateEx with mode 0700.
    static void Create(FrameworkInterface* iface, const std::wstring& path, bool failIfExists,
                       bool recursive);

    // Removes the tree depth first and returns whether the directory itself was removed.
    // Symbolic links, FIFOs, sockets and devices inside are left in place (so the
    // directories above them stay, and the result is false), and no symbolic link is
    // ever followed: a path that is itself a link gives false, and every step works
    // relative to the directory it listed, so a directory swapped for a link during
    // the removal cannot lead it outside the tree, and one that another directory has
    // replaced since its parent was listed is not entered. The stop event ends the
    // top-level listing before its next entry; a sub-directory already entered is still
    // removed whole. A null stop event is one that is never raised. Never throws: the
    // directory is held open from the first test on, so it cannot vanish before it is
    // listed; a path that has no UTF-8 form (a lone surrogate such as U+D800, a value
    // beyond U+10FFFF) or holds a NUL (where a C string would end, naming a shorter
    // path) names no directory and gives false, and so does a failure the
    // removal cannot deal with (out of memory); either logs a Warning when verbose.
    // Trees of any depth are removed, deeper than a path can name too, in constant stack
    // and with a few dozen descriptors at most: the directories far above the one being
    // emptied are closed, and opened again through ".." on the way back up. A process
    // short of descriptors gives up more of them, down to the two it needs at a time;
    // should not even those be had, the removal ends there, the result is false and a
    // Warning names the directory and the error. Should ".." not lead to the very
    // directory left on the way down (part of the tree moved away meanwhile), the removal
    // ends there and the result is false.
    // A directory is known by its DirectoryIdentity: its device and its file handle (and
    // its inode number where the handle may not tell two directories apart: the generic
    // 32-bit form, as on ext2/3/4 and tmpfs; an overlay whose lower layer is an overlay,
    // as its handle shows; an overlay with more than one lower layer, as the kernel says
    // about the mount (statmount, by the unique mount id of Linux 6.12, kept) or else the
    // mount table read afresh, or where neither can say), each taken from one open
    // descriptor of the directory. The handle carries the inode's
    // generation, so a directory made later on a reused inode number does not pass for
    // one of the tree; it stays the same when an overlay copies a directory of its lower
    // layer up, and when the kernel evicts a directory of an overlay whose layers lie on
    // several file systems, which gives it another inode number. Where no handle can be
    // had (a file system that encodes none, as overlayfs mounted without nfs_export on
    // kernels before 6.6 and many FUSE file systems; a seccomp filter that refuses
    // name_to_handle_at), a directory is known by device and inode alone: one made on a
    // reused inode number between the listing and the removal does pass. There, and
    // wherever the inode number is compared on an overlay whose layers lie on several
    // file systems, a directory that the kernel evicted meanwhile does not pass for
    // itself: the removal leaves it in place, or ends early on the way back up to it; the
    // result is false, with a Warning when verbose.
    // Each directory is listed whole before anything in it is removed. What it holds
    // then goes, a directory moved in before that too. An entry that arrives later under
    // a new name stays, and so do the directories above it; a directory that takes the
    // name of a listed one is not entered and stays (a Warning when verbose); a file, or
    // anything else but a directory, that takes the name of a listed file goes in its
    // place. An entry is taken for what the listing says it is (the type in its directory
    // record; lstat only where the file system records none). Directories whose path is
    // PATH_MAX bytes or longer are listed without log lines.
    // The path is looked up once, at the start, up to the directory its last part lies in
    // (links on the way followed; a relative path from the working directory), and the
    // tree is emptied and removed relative to that directory: a link on the way pointed
    // elsewhere meanwhile changes nothing. That directory is given up like the others
    // above when descriptors run short; should it be found again through the top's "..",
    // or by its path where the top cannot be searched, it must be the one found at the
    // start, or the removal ends there. Trailing '/' name the directory itself, never a
    // link's target. A path whose last part is "." or "..", or "/" itself, names no entry
    // that rmdir takes: what the directory holds is removed, the directory stays, and the
    // result is false.
    // Each directory, once emptied, is removed from the one above only while its name there
    // still leads to it: one look (lstat) while the emptied directory is still held open,
    // compared with the device and inode number its own descriptor gave when it was
    // entered (the top's when it was opened); held open, it can be neither freed nor
    // evicted, so no other directory has those meanwhile. Where the name leads elsewhere
    // or nowhere (the directory was exchanged, renamed or moved meanwhile), whatever is
    // there stays, and so do the emptied directory, wherever it is now, and the
    // directories above: the result is false, with a Warning when verbose. So true means
    // that the directory the path named at the start is gone. One window is left, as no
    // call removes a directory by its descriptor: a directory that takes the name between
    // that look and the rmdir is removed in its place if it is empty (rmdir takes nothing
    // else).
    static bool TryDelete(FrameworkInterface* iface, const std::wstring& path,
                          const std::shared_ptr<Event>& stopEvent, bool throwOnError, bool verbose);
    // TryDelete of the directory held open as `directoryFd`, which is `name` in the open
    // directory `parentFd`: for callers that must delete the very directory they
    // examined, whatever its path names by now. Everything in it is removed through
    // `directoryFd`, and the directory itself only while `name` still leads to it; when
    // `name` leads elsewhere from the start (a directory that has taken the name), nothing
    // is touched. Returns whether the directory itself was removed; never throws. `path`
    // names it in the FileInfo paths and log lines; one that has no UTF-8 form or holds a
    // NUL gives false at once, touching nothing, as with TryDelete. A null stop event is
    // never raised. The directories in it, and then the directory itself, are each removed
    // only while their names lead to the directories that were emptied, as with TryDelete
    // (a Warning when verbose where one does not, and false), with the same window between
    // that look and the rmdir.
    static bool TryDeleteOpened(FrameworkInterface* iface, int parentFd, const std::string& name,
                                int directoryFd, const std::wstring& path,
                                const std::shared_ptr<Event>& stopEvent, bool verbose);
    // Whether `name` in the open directory `parentFd` is itself (not a link to) the
    // directory held open as `directoryFd`: the same DirectoryIdentity (see TryDelete),
    // the name's taken through a descriptor it opens for a moment. A name
    // holding a '/' (or a NUL) never leads to it: it would be looked up through other
    // directories, and a trailing '/' follows a final symbolic link.
    static bool NameLeadsTo(int parentFd, const std::string& name, int directoryFd);

    // TryDelete (own stop event, throwOnError and verbose set); false throws
    // "Failed to delete directory!".
    static void Delete(FrameworkInterface* iface, const std::wstring& path);

    // File::Chmod: 0700 when executable, else 0600.
    static void Chmod(FrameworkInterface* iface, const std::wstring& path, bool executable);
};
