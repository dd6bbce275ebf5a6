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

using namespace oxlu::internal;

extern "C" int cross_mkdir(const char* path) {
  if (path == nullptr) return -1;
  // The owner of the folder it goes into, looked at before it is there.
  uid_t uid = 0;
  gid_t gid = 0;
  const bool give = ::geteuid() == 0 && owner_of_place(path, &uid, &gid);
  if (::mkdir(path, 0777) != 0) return -1;
  if (give) {
    // Through a descriptor of the folder made: whatever may have taken its
    // place meanwhile (a link) is never given away.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

extern "C" int remove_safe(const char* path) {
  PathBuf lp;
  if (path == nullptr || !lock_path_of(path, &lp)) return -1;
  // Nothing to do, and nothing to lock, when neither is there.
  if (::access(path, F_OK) != 0 && ::access(lp.c_str(), F_OK) != 0) return -1;
  int lock_fd = -1;
  if (acquire_lock(path, LOCK_EX, &lock_fd) != OXLU_OK) return -1;
  // The companion goes with the file, or after it when an earlier removal
  // was cut short between the two; never while the file stays.
  const bool ok = ::unlink(path) == 0;
  if (ok || errno == ENOENT) ::unlink(lp.c_str());
  release_lock(lock_fd);
  return ok ? 0 : -1;
}

namespace {

bool read_args_ok(const char* path, const void* buf, size_t cap, const size_t* len) {
  return path != nullptr && len != nullptr && (buf != nullptr || cap == 0);
}

}  // namespace

extern "C" int oxlu_write_file_atomic(const char* path, const void* data, size_t len, unsigned perm) {
  if (path == nullptr || path[0] == '\0' || (data == nullptr && len != 0)) return OXLU_E_ARG;
  int lock_fd = -1;
  int rc = acquire_lock(path, LOCK_EX, &lock_fd);
  if (rc != OXLU_OK) {
    if (rc == OXLU_E_IO) note_failure("write", path);
    return rc;
  }
  rc = write_held(path, data, len, perm);
  release_lock(lock_fd);
  return rc;
}

namespace oxlu::internal {

int read_file(const char* path, void* buf, size_t cap, size_t* len, Place place) {
  if (!read_args_ok(path, buf, cap, len)) return OXLU_E_ARG;
  // Nothing there, nothing to lock (and no companion made): a link to
  // nowhere is missing where a link may stand, and refused where none may.
  struct stat st {};
  if ((place == Place::own ? ::lstat(path, &st) : ::stat(path, &st)) != 0) return OXLU_E_NOENT;
  int fd = -1, lock_fd = -1;
  int rc = open_locked_reader(path, &fd, &lock_fd, place, &st);
  if (rc != OXLU_OK) return rc;
  rc = read_all(fd, st, buf, cap, len);
  if (rc == OXLU_E_IO) note_failure("read", path);
  (void)close_reader(fd, lock_fd);
  return rc;
}

}  // namespace oxlu::internal

extern "C" int oxlu_read_file(const char* path, void* buf, size_t cap, size_t* len) {
  return read_file(path, buf, cap, len, Place::read);
}

extern "C" int oxlu_read_own_file(const char* path, void* buf, size_t cap, size_t* len) {
  return read_file(path, buf, cap, len, Place::own);
}

namespace oxlu {

WriteLock::~WriteLock() {
  if (prepared_[0] != '\0') ::unlink(prepared_);  // never installed
  release_lock(fd_);
}

int WriteLock::take(const char* path, long wait_ms) {
  if (path == nullptr || path[0] == '\0' || std::strlen(path) >= sizeof path_) return OXLU_E_ARG;
  if (fd_ >= 0) return OXLU_OK;
  std::memcpy(path_, path, std::strlen(path) + 1);
  return acquire_lock(path_, LOCK_EX, &fd_, wait_ms);
}

int WriteLock::acquire(const char* path) { return take(path, OXLU_BUSY_WAIT_MS); }

int WriteLock::try_acquire(const char* path) { return take(path, 0); }

int WriteLock::read(void* buf, size_t cap, size_t* len) const {
  if (fd_ < 0 || !read_args_ok(path_, buf, cap, len)) return OXLU_E_ARG;
  struct stat st {};
  const int fd = open_regular(path_, O_RDONLY, Place::read, &st);
  if (fd < 0) {
    if (errno == ENOENT) return OXLU_E_NOENT;
    note_failure("read", path_);  // nothing when refused: named already
    return OXLU_E_IO;
  }
  const int rc = read_all(fd, st, buf, cap, len);
  if (rc == OXLU_E_IO) note_failure("read", path_);
  ::close(fd);
  return rc;
}

int WriteLock::write(const void* data, size_t len, unsigned perm) const {
  if (fd_ < 0 || (data == nullptr && len != 0)) return OXLU_E_ARG;
  return write_held(path_, data, len, perm);
}

int WriteLock::prepare(const void* data, size_t len, unsigned perm) {
  if (fd_ < 0 || prepared_[0] != '\0' || (data == nullptr && len != 0)) return OXLU_E_ARG;
  PathBuf tmp;
  const int fd = create_temp(path_, perm, &tmp);
  if (fd < 0) return OXLU_E_IO;
  if (!write_all(fd, data, len)) {
    note_failure("write", path_);
    abandon_temp(fd, tmp);
    return OXLU_E_IO;
  }
  if (std::strlen(tmp.s) >= sizeof prepared_ || !sync_temp(fd, tmp, path_)) {
    ::unlink(tmp.s);
    return OXLU_E_IO;
  }
  std::memcpy(prepared_, tmp.s, std::strlen(tmp.s) + 1);
  return OXLU_OK;
}

int WriteLock::install() {
  if (fd_ < 0 || prepared_[0] == '\0') return OXLU_E_ARG;
  PathBuf tmp;
  std::memcpy(tmp.s, prepared_, std::strlen(prepared_) + 1);
  prepared_[0] = '\0';
  return install_temp(tmp, path_) ? OXLU_OK : OXLU_E_IO;
}

int WriteLock::remove() {
  if (fd_ < 0) return OXLU_E_ARG;
  PathBuf lp;
  if (!lock_path_of(path_, &lp)) return OXLU_E_ARG;
  // As remove_safe: the companion goes with the file, or after it when an
  // earlier removal was cut short; never while the file stays.
  const bool gone = ::unlink(path_) == 0 || errno == ENOENT;
  const int rc = gone ? OXLU_OK : OXLU_E_IO;
  if (!gone) note_failure("remove", path_);
  if (gone) ::unlink(lp.c_str());
  release_lock(fd_);
  fd_ = -1;
  return rc;
}

}  // namespace oxlu
