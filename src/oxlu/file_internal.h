// What the file utilities' parts share (file*.cpp); not for their callers.
#pragma once

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>

#include "oxlu/file.h"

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

// ---- This thread's file error (file_error.cpp) ----

// Records `errno` as the reason `what` failed on `path`. Keeps errno.
void note_failure(const char* what, const char* path);
// Records that `path` stayed busy for the whole wait. Keeps errno.
void note_busy(const char* path);

// ---- Locks (file_lock.cpp) ----

// flock `op` (LOCK_SH or LOCK_EX) on `fd`, waiting up to `wait_ms` for a
// holder it cannot share with. OXLU_OK, OXLU_E_BUSY or OXLU_E_IO.
int lock_bounded(int fd, int op, long wait_ms = OXLU_BUSY_WAIT_MS);
// Takes the lock of `path`'s companion (created when missing, owner-only):
// shared for a reader, exclusive for a writer. A holder that stays for the
// whole wait is noted as this thread's file error; one met without waiting
// is not (the caller only tried).
int acquire_lock(const char* path, int op, int* lock_fd, long wait_ms = OXLU_BUSY_WAIT_MS);
// Unlocked before it is closed: a child forked meanwhile shares the open
// file, and its copy would keep the lock for as long as the child lives.
void release_lock(int lock_fd);
// Opens `path` read-only under a reader's lock: `*fd` for the content,
// `*lock_fd` for the companion (-1 when the file itself carries the lock).
int open_locked_reader(const char* path, int* fd, int* lock_fd);
// Ends a read that open_locked_reader began; where the file itself carried
// the lock, it is released as a companion's is.
int close_reader(int fd, int lock_fd);

// ---- Replacement (file_replace.cpp) ----

// A fresh temporary file beside `path` (see there for its owner and mode).
int create_temp(const char* path, unsigned perm, PathBuf* tmp);
// Makes the temporary file durable (and closes it).
bool sync_temp(int fd, const PathBuf& tmp, const char* path);
// Renames a durable temporary file over `path`.
bool install_temp(const PathBuf& tmp, const char* path);
// Makes the temporary file durable and renames it over `path`.
bool commit_temp(int fd, const PathBuf& tmp, const char* path);
void abandon_temp(int fd, const PathBuf& tmp);
// Replaces `path` with `len` bytes; the caller holds the writer's lock.
int write_held(const char* path, const void* data, size_t len, unsigned perm);
// Reads the whole of `fd` into `buf` (capacity `cap`).
int read_all(int fd, void* buf, size_t cap, size_t* len);

}  // namespace oxlu::internal
