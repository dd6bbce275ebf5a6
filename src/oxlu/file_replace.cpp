// Atomic replacement: a synced temporary file renamed over the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "file_internal.h"
#include "seams.h"

using namespace oxlu::internal;

#if ZEB_TEST_SEAMS
namespace oxlu::seams {
std::atomic<WriteFn> write_fn{nullptr};
std::atomic<SyncFn> folder_sync_fn{nullptr};
}  // namespace oxlu::seams
#endif

namespace {

std::atomic<unsigned> g_temp_counter{0};

}  // namespace

bool oxlu::write_all(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
#if ZEB_TEST_SEAMS
  oxlu::seams::WriteFn fn = oxlu::seams::write_fn.load();
#endif
  while (len > 0) {
#if ZEB_TEST_SEAMS
    ssize_t n = fn != nullptr ? fn(fd, p, len) : ::write(fd, p, len);
#else
    ssize_t n = ::write(fd, p, len);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

namespace oxlu::internal {

// Syncs the folder that holds `path`, so that the rename is durable. A file
// system that cannot sync a folder says so (EINVAL, EROFS, EOPNOTSUPP): the
// content itself is synced already. Any other answer (an I/O error) fails.
bool sync_parent_dir(const char* path) {
  const char* slash = std::strrchr(path, '/');
  PathBuf dir;
  const bool ok = slash == nullptr ? make_path(&dir, ".")
                                   : make_path(&dir, "%.*s", static_cast<int>(slash - path + 1), path);
  if (!ok) return true;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno != EIO;  // a folder this process may not open, it cannot sync either
#if ZEB_TEST_SEAMS
  const oxlu::seams::SyncFn fn = oxlu::seams::folder_sync_fn.load();
  const int rc = fn != nullptr ? fn(fd) : ::fsync(fd);
#else
  const int rc = ::fsync(fd);
#endif
  const int err = errno;
  ::close(fd);
  if (rc == 0 || err == EINVAL || err == EROFS || err == EOPNOTSUPP) return true;  // ENOTSUP too: one number
  errno = err;
  note_failure("sync the folder of", path);
  return false;
}

// A replacement takes the owner and permissions of the file it replaces
// (the file itself: a link in its place is replaced, and what it names is
// never looked at), never more open than `perm`: an in-place rewrite used to
// keep them, and a file tightened to owner-only by an administrator must
// stay so. A new file belongs to the owner of the folder it goes into (when
// root makes it). Anything but a file or a link in the file's place (a FIFO,
// a folder) is not the system's to replace: refused, named.
int create_temp(const char* path, unsigned perm, PathBuf* tmp) {
  struct stat st {};
  const bool replacing = ::lstat(path, &st) == 0;
  if (replacing && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    note_not_regular(path, &st, Place::own);
    return -1;
  }
  const unsigned keep = replacing && S_ISREG(st.st_mode) ? st.st_mode & perm & 0777 : perm & 0777;
  uid_t uid = 0;
  gid_t gid = 0;
  const bool owner_known = !replacing && ::geteuid() == 0 && owner_of_place(path, &uid, &gid);
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!make_path(tmp, "%s.tmp.%ld.%u", path, static_cast<long>(::getpid()), g_temp_counter.fetch_add(1))) {
      return -1;
    }
    // A new file gets `perm` less the process's mask; a replacement starts
    // owner-only and is then given the old file's owner and permissions.
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    replacing ? (perm & 0600) : perm);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      note_failure("write", path);
      return -1;
    }
    if (replacing) {
      (void)!::fchown(fd, st.st_uid, st.st_gid);  // only possible with the right to do so
      if (::fchmod(fd, keep) != 0) {
        note_failure("write", path);
        ::close(fd);
        ::unlink(tmp->c_str());
        return -1;
      }
    } else if (owner_known) {
      give_to(fd, uid, gid);
    }
    return fd;
  }
  return -1;
}

bool sync_temp(int fd, const PathBuf& tmp, const char* path) {
  bool ok = ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    note_failure("replace", path);
    ::unlink(tmp.c_str());
  }
  return ok;
}

bool install_temp(const PathBuf& tmp, const char* path) {
  if (::rename(tmp.c_str(), path) != 0) {
    note_failure("replace", path);
    ::unlink(tmp.c_str());
    return false;
  }
  // In place but not yet durable when the folder's sync fails: the write
  // fails, and says so.
  return sync_parent_dir(path);
}

bool commit_temp(int fd, const PathBuf& tmp, const char* path) {
  return sync_temp(fd, tmp, path) && install_temp(tmp, path);
}

void abandon_temp(int fd, const PathBuf& tmp) {
  ::close(fd);
  ::unlink(tmp.c_str());
}

int write_held(const char* path, const void* data, size_t len, unsigned perm) {
  PathBuf tmp;
  int fd = create_temp(path, perm, &tmp);
  if (fd < 0) return OXLU_E_IO;
  if (!oxlu::write_all(fd, data, len)) {
    note_failure("write", path);
    abandon_temp(fd, tmp);
    return OXLU_E_IO;
  }
  return commit_temp(fd, tmp, path) ? OXLU_OK : OXLU_E_IO;
}

int read_all(int fd, const struct stat& st, void* buf, size_t cap, size_t* len) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  for (;;) {
    uint8_t probe;
    uint8_t* dst = got < cap ? out + got : &probe;
    const size_t want = got < cap ? cap - got : 1;
    ssize_t n = ::read(fd, dst, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OXLU_E_IO;  // errno tells why
    if (n == 0) break;
    if (got >= cap) return OXLU_E_TOOBIG;
    got += static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want && st.st_size >= 0 && got == static_cast<size_t>(st.st_size)) break;
  }
  *len = got;
  return OXLU_OK;
}

}  // namespace oxlu::internal
