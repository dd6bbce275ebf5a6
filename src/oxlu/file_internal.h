// What the file utilities' parts share (file*.cpp); not for their callers.
#pragma once

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <sys/stat.h>
#include <sys/types.h>

#include "oxlu/file.h"
#include "oxlu/folder.h"

namespace oxlu::internal {

// Paths built here live in fixed buffers: nothing below a C entry point
// allocates, so nothing can throw out of one.
struct PathBuf {
  char s[PATH_MAX + 32];
  const char* c_str() const { return s; }
};

// printf into a path buffer; false when it does not fit.
bool make_path(PathBuf* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline bool make_path(PathBuf* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out->s, sizeof out->s, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < sizeof out->s;
}

inline bool lock_path_of(const char* path, PathBuf* out) { return make_path(out, "%s.lock", path); }

// Where a file is: a name in a held folder (`dir` its descriptor, `folder`
// what the resolver judged), or a path from the working directory (`dir`
// AT_FDCWD, no folder: the working directory's path files, and the callers
// of the path-named calls). `shown` names it in messages.
struct Loc {
  int dir;
  const Folder* folder;
  PathBuf name;
  PathBuf shown;
};
// A path from the working directory: false when it does not fit.
bool loc_of_path(const char* path, Loc* out);
// `name` in a held folder: false when it is no single name or does not fit.
bool loc_in(const Folder& folder, const char* name, Loc* out);
// The same place with `suffix` after its name ("<name>.lock").
bool loc_with_suffix(const Loc& of, const char* suffix, Loc* out);
// The folder `loc` is in, opened for reading (for a sync or a listing):
// a descriptor, or -1 with errno set.
int open_folder_of(const Loc& loc);

// ---- This thread's file error (file_error.cpp) ----

// Records `errno` as the reason `what` failed on `path`. Keeps errno.
void note_failure(const char* what, const char* path);
// Records that `path` stayed busy for the whole wait. Keeps errno.
void note_busy(const char* path);

// ---- What stands at a path (file_place.cpp) ----

// Which files a refusal speaks of: one the system keeps itself (a lock
// companion, a record of its own), where nothing but a regular file of its
// own making may stand, or one it reads, which may be a link an operator
// made to a regular file.
enum class Place { own, read };
// Records that `path` holds something other than a regular file (`st` as
// fstat found it behind the open, or null: what lstat finds), naming what:
// "./SwHsm/TknUser.list.lock is a FIFO, not a file the HSM made". errno is
// then 0, so that no caller's note_failure words the failure again.
void note_not_regular(const Loc& loc, const struct stat* st, Place place);
// Opens `path` with `flags` (O_RDONLY, or with O_CREAT | O_EXCL and `mode`)
// only when a regular file stands there (oxlu::open_if_regular: nothing else
// is ever opened, a FIFO never waited on), without following a link for
// Place::own; `*st` is its status. -1 on failure: errno set for the caller
// to word (ENOENT for a missing file), or 0 for a refusal of what stands
// there, which is noted.
int open_regular(const Loc& loc, int flags, Place place, struct stat* st, mode_t mode = 0);
// oxlu::open_if_regular at `loc`: nothing noted but a link in a held
// folder refused by the owner rule (errno 0, *st a regular file's).
int open_regular_at(const Loc& loc, int flags, bool follow, struct stat* st);
// Whether the file `st` describes, at `loc` in a held folder, is a third
// user's (neither the folder's owner's, nor the running user's, nor root's):
// then noted, errno 0.
bool third_users_file(const Loc& loc, const struct stat& st);
// The same for a lock companion `st` describes (the fstat of its open
// descriptor), at `loc` in a held folder or by a path from the working
// directory, whose folder is then looked at: a companion is its folder's
// owner's, the running user's or root's, wherever it is. True, noted with
// errno 0, for another's; true with errno set when the folder cannot be
// looked at.
bool third_users_companion(const Loc& loc, const struct stat& st);
// The owner of the folder `loc` is in (as the resolver last saw it, for a
// held folder). False when it cannot be looked at.
bool owner_of_folder(const Loc& loc, uid_t* uid, gid_t* gid);
// The owner that whatever is made or put in place at `path` should have:
// the file's own (a link's, never its target's), or where there is none the
// folder's it goes into. False when neither can be looked at.
bool owner_of_place(const Loc& loc, uid_t* uid, gid_t* gid);
// Gives `fd`, just made, to that owner when the process may (root: a
// folder of another user's stays that user's); anyone else keeps what it
// makes, as before.
void give_to(int fd, uid_t uid, gid_t gid);

// ---- Locks (file_lock.cpp) ----

// flock `op` (LOCK_SH or LOCK_EX) on `fd`, waiting up to `wait_ms` for a
// holder it cannot share with. OXLU_OK, OXLU_E_BUSY or OXLU_E_IO.
int lock_bounded(int fd, int op, long wait_ms = OXLU_BUSY_WAIT_MS);
// Takes the lock of `path`'s companion (created when missing, owner-only):
// shared for a reader, exclusive for a writer. A holder that stays for the
// whole wait is noted as this thread's file error; one met without waiting
// is not (the caller only tried).
// With `reading` (a reader's place of the file), a companion is made only
// while the file is there: OXLU_E_NOENT for a missing file, nothing made.
int acquire_lock(const Loc& loc, int op, int* lock_fd, long wait_ms = OXLU_BUSY_WAIT_MS,
                 const Place* reading = nullptr);
// Unlocked before it is closed: a child forked meanwhile shares the open
// file, and its copy would keep the lock for as long as the child lives.
void release_lock(int lock_fd);
// Opens `path` read-only under a reader's lock: `*fd` for the content (a
// regular file, opened as open_regular does for `place`; `*st` its status),
// `*lock_fd` for the companion (-1 when the file itself carries the lock).
int open_locked_reader(const Loc& loc, int* fd, int* lock_fd, Place place, struct stat* st);
// Ends a read that open_locked_reader began; where the file itself carried
// the lock, it is released as a companion's is.
int close_reader(int fd, int lock_fd);

// ---- Replacement (file_replace.cpp) ----

// A temporary file this process made: where, and which file it is (the
// fstat of the descriptor it was made through), so that a failure removes
// that file alone, never another put at its name meanwhile.
struct Temp {
  Loc at;
  struct stat made;
};
// A fresh temporary file beside `path` (see there for its owner and mode).
int create_temp(const Loc& loc, unsigned perm, Temp* tmp);
// Makes the temporary file durable (and closes it).
bool sync_temp(int fd, const Temp& tmp, const Loc& loc);
// Renames a durable temporary file over `path`.
bool install_temp(const Temp& tmp, const Loc& loc);
// Syncs the folder that holds `path`, so that a rename there is durable.
// False, noted, on an I/O error; a file system that cannot sync a folder
// is no failure.
bool sync_parent_dir(const Loc& loc);
// Makes the temporary file durable and renames it over `path`.
bool commit_temp(int fd, const Temp& tmp, const Loc& loc);
// Removes the temporary file and closes its descriptor.
void abandon_temp(int fd, const Temp& tmp);
// Removes the temporary file by its name while that name still names it
// (oxlu::still_names); called with its descriptor still open where there is
// one.
void remove_temp(const Temp& tmp);
// Replaces `path` with `len` bytes; the caller holds the writer's lock.
int write_held(const Loc& loc, const void* data, size_t len, unsigned perm);
// Reads the whole of `fd` into `buf` (capacity `cap`). `st` is the file's
// fstat: a read that comes back short once its size is read is at the end
// (no read more to see it said).
int read_all(int fd, const struct stat& st, void* buf, size_t cap, size_t* len);
// oxlu_read_file, with the file's place.
// `also`, when given, is called once the file is read, under its lock.
int read_file(const Loc& loc, void* buf, size_t cap, size_t* len, Place place, struct stat* st = nullptr,
              const oxlu::WhileRead* also = nullptr);

}  // namespace oxlu::internal
