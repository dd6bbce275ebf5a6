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

#include "folder_internal.h"
#include "oxlu/kept.h"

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

bool loc_of_path(const char* path, Loc* out) {
  out->dir = AT_FDCWD;
  out->folder = nullptr;
  return path != nullptr && path[0] != '\0' && make_path(&out->name, "%s", path) &&
         make_path(&out->shown, "%s", path);
}

bool loc_in(const Folder& folder, const char* name, Loc* out) {
  out->dir = folder.fd();
  out->folder = &folder;
  return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0 && make_path(&out->name, "%s", name) &&
         make_path(&out->shown, "%s%s", folder.path(), name);
}

bool loc_with_suffix(const Loc& of, const char* suffix, Loc* out) {
  out->dir = of.dir;
  out->folder = of.folder;
  return make_path(&out->name, "%s%s", of.name.s, suffix) && make_path(&out->shown, "%s%s", of.shown.s, suffix);
}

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

bool foreign(uid_t owner) { return owner != 0 && owner != ::geteuid(); }

// A file of a third user, in a folder of `owner`'s: named, not used.
bool third_users_in(const Loc& loc, const struct stat& st, uid_t owner) {
  if (st.st_uid == owner || st.st_uid == ::geteuid() || st.st_uid == 0) return false;
  oxlu_note_problem("%s belongs to uid %u, neither its folder's owner (uid %u) nor the user running: not used",
                    loc.shown.s, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(owner));
  errno = 0;
  return true;
}

// A file of a third user in a held folder: named, not used.
bool third_users(const Loc& loc, const struct stat& st) {
  return loc.folder != nullptr && third_users_in(loc, st, loc.folder->uid());
}

