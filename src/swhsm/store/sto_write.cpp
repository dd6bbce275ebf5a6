// Object store: the files of a token's folder as the store writes them,
// under its lock held alone (sto_internal.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"
#include "oxlu/process.h"
#include "sto_rules.h"

namespace sto {
namespace {

std::atomic<unsigned> g_temp_counter{0};

bool fill_and_sync(int fd, const char* path, const void* data, size_t len) {
  if (!oxlu::write_all(fd, data, len) || ::fsync(fd) != 0) {
    oxlu_note_file_error("write", path, errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace

bool remove_made(const TokenPaths& p, const char* path, const struct stat& made) {
  if (!oxlu::still_names(p.fd, name_in_folder(path), made)) {
    if (errno == ENOENT) return true;
    if (errno != 0) return false;
    oxlu_notice("%s is left as it is: it is not the file the failed change wrote", path);
    return true;
  }
  return sys_unlink(p, path) == 0 || errno == ENOENT;
}

// The file `fd` was opened on goes from `path`, if `path` still names it.
// Told while its descriptor is open, no other file can have its inode; one
// that cannot be told is left as it is.
bool remove_written(const TokenPaths& p, const char* path, int fd) {
  struct stat made {};
  if (::fstat(fd, &made) != 0) {
    oxlu_notice("%s is left as it is: the file the failed change wrote cannot be told (%s)", path,
                std::strerror(errno));
    return false;
  }
  return remove_made(p, path, made);
}

Staged::~Staged() {
  if (fd_ < 0) return;
  if (staged_) (void)remove_written(*paths_, tmp_, fd_);
  ::close(fd_);
}

bool Staged::write(const TokenPaths& p, const char* path, const void* data, size_t len, unsigned perm,
                   const struct stat* found) {
  paths_ = &p;
  // Named as the file layer names its temporary files ("<name>.tmp.<pid>.<n>"),
  // so that one a stopped writer left is known as such.
  if (std::snprintf(path_, sizeof path_, "%s", path) >= static_cast<int>(sizeof path_) ||
      std::snprintf(tmp_, sizeof tmp_, "%s.tmp.%ld.%u", path, static_cast<long>(oxlu::this_process_id()),
                    g_temp_counter.fetch_add(1)) >=
          static_cast<int>(sizeof tmp_)) {
    oxlu_note_file_error("write", path, ENAMETOOLONG);
    return false;
  }
  // A replacement keeps the owner and permissions of the file it replaces
  // (the file itself, never what a link there names), never more open than
  // `perm`: a file an administrator made owner-only stays so. A new file
  // belongs to the folder's owner.
  struct stat old {};
  if (found != nullptr) old = *found;
  const bool replacing = found != nullptr || ::fstatat(p.fd, name_in_folder(path), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!replacing && errno != ENOENT) {
    oxlu_note_file_error("write", path, errno);
    return false;
  }
  if (replacing && !S_ISREG(old.st_mode)) {
    (void)refuse_not_regular(p, path, old);  // the operator's: left as it is
    return false;
  }
  const Owner owner = replacing ? Owner{old.st_uid, old.st_gid} : p.owner;
  const unsigned mode = replacing ? (old.st_mode & perm & 0777) : perm;
  const int fd = oxlu::open_with_room([&] {
    return sys_open_at(p.fd, name_in_folder(tmp_), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       replacing ? 0600 : perm);
  });
  if (fd < 0) {
    oxlu_note_file_error("write", path, errno);
    return false;
  }
  // Kept open until the file is committed or gone, so that a failure tells
  // by it which file to remove.
  fd_ = fd;
  staged_ = true;
  bool ok = true;
  if (replacing && (old.st_uid != p.user || old.st_gid != ::getegid())) {
    (void)!::fchown(fd, old.st_uid, old.st_gid);  // only possible with the right to do so
  } else if (!replacing && owner.uid != p.user) {
    (void)!::fchown(fd, owner.uid, owner.gid);  // likewise
  }
  if (replacing && mode != 0600 && ::fchmod(fd, mode) != 0) {
    oxlu_note_file_error("write", path, errno);
    ok = false;
  }
  ok = ok && fill_and_sync(fd, path, data, len);
  if (!ok) {
    (void)remove_written(p, tmp_, fd);
    staged_ = false;
  }
  return ok;
}

bool Staged::commit() {
  if (!staged_) return false;
  if (sys_rename(*paths_, tmp_, path_) != 0) {
    oxlu_note_file_error("replace", path_, errno);
    return false;  // the temporary file goes with this object
  }
  staged_ = false;
  // Written and synced before its rename: a close could tell nothing more.
  ::close(fd_);
  fd_ = -1;
  return true;
}

bool write_new_file(const TokenPaths& p, const char* path, const void* data, size_t len, unsigned perm,
                    OpenedFile* keep) {
  const Owner& owner = p.owner;
  const char* name = name_in_folder(path);
  // Exclusive: a file already in its place is never written over.
  const int fd = oxlu::open_with_room(
      [&] { return sys_open_at(p.fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm); });
  if (fd < 0) {
    oxlu_note_file_error("write", path, errno);
    return false;
  }
  if (owner.uid != p.user) (void)!::fchown(fd, owner.uid, owner.gid);  // only possible with the right to do so
  bool ok = fill_and_sync(fd, path, data, len);
  // Kept for reading only: the file written opened again so (through its
  // descriptor's name in /proc, so that it is that file), listed. None to
  // be had, it is not kept: the write stands.
  if (ok && keep != nullptr) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    keep->fd = oxlu::open_held_lock(&keep->st, [&](struct stat* st) {
      const int ro =
          oxlu::open_with_room([&] { return sys_open_at(AT_FDCWD, self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
      if (ro >= 0 && ::fstat(ro, st) != 0) {
        ::close(ro);
        return -1;
      }
      return ro;
    });
    // Not kept: what was written is still told by its identity.
    if (keep->fd < 0 && ::fstat(fd, &keep->st) != 0) {
      oxlu_note_file_error("write", path, errno);
      ok = false;
    }
  }
  // A failure removes the file written alone, told by its descriptor: a file
  // put in its place meanwhile (an operator's, renamed there) stays, named.
  if (!ok) (void)remove_written(p, path, fd);
  // Written and synced: a close could tell nothing more.
  ::close(fd);
  return ok;
}

FolderSync::~FolderSync() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderSync::open(const TokenPaths& p) {
  dir_ = p.dir;
  if (fd_ >= 0) return true;
  // The folder held, opened to be synced (a descriptor that opens nothing
  // cannot be).
  fd_ = oxlu::open_with_room([&] { return sys_open_at(p.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  // A folder one may write in but not read cannot be synced by its user.
  if (fd_ >= 0 || errno == EACCES) return true;
  oxlu_note_file_error("sync", dir_, errno);
  return false;
}

bool FolderSync::sync() {
  if (fd_ < 0) return dir_ != nullptr;  // unreadable: nothing to sync; never opened: a fault of the caller's
  const int rc = sys_sync_folder(fd_, dir_);
  const int e = errno;
  // Answers that mean the file system does not sync folders.
  if (rc == 0 || e == EINVAL || e == EROFS || e == ENOTSUP) return true;
  oxlu_note_file_error("sync", dir_, e);
  return false;
}

bool sync_dir(const TokenPaths& p) {
  FolderSync folder;
  return folder.open(p) && folder.sync();
}

}  // namespace sto
