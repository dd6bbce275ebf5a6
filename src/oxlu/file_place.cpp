// What stands where a file of the system should be, and who owns what the
// system makes there. An HSM folder may belong to another user and root may
// be the one running: what stands at a path is looked at through the open
// descriptor (never a link followed into the system's own files, never a
// wait on a FIFO), and what root makes goes to the folder's owner.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  // O_NONBLOCK: the open of a FIFO returns at once (its reader then sees
  // what it is); it changes nothing for a regular file.
  const int fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (place == Place::own ? O_NOFOLLOW : 0),
                        mode);
  if (fd < 0) {
    const int err = errno;
    // A link where it may not be (O_NOFOLLOW's ELOOP), a socket (ENXIO):
    // named for what stands there. Anything else is the caller's to word.
    struct stat here {};
    const bool seen = err != ENOENT && err != EEXIST &&
                      (place == Place::own ? ::lstat(path, &here) : ::stat(path, &here)) == 0 &&
                      !S_ISREG(here.st_mode) && !S_ISDIR(here.st_mode);
    if (seen) {
      note_not_regular(path, &here, place);
    } else {
      errno = err;
    }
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
    if (place == Place::read && S_ISDIR(st->st_mode)) {
      errno = EISDIR;  // read as a file, a folder fails as the system says
    } else {
      note_not_regular(path, st, place);
    }
    return -1;
  }
  return fd;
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