// Opens, with `flags`, the regular file a link at `loc` leads to: looked at
// through a descriptor that opens nothing (O_PATH), then opened again through
// that descriptor's own name in /proc, so that the file looked at is the file
// opened, whatever took the link's place meanwhile. Where there is no /proc,
// by its name, kept only when it is the file looked at: there a link swapped
// in between the look and the open is the one way left to open something
// else. Links are an operator's choice, and rare: the usual file costs no
// look of this kind. In a held folder whose owner is neither the user
// running nor root, the link must be his (or root's, or the running user's)
// and lead to a file of his: refused, noted, with errno 0, else.
int open_behind_link(const Loc& loc, int flags, const struct stat& link, struct stat* st) {
  if (loc.folder != nullptr && foreign(loc.folder->uid())) {
    const uid_t holder = loc.folder->uid();
    if (link.st_uid != holder && link.st_uid != 0 && link.st_uid != ::geteuid()) {
      oxlu_note_problem("%s is a link of uid %u in %s, which belongs to uid %u: not used", loc.shown.s,
                        static_cast<unsigned>(link.st_uid), loc.folder->path(), static_cast<unsigned>(holder));
      *st = {};  // refused, noted: no caller words it again as a link to something else
      st->st_mode = S_IFREG;
      errno = 0;
      return -1;
    }
  }
  const int look = open_with_room([&] { return ::openat(loc.dir, loc.name.s, O_PATH | O_CLOEXEC); });
  if (look < 0) return -1;
  int fd = -1;
  int err = 0;
  if (::fstat(look, st) != 0) {
    err = errno;
  } else if (loc.folder != nullptr && foreign(loc.folder->uid()) && S_ISREG(st->st_mode) &&
             st->st_uid != loc.folder->uid()) {
    char real[PATH_MAX];
    oxlu_note_problem("%s leads to %s, which belongs to uid %u, not to uid %u who owns %s: not used", loc.shown.s,
                      where_is(look, loc.shown.s, real), static_cast<unsigned>(st->st_uid),
                      static_cast<unsigned>(loc.folder->uid()), loc.folder->path());
    *st = {};
    st->st_mode = S_IFREG;
    err = 0;
  } else if (S_ISREG(st->st_mode)) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", look);
    fd = open_with_room([&] { return ::open(self, flags); });
    struct stat now {};
    if (fd < 0 && errno == ENOENT && (fd = open_with_room([&] { return ::openat(loc.dir, loc.name.s, flags); })) >= 0 &&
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

// open_if_regular, at a place; a refusal noted here (errno 0 and *st a
// regular file's) needs no more words.
int open_regular_at(const Loc& loc, int flags, bool follow, struct stat* st) {
  flags = (flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // What stands at the name itself. A regular file is then opened by its
  // name without following a link (one put there meanwhile fails ELOOP):
  // only a device node itself, which none but root can make, could take its
  // place in between, and it is refused once seen. O_NONBLOCK: a FIFO put
  // there meanwhile is not waited on.
  if (::fstatat(loc.dir, loc.name.s, st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (follow && S_ISLNK(st->st_mode)) return open_behind_link(loc, flags, *st, st);
  if (!S_ISREG(st->st_mode)) {
    errno = 0;
    return -1;
  }
  const int fd = open_with_room([&] { return ::openat(loc.dir, loc.name.s, flags | O_NOFOLLOW); });
  if (fd < 0) {
    if (errno != ELOOP) return -1;
    struct stat link {};
    if (follow && ::fstatat(loc.dir, loc.name.s, &link, AT_SYMLINK_NOFOLLOW) == 0) {
      return open_behind_link(loc, flags, link, st);
    }
    errno = ::fstatat(loc.dir, loc.name.s, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : ELOOP;  // a link now: refused as one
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

int open_folder_of(const Loc& loc) {
  if (loc.dir != AT_FDCWD) {
    return open_with_room([&] { return ::openat(loc.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  }
  PathBuf dir;
  if (!folder_of(loc.name.s, &dir)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return open_with_room([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

void note_not_regular(const Loc& loc, const struct stat* st, Place place) {
  struct stat here {};
  const bool link = ::fstatat(loc.dir, loc.name.s, &here, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(here.st_mode);
  const char* path = loc.shown.s;
  if (place == Place::own) {
    oxlu_note_problem("%s is %s, not a file the HSM made", path, link ? "a symbolic link" : kind_of(st ? st->st_mode : here.st_mode));
  } else if (struct stat behind {}; link && (st != nullptr || ::fstatat(loc.dir, loc.name.s, &behind, 0) == 0)) {
    oxlu_note_problem("%s is a symbolic link to %s, not to a regular file", path,
                      kind_of(st ? st->st_mode : behind.st_mode));
  } else {
    oxlu_note_problem("%s is %s, not a regular file", path, kind_of(st ? st->st_mode : here.st_mode));
  }
  errno = 0;
}

int open_regular(const Loc& loc, int flags, Place place, struct stat* st, mode_t mode) {
  if ((flags & O_CREAT) != 0) {
    // Made here (O_EXCL): a new regular file; whatever stands there already,
    // a link included, fails EEXIST unopened.
    const int fd = open_with_room(
        [&] { return ::openat(loc.dir, loc.name.s, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, mode); });
    if (fd < 0 || ::fstat(fd, st) == 0) return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  const int fd = open_regular_at(loc, flags, place == Place::read, st);
  if (fd >= 0) {
    if (!third_users(loc, *st)) return fd;
    ::close(fd);
    return -1;
  }
  if (errno != 0) {
    if (errno == EAGAIN) {
      oxlu_note_problem("%s was replaced while it was opened: not used", loc.shown.s);
      errno = 0;
    }
    return fd;  // anything else is the caller's to word (ENOENT: missing)
  }
  if (S_ISREG(st->st_mode)) return -1;  // refused behind a link, noted
  if (place == Place::read && S_ISDIR(st->st_mode)) {
    errno = EISDIR;  // read as a file, a folder fails as the system says
  } else {
    note_not_regular(loc, st, place);
  }
  return -1;
}

bool owner_of_folder(const Loc& loc, uid_t* uid, gid_t* gid) {
  if (loc.folder != nullptr) {
    *uid = loc.folder->uid();
    *gid = loc.folder->gid();
    return true;
  }
  PathBuf dir;
  struct stat st {};
  if (!folder_of(loc.name.s, &dir) || ::stat(dir.c_str(), &st) != 0) return false;
  *uid = st.st_uid;
  *gid = st.st_gid;
  return true;
}

bool owner_of_place(const Loc& loc, uid_t* uid, gid_t* gid) {
  struct stat st {};
  if (::fstatat(loc.dir, loc.name.s, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT && owner_of_folder(loc, uid, gid);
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

bool third_users_file(const Loc& loc, const struct stat& st) { return third_users(loc, st); }

bool third_users_companion(const Loc& loc, const struct stat& st) {
  if (loc.folder != nullptr) return third_users(loc, st);
  uid_t owner = 0;
  gid_t group = 0;
  if (!owner_of_folder(loc, &owner, &group)) {
    if (errno == 0) errno = EIO;
    return true;  // a companion whose folder cannot be looked at cannot be judged: not used
  }
  return third_users_in(loc, st, owner);
}

}  // namespace oxlu::internal

int oxlu::open_if_regular(const char* path, int flags, bool follow, struct stat* st) {
  internal::Loc loc;
  if (!internal::loc_of_path(path, &loc)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  return internal::open_regular_at(loc, flags, follow, st);
}

int oxlu::open_if_regular(At at, int flags, bool follow, struct stat* st) {
  internal::Loc loc;
  if (!at.in || !internal::loc_in(*at.in, at.name, &loc)) {
    errno = EINVAL;
    return -1;
  }
  const int fd = internal::open_regular_at(loc, flags, follow, st);
  if (fd >= 0 && internal::third_users_file(loc, *st)) {
    ::close(fd);
    st->st_mode = S_IFREG;
    return -1;
  }
  return fd;
}

const char* oxlu::what_stands_at(const char* path) {
  struct stat st {};
  if (path == nullptr || ::lstat(path, &st) != 0 || S_ISREG(st.st_mode)) return nullptr;
  return oxlu::kind_of(st.st_mode);
}

const char* oxlu::what_stands_at(At at) {
  struct stat st {};
  if (!at.in || ::fstatat(at.in->fd(), at.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) return nullptr;
  return oxlu::kind_of(st.st_mode);
}

bool oxlu::still_names(int dir, const char* name, const struct stat& made) {
  struct stat at {};
  if (::fstatat(dir, name, &at, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (at.st_dev == made.st_dev && at.st_ino == made.st_ino) return true;
  errno = 0;
  return false;
}
