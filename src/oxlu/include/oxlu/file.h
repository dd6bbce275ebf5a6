// Locked file access shared by every configuration and store file.
//
// Locking. A file "<name>" is guarded by a flock on its companion
// "<name>.lock" (created on first use, removed only with the file and only
// by the holder of its writer's lock; whoever takes a lock checks that the
// companion it locked is still the one the path names, and else takes the
// new one, so a removal never lets two writers in). A companion is
// owner-only (0600) and belongs to its file's owner: a flock needs nothing
// but a descriptor, so a user who could open the companion could hold it.
// The companion is used rather than the file itself because a rewrite
// replaces the file's inode by rename: a lock on the old inode would no longer
// guard the new one. Readers share the lock; a writer holds it alone. An open
// that meets a holder it cannot share with waits up to OXLU_BUSY_WAIT_MS, then
// fails busy. The locks hold between threads of one process as between
// processes (each open has a lock of its own).
//
// Replacement. Every write goes to a temporary file in the same directory,
// is flushed to disk (fsync) and renamed over the file, and the directory is
// synced, so a crash or a full disk leaves either the old or the new content,
// never a torn or empty file.
//
// What stands there. A companion is opened without following a link and
// without waiting on a FIFO, and must be a regular file: a link (even one
// to nowhere), a FIFO or anything else in its place is refused at once and
// named as this thread's file error ("./HSM.cfg.lock is a symbolic link,
// not a file the HSM made"); nothing it points to is made, written or
// changed. A file read may be a link (an operator's), but what stands behind
// must be a regular file, read no further than its length. Whatever root
// makes or puts in place (a file, a replacement, a companion, a folder)
// belongs to the owner of the file it replaces, or where there is none, of
// the folder it goes into; another user keeps what it makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "oxlu/folder.h"

// Permissions of files holding PINs or keys.
inline constexpr unsigned OXLU_PERM_SECRET = 0600;
// Permissions of other files (before the process's file-creation mask).
inline constexpr unsigned OXLU_PERM_PUBLIC = 0666;

// How long an open waits for a file held against it before it fails busy.
inline constexpr int OXLU_BUSY_WAIT_MS = 2000;

// Result codes of the oxlu_* routines.
inline constexpr int OXLU_OK = 0;
inline constexpr int OXLU_E_ARG = 1;     // null argument or bad mode
inline constexpr int OXLU_E_NOENT = 2;   // file missing
inline constexpr int OXLU_E_BUSY = 3;    // locked by someone else
inline constexpr int OXLU_E_IO = 4;      // create, write, sync or rename failed
inline constexpr int OXLU_E_TOOBIG = 5;  // file larger than the caller's buffer

extern "C" {

// Mode starting with 'w': a stream whose content replaces the file
// atomically when it is closed (fclose_safe, or fclose) without a write
// error; permissions 0666 before the mask. Any other mode: the file opened
// read-only (a missing file fails and creates nothing). Null on any failure,
// also when the file stays busy; a refused open never changes the file.
FILE* fopen_safe(const char* filename, const char* mode);
// As fopen_safe, with the permissions of a file that 'w' creates.
FILE* fopen_safe_perm(const char* filename, const char* mode, unsigned perm);
// Commits a 'w' stream (flush, sync, rename) and releases the lock.
// 0, or -1 when anything failed (the file then keeps its old content).
[[nodiscard]] int fclose_safe(FILE* file);

// One directory level, 0777 before the mask, given (by root) to the owner
// of the folder it goes into: 0 or -1.
[[nodiscard]] int cross_mkdir(const char* path);
// Removes a file or an empty directory: 0 or -1.
[[nodiscard]] int cross_rmdir(const char* dir);
// Removes a file and its lock companion, under the lock (a companion left
// by a removal cut short goes too): 0, or -1 (busy, missing, or not
// removable).
[[nodiscard]] int remove_safe(const char* path);

// Replaces the file at `path` with `len` bytes, atomically, under the lock.
[[nodiscard]] int oxlu_write_file_atomic(const char* path, const void* data, size_t len, unsigned perm);
// Reads the whole file under the lock into `buf` (capacity `cap`); `*len`
// receives its length. OXLU_E_TOOBIG when it does not fit (nothing usable).
[[nodiscard]] int oxlu_read_file(const char* path, void* buf, size_t cap, size_t* len);
// The same for a file only the system writes (a record of its own): as for
// a companion, a link in its place is refused, named, as a FIFO is.
[[nodiscard]] int oxlu_read_own_file(const char* path, void* buf, size_t cap, size_t* len);

// Why this thread's last failed file access failed, when the system gave a
// reason (a file that is missing when read is no such failure): "cannot read
// ./HSM.cfg: Permission denied", or for a file whose holder stayed for the
// whole wait "./HSM.cfg is locked by another process (waited 2 s)", in `text`
// (cut to `cap`), and its length; 0 and an empty text when there was none.
size_t oxlu_file_error(char* text, size_t cap);
// Whether this thread's file error is a file or folder the system would not
// open for want of descriptors (EMFILE, ENFILE).
[[nodiscard]] bool oxlu_file_error_out_of_descriptors();
// Forgets it.
void oxlu_clear_file_error();
// Records a failure a caller found itself (a file it needs that is missing):
// "cannot `what` `path`: strerror(err)". `what` must outlive the thread.
void oxlu_note_file_error(const char* what, const char* path, int err);
// Records a refusal the caller worded itself, whole ("./SwHsm/HsmAdmin.cfg
// is damaged: it stops before its Status= line"), as this thread's file
// error.
void oxlu_note_problem(const char* fmt, ...) __attribute__((format(printf, 1, 2)));


}  // extern "C"

