// Object store: its files as it opens them, and who they belong to
// (sto_internal.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oxlu/file.h"
#include "oxlu/kept.h"
#include "sto_rules.h"

namespace sto {

const char* name_in_folder(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

void give_to(int fd, const struct stat& st, const Owner& owner) {
  if (st.st_uid != owner.uid) (void)!::fchown(fd, owner.uid, owner.gid);  // only possible with the right to do so
}

uint32_t refuse_not_regular(const TokenPaths& p, const char* path, const struct stat& st) {
  // Through a link (a file the store only reads), both are said.
  struct stat at {};
  if (!S_ISLNK(st.st_mode) && ::fstatat(p.fd, name_in_folder(path), &at, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(at.st_mode)) {
    return refuse("%s is not a regular file: a link to %s stands there", path, oxlu::kind_of(st.st_mode));
  }
  return refuse("%s is not a regular file: %s stands there", path, oxlu::kind_of(st.st_mode));
}

int open_lock_file(const TokenPaths& p, unsigned perm, struct stat* st, int* err) {
  const char* path = p.lock;
  // Looked at before it is opened (opening a device can act on it), and
  // made only where nothing stands. Non-blocking: a FIFO put in its place
  // between the look and the open is refused, never waited on.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = -1;
  int e = EAGAIN;
  for (int tries = 0; fd < 0 && e == EAGAIN && tries < 4; ++tries) {
    struct stat at {};
    if (::fstatat(p.fd, kLockFile, &at, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISREG(at.st_mode)) {
        *err = 0;
        (void)refuse_not_regular(p, path, at);  // a link, a FIFO, a device, a folder, a socket
        return -1;
      }
      fd = oxlu::open_with_room([&] { return sys_open_at(p.fd, kLockFile, kFlags); });
    } else {
      fd = errno == ENOENT ? oxlu::open_with_room([&] { return sys_open_at(p.fd, kLockFile, kFlags | O_CREAT | O_EXCL, perm); })
                           : -1;
    }
    // Removed, or made, between the look and the open: looked at again.
    e = fd >= 0 ? 0 : (errno == EEXIST || (errno == ENOENT && tries == 0) ? EAGAIN : errno);
  }
  if (fd < 0) {
    *err = e;
    if (e == ENOENT || e == ENOTDIR) return -1;
    struct stat at {};
    if (::fstatat(p.fd, kLockFile, &at, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(at.st_mode)) {
      (void)refuse_not_regular(p, path, at);  // put there meanwhile
    } else {
      oxlu_note_file_error("open", path, e);
    }
    return -1;
  }
  *err = 0;
  const Owner& folder = p.owner;
  bool ok = false;
  if (::fstat(fd, st) != 0) {
    oxlu_note_file_error("open", path, errno);
  } else if (!S_ISREG(st->st_mode)) {
    (void)refuse_not_regular(p, path, *st);
  } else if (st->st_uid != folder.uid && st->st_uid != ::geteuid()) {
    (void)refuse("%s is refused: it belongs to user %u, neither its folder's owner nor the user running", path,
                 static_cast<unsigned>(st->st_uid));
  } else if (st->st_uid != folder.uid && st->st_nlink != 1) {
    (void)refuse("%s is refused: it has %lu names (hard links), where a file of the store has one", path,
                 static_cast<unsigned long>(st->st_nlink));
  } else {
    // The folder's owner could write it himself; or it is the running
    // user's own with no other name (root's, made now or by an earlier
    // version), given to the folder's owner.
    ok = true;
    if (st->st_uid != folder.uid) {
      give_to(fd, *st, folder);
      ok = ::fstat(fd, st) == 0;
      if (!ok) oxlu_note_file_error("open", path, errno);
    }
  }
  if (ok) return fd;
  ::close(fd);
  return -1;
}

int open_regular(const TokenPaths& p, const char* path, struct stat* st, struct stat* at_name) {
  *st = {};
  const char* name = name_in_folder(path);
  // Looked at before it is opened: opening a device can act on it. Asked
  // what stands at the name itself, a link is followed in a second look.
  struct stat at {};
  if (at_name != nullptr) {
    *at_name = {};
    if (::fstatat(p.fd, name, at_name, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    at = *at_name;
  }
  if ((at_name == nullptr || S_ISLNK(at.st_mode)) && ::fstatat(p.fd, name, &at, 0) != 0) return -1;
  if (!S_ISREG(at.st_mode)) {
    *st = at;
    errno = S_ISDIR(at.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  const int fd = oxlu::open_with_room([&] { return sys_open_at(p.fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return -1;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    const int e = S_ISDIR(st->st_mode) ? EISDIR : (st->st_mode != 0 ? EINVAL : errno);
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace sto
