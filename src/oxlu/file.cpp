// Locked file access with atomic replacement (see oxlu/file.h): the whole-file
// calls and the writer's lock; the locks, replacement, streams, errors and
// dead writers' temporary files each in a file_*.cpp of their own.
#include "oxlu/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_internal.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"

using namespace oxlu::internal;

extern "C" int cross_mkdir(const char* path) {
  if (path == nullptr) return -1;
  // The owner of the folder it goes into, looked at before it is there.
  uid_t uid = 0;
  gid_t gid = 0;
  Loc made;
  const bool give = ::geteuid() == 0 && loc_of_path(path, &made) && owner_of_place(made, &uid, &gid);
  if (::mkdir(path, 0777) != 0) return -1;
  if (give) {
    // Through a descriptor of the folder made: whatever may have taken its
    // place meanwhile (a link) is never given away.
    const int fd = oxlu::open_with_room([&] { return ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd >= 0) {
      give_to(fd, uid, gid);
      ::close(fd);
    }
  }
  return 0;
}

extern "C" int cross_rmdir(const char* dir) {
  if (dir == nullptr) return -1;
  return ::remove(dir) == 0 ? 0 : -1;
}

namespace {

// remove_safe at a place.
int remove_at(const Loc& file) {
  Loc lock;
  if (!loc_with_suffix(file, ".lock", &lock)) return -1;
  // Nothing to do, and nothing to lock, when neither is there.
  struct stat st {};
  if (::fstatat(file.dir, file.name.s, &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      ::fstatat(lock.dir, lock.name.s, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return -1;
  }
  if (::fstatat(file.dir, file.name.s, &st, AT_SYMLINK_NOFOLLOW) == 0 && third_users_file(file, st)) return -1;
  int lock_fd = -1;
  if (acquire_lock(file, LOCK_EX, &lock_fd) != OXLU_OK) return -1;
  // The companion goes with the file, or after it when an earlier removal
  // was cut short between the two; never while the file stays.
  const bool ok = ::unlinkat(file.dir, file.name.s, 0) == 0;
  if (ok || errno == ENOENT) ::unlinkat(lock.dir, lock.name.s, 0);
  release_lock(lock_fd);
  return ok ? 0 : -1;
}

bool read_args_ok(const void* buf, size_t cap, const size_t* len) {
  return len != nullptr && (buf != nullptr || cap == 0);
}

int write_atomic(const Loc& file, const void* data, size_t len, unsigned perm) {
  if (data == nullptr && len != 0) return OXLU_E_ARG;
  int lock_fd = -1;
  int rc = acquire_lock(file, LOCK_EX, &lock_fd);
  if (rc != OXLU_OK) {
    if (rc == OXLU_E_IO) note_failure("write", file.shown.s);
    return rc;
  }
  rc = write_held(file, data, len, perm);
  release_lock(lock_fd);
  return rc;
}

}  // namespace

extern "C" int remove_safe(const char* path) {
  Loc file;
  return loc_of_path(path, &file) ? remove_at(file) : -1;
}

extern "C" int oxlu_write_file_atomic(const char* path, const void* data, size_t len, unsigned perm) {
  Loc file;
  if (!loc_of_path(path, &file)) return OXLU_E_ARG;
  return write_atomic(file, data, len, perm);
}

namespace oxlu::internal {

int read_file(const Loc& file, void* buf, size_t cap, size_t* len, Place place, struct stat* out_st,
              const oxlu::WhileRead* also) {
  if (!read_args_ok(buf, cap, len)) return OXLU_E_ARG;
  // Nothing there, nothing to lock: no companion is made for a missing file.
  struct stat st {};
  int fd = -1, lock_fd = -1;
  int rc = open_locked_reader(file, &fd, &lock_fd, place, &st);
  if (rc != OXLU_OK) return rc;
  rc = read_all(fd, st, buf, cap, len);
  if (rc == OXLU_E_IO) note_failure("read", file.shown.s);
  if (rc == OXLU_OK && also != nullptr) also->held(also->ctx);
  (void)close_reader(fd, lock_fd);
  if (out_st != nullptr) *out_st = st;
  return rc;
}

}  // namespace oxlu::internal

extern "C" int oxlu_read_file(const char* path, void* buf, size_t cap, size_t* len) {
  Loc file;
  return loc_of_path(path, &file) ? read_file(file, buf, cap, len, Place::read) : OXLU_E_ARG;
}

extern "C" int oxlu_read_own_file(const char* path, void* buf, size_t cap, size_t* len) {
  Loc file;
  return loc_of_path(path, &file) ? read_file(file, buf, cap, len, Place::own) : OXLU_E_ARG;
}

namespace oxlu {

int read_file(At at, void* buf, size_t cap, size_t* len, struct stat* st) {
  Loc file;
  return at.in && loc_in(*at.in, at.name, &file) ? internal::read_file(file, buf, cap, len, Place::read, st)
                                                 : OXLU_E_ARG;
}

int read_file(At at, void* buf, size_t cap, size_t* len, struct stat* st, WhileRead also) {
  Loc file;
  return at.in && loc_in(*at.in, at.name, &file) ? internal::read_file(file, buf, cap, len, Place::read, st, &also)
                                                 : OXLU_E_ARG;
}

int read_own_file(At at, void* buf, size_t cap, size_t* len) {
  Loc file;
  return at.in && loc_in(*at.in, at.name, &file) ? internal::read_file(file, buf, cap, len, Place::own) : OXLU_E_ARG;
}

int write_file_atomic(At at, const void* data, size_t len, unsigned perm) {
  Loc file;
  return at.in && loc_in(*at.in, at.name, &file) ? write_atomic(file, data, len, perm) : OXLU_E_ARG;
}

int remove_file(At at) {
  Loc file;
  return at.in && loc_in(*at.in, at.name, &file) ? remove_at(file) : -1;
}

int remove_folder(At at) {
  Loc dir;
  if (!at.in || !loc_in(*at.in, at.name, &dir)) {
    errno = EINVAL;
    return -1;
  }
  struct stat st {};
  if (::fstatat(dir.dir, dir.name.s, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return ::unlinkat(dir.dir, dir.name.s, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 ? 0 : -1;
}

WriteLock::~WriteLock() {
  if (prepared_[0] != '\0') {
    Temp tmp{};
    tmp.made = prepared_made_;
    if (loc(prepared_, &tmp.at)) remove_temp(tmp);  // never installed
  }
  release_lock(fd_);
}

bool WriteLock::loc(const char* name, Loc* out) const {
  return folder_ ? loc_in(*folder_, name, out) : loc_of_path(name, out);
}

int WriteLock::take(const FolderRef* in, const char* name, long wait_ms) {
  if (name == nullptr || name[0] == '\0' || std::strlen(name) >= sizeof name_) return OXLU_E_ARG;
  if (in != nullptr && !*in) return OXLU_E_ARG;
  if (fd_ >= 0) return OXLU_OK;
  folder_ = in != nullptr ? *in : nullptr;
  std::memcpy(name_, name, std::strlen(name) + 1);
  Loc file;
  if (!loc(name_, &file)) return OXLU_E_ARG;
  const int rc = acquire_lock(file, LOCK_EX, &fd_, wait_ms);
  // A companion the system would not open (no descriptor left, say) is
  // named here; one refused was named where it was refused (errno 0).
  if (rc == OXLU_E_IO && errno != 0) note_failure("write", file.shown.s);
  return rc;
}

int WriteLock::acquire(const char* path) { return take(nullptr, path, OXLU_BUSY_WAIT_MS); }
int WriteLock::acquire(At at) { return take(&at.in, at.name, OXLU_BUSY_WAIT_MS); }
int WriteLock::try_acquire(const char* path) { return take(nullptr, path, 0); }
int WriteLock::try_acquire(At at) { return take(&at.in, at.name, 0); }

int WriteLock::read(void* buf, size_t cap, size_t* len, struct stat* out_st) const {
  Loc file;
  if (fd_ < 0 || !read_args_ok(buf, cap, len) || !loc(name_, &file)) return OXLU_E_ARG;
  struct stat st {};
  const int fd = open_regular(file, O_RDONLY, Place::read, &st);
  if (fd < 0) {
    if (errno == ENOENT) return OXLU_E_NOENT;
    note_failure("read", file.shown.s);  // nothing when refused: named already
    return OXLU_E_IO;
  }
  const int rc = read_all(fd, st, buf, cap, len);
  if (rc == OXLU_E_IO) note_failure("read", file.shown.s);
  ::close(fd);
  if (out_st != nullptr) *out_st = st;
  return rc;
}

int WriteLock::write(const void* data, size_t len, unsigned perm) const {
  Loc file;
  if (fd_ < 0 || (data == nullptr && len != 0) || !loc(name_, &file)) return OXLU_E_ARG;
  return write_held(file, data, len, perm);
}

int WriteLock::prepare(const void* data, size_t len, unsigned perm) {
  Loc file;
  if (fd_ < 0 || prepared_[0] != '\0' || (data == nullptr && len != 0) || !loc(name_, &file)) return OXLU_E_ARG;
  Temp tmp;
  const int fd = create_temp(file, perm, &tmp);
  if (fd < 0) return OXLU_E_IO;
  if (!write_all(fd, data, len)) {
    note_failure("write", file.shown.s);
    abandon_temp(fd, tmp);
    return OXLU_E_IO;
  }
  if (std::strlen(tmp.at.name.s) >= sizeof prepared_) {
    abandon_temp(fd, tmp);
    return OXLU_E_IO;
  }
  if (!sync_temp(fd, tmp, file)) return OXLU_E_IO;  // gone with its failure
  std::memcpy(prepared_, tmp.at.name.s, std::strlen(tmp.at.name.s) + 1);
  prepared_made_ = tmp.made;
  return OXLU_OK;
}

int WriteLock::install() {
  Loc file;
  Temp tmp{};
  if (fd_ < 0 || prepared_[0] == '\0' || !loc(name_, &file) || !loc(prepared_, &tmp.at)) return OXLU_E_ARG;
  prepared_[0] = '\0';
  tmp.made = prepared_made_;
  return install_temp(tmp, file) ? OXLU_OK : OXLU_E_IO;
}

int WriteLock::remove(const struct stat* only) {
  Loc file, lock;
  if (fd_ < 0 || !loc(name_, &file) || !loc_with_suffix(file, ".lock", &lock)) return OXLU_E_ARG;
  bool gone = false, left = false;
  if (only != nullptr && !still_names(file.dir, file.name.s, *only)) {
    gone = errno == ENOENT;  // whatever comes there now is not the file judged
    left = errno == 0;
  } else {
    gone = ::unlinkat(file.dir, file.name.s, 0) == 0 || errno == ENOENT;
  }
  const int rc = gone || left ? OXLU_OK : OXLU_E_IO;
  if (rc != OXLU_OK) note_failure("remove", file.shown.s);
  // As remove_safe: the companion goes with the file, or after it when an
  // earlier removal was cut short; never while the file stays.
  if (gone) ::unlinkat(lock.dir, lock.name.s, 0);
  release_lock(fd_);
  fd_ = -1;
  if (left) oxlu_notice("%s is left as it is: it was put in place of the file that was to go", file.shown.s);
  return rc;
}

}  // namespace oxlu