namespace oxlu {

namespace internal {
struct Loc;
}  // namespace internal

// A file in a folder the resolver holds (oxlu/folder.h), by its one name
// there: every call below that takes one opens, makes, renames and removes
// through the folder's descriptor, never by the folder's path again. A file
// there that belongs neither to the folder's owner nor to the user running
// (nor root) is a third user's: named, never read, locked, replaced or
// removed. Where the folder's owner is neither the user running nor root, a
// link at the name (a file the system only reads) is followed only when it
// is his, or root's, or the running user's, and leads to a file of his.
struct At {
  const FolderRef& in;
  const char* name;
};

// As fopen_safe_perm, oxlu_read_file, oxlu_read_own_file,
// oxlu_write_file_atomic and remove_safe, for a file in a held folder.
[[nodiscard]] FILE* open_stream(At at, const char* mode, unsigned perm = OXLU_PERM_PUBLIC);
// `st`, when given, receives the fstat of the file read.
[[nodiscard]] int read_file(At at, void* buf, size_t cap, size_t* len, struct stat* st = nullptr);
// The same, with `held(ctx)` called once the file is read whole, before its
// reader's lock is let go: a look at another file that must hold for the
// file as read (no writer of it between). A look only: it takes no lock of
// the file's.
struct WhileRead {
  void (*held)(void* ctx);
  void* ctx;
};
[[nodiscard]] int read_file(At at, void* buf, size_t cap, size_t* len, struct stat* st, WhileRead also);
[[nodiscard]] int read_own_file(At at, void* buf, size_t cap, size_t* len);
[[nodiscard]] int write_file_atomic(At at, const void* data, size_t len, unsigned perm);
[[nodiscard]] int remove_file(At at);
// Removes the empty folder `at.name` in the held folder (a link there: the
// link): 0, or -1 with errno set.
[[nodiscard]] int remove_folder(At at);

// The writer's lock of one file, held across a read-modify-write so that no
// other writer's update falls between the read and the write (and no reader
// sees the file while it is held). Readers and writers of the file, in this
// process or another, wait (bounded) or fail busy meanwhile.
class WriteLock {
 public:
  WriteLock() = default;
  ~WriteLock();
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  // OXLU_OK, OXLU_E_BUSY, OXLU_E_IO or OXLU_E_ARG. The file at a path from
  // the working directory, or one in a held folder (kept held with it).
  [[nodiscard]] int acquire(const char* path);
  [[nodiscard]] int acquire(At at);
  // The same without waiting: OXLU_E_BUSY at once when someone holds it (and
  // not noted as this thread's file error: the caller only tried).
  [[nodiscard]] int try_acquire(const char* path);
  [[nodiscard]] int try_acquire(At at);
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // As oxlu_read_file and oxlu_write_file_atomic, on the file held; `st`,
  // when given, receives the fstat of the file read.
  [[nodiscard]] int read(void* buf, size_t cap, size_t* len, struct stat* st = nullptr) const;
  [[nodiscard]] int write(const void* data, size_t len, unsigned perm) const;
  // A write in two steps: prepare() puts the new content, synced, in a
  // temporary file beside the file; install() renames it over the file.
  // Whatever can fail for want of room fails in prepare(), before the
  // caller commits to anything. A replacement prepared and never installed
  // goes with the lock.
  [[nodiscard]] int prepare(const void* data, size_t len, unsigned perm);
  [[nodiscard]] int install();
  // Removes the file held and its companion (as remove_safe does) and lets
  // go of the lock: OXLU_OK also when the file was gone already. With
  // `only` (what a read found, judged to go), the file goes only while its
  // name still names that very file (still_names): one put in its place
  // since stays, named, with its companion, and that is OXLU_OK too.
  [[nodiscard]] int remove(const struct stat* only = nullptr);

