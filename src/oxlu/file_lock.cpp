// The locks of the file utilities: a flock on each file's companion.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "file_internal.h"
#include "oxlu/held_locks.h"

using namespace oxlu::internal;

namespace {

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long elapsed_us(const timespec& since) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - since.tv_sec) * 1000000L + (now.tv_nsec - since.tv_nsec) / 1000L;
}

// A companion only its file's owner may open: flock needs no more than a
// descriptor, so any user who could open one could hold it and keep every
// reader and writer of the file out. One made by an earlier version (open to
// all) is narrowed by whoever may; one that root makes for another user's
// file (or folder, before the file is there) is given to that user, who
// must go on taking it. Only to the folder's owner or the user running,
// though: in a folder open to all, what stands at the file's name may be a
// third user's plant (refused, named), and his companion would outlast it.
// A companion with another name elsewhere (a hard link: its other name may
// be anyone's file) is left as it is.
void keep_to_owner(int fd, const struct stat& held, const Loc& file, bool made) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (made) {
    uid_t folder_uid = 0;
    gid_t folder_gid = 0;
    if (!owner_of_place(file, &uid, &gid) || !owner_of_folder(file, &folder_uid, &folder_gid)) return;
    if (uid != folder_uid && uid != ::geteuid()) {
      uid = folder_uid;
      gid = folder_gid;
    }
    give_to(fd, uid, gid);
    return;
  }
  if ((held.st_mode & 077) == 0 || held.st_nlink != 1) return;  // the usual case: nothing to look at
  const uid_t me = ::geteuid();
  if (held.st_uid == me || (me == 0 && owner_of_place(file, &uid, &gid) && held.st_uid == uid)) {
    (void)::fchmod(fd, 0600);
  }
}

// Opens `lock_path`, making it (owner-only) when missing; *made tells
// whether this call made it, `*st` is what stands there. The usual case, a
// companion that is there, costs one open. Only a regular file is a
// companion: a link (even one to nowhere, which the open with O_CREAT and
// O_EXCL would never make), a FIFO or anything else is refused, named; so is
// a third user's, in a held folder as in the working directory (whose path
// files and HSM list may lie in a folder open to all): whoever may open one
// may hold it, and keep every start-up out for as long as he likes. It is
// judged by the descriptor opened, and never waited on.
// With `reading`, the file's place: a companion is made only while the file
// is there (a reader of a missing file makes nothing).
int open_companion(const Loc& file, const Loc& lock, const Place* reading, bool* made, struct stat* st) {
  *made = false;
  for (int attempt = 0; attempt < 64; ++attempt) {
    int fd = open_regular(lock, O_RDONLY, Place::own, st);
    if (fd >= 0 && lock.folder == nullptr && third_users_companion(lock, *st)) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    }
    if (fd >= 0 || errno != ENOENT) return fd;
    // Nothing there, nothing to lock: a link to nowhere is missing where a
    // link may stand.
    if (struct stat there {}; reading != nullptr &&
                              ::fstatat(file.dir, file.name.s, &there,
                                        *reading == Place::own ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
      errno = ENOENT;
      return -1;
    }
    fd = open_regular(lock, O_RDONLY | O_CREAT | O_EXCL, Place::own, st, OXLU_PERM_SECRET);
    if (fd >= 0) {
      *made = true;
      return fd;
    }
    if (errno != EEXIST) return fd;  // made meanwhile by another: open that one
  }
  return -1;  // made and removed again 64 times over: errno says EEXIST
}

}  // namespace

namespace oxlu::internal {

int lock_bounded(int fd, int op, long wait_ms) {
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_us = 50;
  for (;;) {
    if (::flock(fd, op | LOCK_NB) == 0) return OXLU_OK;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return OXLU_E_IO;
    if (elapsed_us(start) >= wait_ms * 1000L) return OXLU_E_BUSY;
    sleep_us(pause_us);
    if (pause_us < 200) pause_us *= 2;
  }
}

int acquire_lock(const Loc& file, int op, int* lock_fd, long wait_ms, const Place* reading) {
  Loc lock;
  if (!loc_with_suffix(file, ".lock", &lock)) return OXLU_E_ARG;
  for (;;) {
    bool made = false;
    struct stat held {};
    int fd = oxlu::open_held_lock(&held, [&](struct stat* st) {
      bool m = false;
      const int f = open_companion(file, lock, reading, &m, st);
      made = made || m;
      return f;
    });
    if (fd < 0) return errno == ENOENT ? OXLU_E_NOENT : OXLU_E_IO;  // errno 0: refused, named
    const int rc = lock_bounded(fd, op, wait_ms);
    if (rc != OXLU_OK) {
      if (rc == OXLU_E_BUSY && wait_ms > 0) note_busy(file.shown.s);
      oxlu::close_held_lock(fd);
      return rc;
    }
    // The companion may have been removed with its file while we waited:
    // a lock on a removed companion guards nothing.
    struct stat named {};
    if (::fstatat(lock.dir, lock.name.s, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      keep_to_owner(fd, held, file, made);
      *lock_fd = fd;
      return OXLU_OK;
    }
    ::flock(fd, LOCK_UN);
    oxlu::close_held_lock(fd);
  }
}

void release_lock(int lock_fd) {
  if (lock_fd < 0) return;
  ::flock(lock_fd, LOCK_UN);
  oxlu::close_held_lock(lock_fd);
}

int open_locked_reader(const Loc& file, int* fd, int* lock_fd, Place place, struct stat* st) {
  *lock_fd = -1;
  int rc = acquire_lock(file, LOCK_SH, lock_fd, OXLU_BUSY_WAIT_MS, &place);
  if (rc == OXLU_E_IO && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    // A read-only location can hold no companion, and no writer can replace
    // a file there: the file itself carries the lock.
    *fd = oxlu::open_held_lock(st, [&](struct stat* opened) { return open_regular(file, O_RDONLY, place, opened); });
    if (*fd < 0) {
      if (errno == ENOENT) return OXLU_E_NOENT;
      note_failure("read", file.shown.s);  // nothing when refused: named already
      return OXLU_E_IO;
    }
    if ((rc = lock_bounded(*fd, LOCK_SH)) != OXLU_OK) {
      if (rc == OXLU_E_BUSY) note_busy(file.shown.s);
      oxlu::close_held_lock(*fd);
      return rc;
    }
    return OXLU_OK;
  }
  if (rc != OXLU_OK) {
    if (rc == OXLU_E_IO) note_failure("read", file.shown.s);
    return rc;
  }
  *fd = open_regular(file, O_RDONLY, place, st);
  if (*fd < 0) {
    rc = errno == ENOENT ? OXLU_E_NOENT : OXLU_E_IO;
    if (rc == OXLU_E_IO) note_failure("read", file.shown.s);
    release_lock(*lock_fd);
    *lock_fd = -1;
  }
  return rc;
}

int close_reader(int fd, int lock_fd) {
  if (lock_fd < 0) {
    ::flock(fd, LOCK_UN);
    oxlu::unlist_held_lock(fd);
  }
  const int rc = ::close(fd);
  release_lock(lock_fd);
  return rc;
}

}  // namespace oxlu::internal
