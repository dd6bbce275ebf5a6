// fopen_safe: a stdio stream over a locked read or an atomic replacement.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "file_internal.h"
#include "quarzel/port.h"

using namespace oxlu::internal;

namespace {

// Stream state behind a fopen_safe FILE*.
struct StreamCookie {
  // Held from acquire_lock until cookie_close for a writer, so the temporary file is renamed or
  // removed before another writer, or the clean-up of dead temporaries, can take the lock.
  int lock_fd = -1;
  int fd = -1;
  bool writing = false;
  bool failed = false;
  off_t left = 0;  // a reader's: the file's length when opened
  oxlu::FolderRef folder;  // kept held while the stream is open
  Loc path;
  Temp tmp;
  // Handed to setvbuf as the stream's buffer, which is why cookie_close wipes it.
  char buf[4096];
};

ssize_t cookie_read(void* c, char* buf, size_t n) {
  auto* ck = static_cast<StreamCookie*>(c);
  // No further than the file was long: one that grows under the read is cut
  // there.
  if (static_cast<off_t>(n) > ck->left) n = static_cast<size_t>(ck->left);
  // Returning 0 is end of file to stdio: once `left` reaches zero, bytes appended after the open
  // are never read.
  if (n == 0) return 0;
  for (;;) {
    ssize_t r = ::read(ck->fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    // The -1 still goes back to stdio, which marks the stream's error.
    if (r < 0) note_failure("read", ck->path.shown.s);
    if (r > 0) ck->left -= r;
    return r;
  }
}

ssize_t cookie_write(void* c, const char* buf, size_t n) {
  auto* ck = static_cast<StreamCookie*>(c);
  // After one failure, later writes are not tried again, so the close abandons the temporary file
  // and the old file stays as it was.
  if (ck->failed || !oxlu::write_all(ck->fd, buf, n)) {
    if (!ck->failed) note_failure("write", ck->path.shown.s);
    ck->failed = true;
    return 0;  // stdio marks the stream as failed
  }
  return static_cast<ssize_t>(n);
}

int cookie_close(void* c) {
  auto* ck = static_cast<StreamCookie*>(c);
  int rc = 0;
  if (ck->writing) {
    if (ck->failed) {
      abandon_temp(ck->fd, ck->tmp);
      rc = -1;
    } else if (!commit_temp(ck->fd, ck->tmp, ck->path)) {
      rc = -1;
    }
  } else if (close_reader(ck->fd, ck->lock_fd) != 0) {
    rc = -1;
  }
  // Only after the rename and the folder sync: a free lock tells the temporary clean-up that no
  // writer will commit.
  if (ck->writing) release_lock(ck->lock_fd);
  quarzel::secure_wipe(ck->buf, sizeof ck->buf);  // may have held PINs or keys
  delete ck;
  return rc;
}

}  // namespace

namespace {

FILE* open_stream_at(StreamCookie* ck, const char* mode, unsigned perm) {
  const Loc& file = ck->path;
  const bool writing = mode[0] == 'w';
  ck->writing = writing;
  if (!writing) {  // create nothing
    struct stat st {};
    // Flag 0 follows links: a missing file or a dangling link gives ENOENT, returned unnoted as a
    // null stream.
    if (::fstatat(file.dir, file.name.s, &st, 0) != 0) {
      if (errno != ENOENT) note_failure("read", file.shown.s);
      delete ck;
      return nullptr;
    }
  }
  if (writing) {
    if (const int rc = acquire_lock(file, LOCK_EX, &ck->lock_fd); rc != OXLU_OK) {
      // A busy lock is the caller's to word; create_temp below notes its own failures.
      if (rc != OXLU_E_BUSY) note_failure("write", file.shown.s);
      delete ck;
      return nullptr;
    }
    ck->fd = create_temp(file, perm, &ck->tmp);
    if (ck->fd < 0) {
      release_lock(ck->lock_fd);
      delete ck;
      return nullptr;
    }
  } else if (struct stat st {}; open_locked_reader(file, &ck->fd, &ck->lock_fd, Place::read, &st) != OXLU_OK) {
    delete ck;
    return nullptr;
  } else {
    // For example, a file 100 bytes long at open caps the reads at 100 bytes, however it grows.
    ck->left = st.st_size;
  }
  cookie_io_functions_t io{};
  io.read = writing ? nullptr : cookie_read;
  io.write = writing ? cookie_write : nullptr;
  io.close = cookie_close;
  // Only mode[0] matters: "w" or "wb" writes, and any other mode, "a" included, reads.
  FILE* f = ::fopencookie(ck, writing ? "w" : "r", io);
  if (f == nullptr) {
    if (writing) {
      abandon_temp(ck->fd, ck->tmp);
      release_lock(ck->lock_fd);
    } else {
      (void)close_reader(ck->fd, ck->lock_fd);
    }
    delete ck;
    return nullptr;
  }
  ::setvbuf(f, ck->buf, _IOFBF, sizeof ck->buf);
  return f;
}

}  // namespace

extern "C" FILE* fopen_safe_perm(const char* filename, const char* mode, unsigned perm) {
  if (filename == nullptr || mode == nullptr || filename[0] == '\0') return nullptr;
  auto* ck = new (std::nothrow) StreamCookie;
  if (ck == nullptr) return nullptr;
  if (!loc_of_path(filename, &ck->path)) {
    delete ck;
    return nullptr;
  }
  return open_stream_at(ck, mode, perm);
}

FILE* oxlu::open_stream(At at, const char* mode, unsigned perm) {
  if (!at.in || mode == nullptr) return nullptr;
  auto* ck = new (std::nothrow) StreamCookie;
  if (ck == nullptr) return nullptr;
  // Holding the folder keeps the descriptor in ck->path.dir valid for the stream's life.
  ck->folder = at.in;
  if (!loc_in(*ck->folder, at.name, &ck->path)) {
    delete ck;
    return nullptr;
  }
  return open_stream_at(ck, mode, perm);
}

extern "C" FILE* fopen_safe(const char* filename, const char* mode) {
  return fopen_safe_perm(filename, mode, OXLU_PERM_PUBLIC);
}

extern "C" int fclose_safe(FILE* file) {
  if (file == nullptr) return -1;
  // fclose runs cookie_close, so a failed sync or rename shows up here as -1.
  return ::fclose(file) == 0 ? 0 : -1;
}