 private:
  [[nodiscard]] int take(const FolderRef* in, const char* name, long wait_ms);
  [[nodiscard]] bool loc(const char* name, internal::Loc* out) const;
  int fd_ = -1;
  FolderRef folder_;  // null: name_ is a path from the working directory
  char name_[4096] = {};
  char prepared_[4096 + 64] = {};
  struct stat prepared_made_ {};  // the prepared file's fstat: only it goes uninstalled
};

// This thread's file error as it stands, put back when this goes: what the
// first failure named (and the system's reason for it) survives the
// clean-up that follows it.
class KeepFileError {
 public:
  KeepFileError() noexcept;
  ~KeepFileError();
  KeepFileError(const KeepFileError&) = delete;
  KeepFileError& operator=(const KeepFileError&) = delete;

 private:
  const char* what_ = nullptr;
  char path_[4096] = {};
  int err_ = 0;
};

// Writes all `len` bytes to `fd` (the content writes of every file go
// through here, and through the test seam of oxlu/testing.h): true, or
// false with errno set.
[[nodiscard]] bool write_all(int fd, const void* data, size_t len);

// Removes, in `dir`, the temporary files ("<name>.tmp.<pid>.<n>") of writers
// that are gone (those whose file's lock is free: a writer holds it for as
// long as its temporary file exists), of the files `ours` says the caller
// writes there: a name of that form beside a file of the operator's is the
// operator's. Returns the number removed.
int remove_dead_temps(const char* dir, bool (*ours)(const char* name));
int remove_dead_temps(const FolderRef& in, bool (*ours)(const char* name));
// The same for the temporary files of the one file at `path` alone.
int remove_dead_temps_of(const char* path);
int remove_dead_temps_of(At at);
// True when `name` is the temporary file of a replacement of some file.
[[nodiscard]] bool is_temp_name(const char* name);

// What stands at `path` when it is not a regular file (a link is not
// followed), as the refusals word it: "a symbolic link", "a FIFO", "a
// folder"; null for a regular file, or for nothing at all.
[[nodiscard]] const char* what_stands_at(const char* path);
[[nodiscard]] const char* what_stands_at(At at);
// The same words for a mode that is not a regular file's.
[[nodiscard]] const char* kind_of(mode_t mode);

// Whether `name`, in the folder open at `dir` (AT_FDCWD: a path), still
// names the very file `made` tells (the fstat of the descriptor it was made
// and written through): the look every removal on a failure path takes
// before it removes the name, so that a file put in its place meanwhile (an
// operator's, renamed there) stays. True; else false with errno 0 (another
// file stands there), ENOENT (nothing does) or why it cannot be looked at.
// The look and the unlinkat(2) after it are two calls on one folder
// descriptor, microseconds apart: only a rename landing between the two
// goes unseen. No system call removes a name only while it names a given
// inode (there is no unlink by descriptor), so this is as near as a removal
// by name comes; a caller that looks while it still holds the descriptor
// knows the inode is no other file's.
[[nodiscard]] bool still_names(int dir, const char* name, const struct stat& made);

// Opens the file at `path` with `flags` (O_RDONLY, O_WRONLY | O_APPEND, ...;
// never O_CREAT) only when it is a regular file: what stands there is looked
// at first, so a device is never opened (an open can act on one: a watchdog
// arms, a tape rewinds; only a device node that root made, put at the name
// itself between the look and the open, would be) and a FIFO never waited on. `follow`: a link at
// `path` is followed (a file an operator may link), and what it leads to is
// looked at through a descriptor that opens nothing (O_PATH) and opened
// through it; else what stands there is the link itself. `*st` is what was
// looked at. -1 with errno set (ENOENT: nothing there), or with errno 0 when
// what stands there is not a regular file (`*st` says what), or EAGAIN when
// it was replaced between the look and the open.
[[nodiscard]] int open_if_regular(const char* path, int flags, bool follow, struct stat* st);
[[nodiscard]] int open_if_regular(At at, int flags, bool follow, struct stat* st);


}  // namespace oxlu

