// What stands where a file of the system should be, and who owns what the
// system makes there. An HSM folder may belong to another user and root may
// be the one running: what stands at a path is looked at through the open
// descriptor (never a link followed into the system's own files, never a
// wait on a FIFO), and what root makes goes to the folder's owner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_internal.h"

const char* oxlu::kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISDIR(mode)) return "a folder";
  return "something other than a file";
}

namespace {

// Opens, with `flags`, the regular file a link at `path` leads to: looked at
// through a descriptor that opens nothing (O_PATH), then opened again through
// that descriptor's own name in /proc, so that the file looked at is the file
// opened, whatever took the link's place meanwhile. Where there is no /proc,
// by its path, kept only when it is the file looked at: there a link swapped
// in between the look and the open is the one way left to open something
// else. Links are an operator's choice, and rare: the usual file costs no
// look of this kind.
int open_behind_link(const char* path, int flags, struct stat* st) {
  const int look = ::open(path, O_PATH | O_CLOEXEC);
  if (look < 0) return -1;
  int fd = -1;
  int err = 0;
  if (::fstat(look, st) != 0) {
    err = errno;
  } else if (S_ISREG(st->st_mode)) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", look);
    fd = ::open(self, flags);
    struct stat now {};
    if (fd < 0 && errno == ENOENT && (fd = ::open(path, flags)) >= 0 &&
        (::fstat(fd, &now) != 0 || now.st_dev != st->st_dev || now.st_ino != st->st_ino)) {
      ::close(fd);
      fd = -1;
      errno = EAGAIN;
    }
    err = errno;
  }
  ::close(look);
  errno = err;
  return fd;
}

}  // namespace

int oxlu::open_if_regular(const char* path, int flags, bool follow, struct stat* st) {
  flags = (flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // What stands at the name itself. A regular file is then opened by its
  // name without following a link (one put there meanwhile fails ELOOP):
  // only a device node itself, which none but root can make, could take its
  // place in between, and it is refused once seen. O_NONBLOCK: a FIFO put
  // there meanwhile is not waited on.
  if (::lstat(path, st) != 0) return -1;
  if (follow && S_ISLNK(st->st_mode)) return open_behind_link(path, flags, st);
  if (!S_ISREG(st->st_mode)) {
    errno = 0;
    return -1;
  }
  const int fd = ::open(path, flags | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ELOOP) return -1;
    if (follow) return open_behind_link(path, flags, st);
    errno = ::lstat(path, st) == 0 ? 0 : ELOOP;  // a link now: refused as one
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    errno = 0;
    return -1;
  }
  return fd;
}

namespace oxlu::internal {
namespace {

// The folder `path` is in ("." for a bare name), trailing slashes of the
// path aside.
bool folder_of(const char* path, PathBuf* dir) {
  size_t end = std::strlen(path);
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = end;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  if (slash == 0) return make_path(dir, ".");
  return make_path(dir, "%.*s", static_cast<int>(slash), path);
}

}  // namespace

void note_not_regular(const char* path, const struct stat* st, Place place) {
  struct stat here {};
  const bool link = ::lstat(path, &here) == 0 && S_ISLNK(here.st_mode);
  if (place == Place::own) {
    oxlu_note_problem("%s is %s, not a file the HSM made", path, link ? "a symbolic link" : kind_of(st ? st->st_mode : here.st_mode));
  } else if (struct stat behind {}; link && (st != nullptr || ::stat(path, &behind) == 0)) {
    oxlu_note_problem("%s is a symbolic link to %s, not to a regular file", path,
                      kind_of(st ? st->st_mode : behind.st_mode));
  } else {
    oxlu_note_problem("%s is %s, not a regular file", path, kind_of(st ? st->st_mode : here.st_mode));
  }
  errno = 0;
}

int open_regular(const char* path, int flags, Place place, struct stat* st, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    // Made here (O_EXCL): a new regular file; whatever stands there already,
    // a link included, fails EEXIST unopened.
    const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 || ::fstat(fd, st) == 0) return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  const int fd = oxlu::open_if_regular(path, flags, place == Place::read, st);
  if (fd >= 0 || errno != 0) {
    if (fd < 0 && errno == EAGAIN) {
      oxlu_note_problem("%s was replaced while it was opened: not used", path);
      errno = 0;
    }
    return fd;  // anything else is the caller's to word (ENOENT: missing)
  }
  if (place == Place::read && S_ISDIR(st->st_mode)) {
    errno = EISDIR;  // read as a file, a folder fails as the system says
  } else {
    note_not_regular(path, st, place);
  }
  return -1;
}

bool owner_of_place(const char* path, uid_t* uid, gid_t* gid) {
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    PathBuf dir;
    if (errno != ENOENT || !folder_of(path, &dir) || ::stat(dir.c_str(), &st) != 0) return false;
  }
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

void give_to(int fd, uid_t uid, gid_t gid) {
  struct stat st {};
  if (::geteuid() != 0 || ::fstat(fd, &st) != 0) return;
  if (st.st_uid != uid || st.st_gid != gid) (void)!::fchown(fd, uid, gid);
}

}  // namespace oxlu::internal

const char* oxlu::what_stands_at(const char* path) {
  struct stat st {};
  if (path == nullptr || ::lstat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  return oxlu::kind_of(st.st_mode);
}
