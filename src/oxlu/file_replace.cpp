// Atomic replacement: a synced temporary file renamed over the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file_internal.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"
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

// Syncs the folder that holds `loc`, so that the rename is durable. A file
// system that cannot sync a folder says so (EINVAL, EROFS, EOPNOTSUPP): the
// content itself is synced already. Any other answer (an I/O error) fails.
bool sync_parent_dir(const Loc& loc) {
  const int fd = open_folder_of(loc);
  if (fd < 0) {
    if (errno != EIO) return true;  // a folder this process may not open, it cannot sync either
    note_failure("sync the folder of", loc.shown.s);  // the write fails: said as what failed
    return false;
  }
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
  note_failure("sync the folder of", loc.shown.s);
  return false;
}

// A replacement takes the owner and permissions of the file it replaces
// (the file itself: a link in its place is replaced, and what it names is
// never looked at), never more open than `perm`: an in-place rewrite used to
// keep them, and a file tightened to owner-only by an administrator must
// stay so. A new file belongs to the owner of the folder it goes into (when
// root makes it). Anything but a file or a link in the file's place (a FIFO,
// a folder) is not the system's to replace: refused, named; nor is a third
// user's file in a held folder.
int create_temp(const Loc& loc, unsigned perm, Temp* tmp) {
  struct stat st {};
  const bool replacing = ::fstatat(loc.dir, loc.name.s, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    note_not_regular(loc, &st, Place::own);
    return -1;
  }
  if (replacing && third_users_file(loc, st)) return -1;
  const unsigned keep = replacing && S_ISREG(st.st_mode) ? st.st_mode & perm & 0777 : perm & 0777;
  uid_t uid = 0;
  gid_t gid = 0;
  const bool owner_known = !replacing && ::geteuid() == 0 && owner_of_place(loc, &uid, &gid);
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%u", static_cast<long>(::getpid()), g_temp_counter.fetch_add(1));
    if (!loc_with_suffix(loc, suffix, &tmp->at)) return -1;
    // A new file gets `perm` less the process's mask; a replacement starts
    // owner-only and is then given the old file's owner and permissions.
    int fd = open_with_room([&] {
      return ::openat(tmp->at.dir, tmp->at.name.s, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      replacing ? (perm & 0600) : perm);
    });
    if (fd < 0) {
      if (errno == EEXIST) continue;
      note_failure("write", loc.shown.s);
      return -1;
    }
    // Which file it is, so that a failure removes it alone. One that cannot
    // be told stays for the clean-up of dead writers' files (its lock let go).
    if (::fstat(fd, &tmp->made) != 0) {
      note_failure("write", loc.shown.s);
      ::close(fd);
      return -1;
    }
    if (replacing) {
      (void)!::fchown(fd, st.st_uid, st.st_gid);  // only possible with the right to do so
      if (::fchmod(fd, keep) != 0) {
        note_failure("write", loc.shown.s);
        abandon_temp(fd, *tmp);
        return -1;
      }
    } else if (owner_known) {
      give_to(fd, uid, gid);
    }
    return fd;
  }
  return -1;
}

bool sync_temp(int fd, const Temp& tmp, const Loc& loc) {
  if (::fsync(fd) != 0) {
    note_failure("replace", loc.shown.s);
    abandon_temp(fd, tmp);
    return false;
  }
  if (::close(fd) != 0) {
    note_failure("replace", loc.shown.s);
    remove_temp(tmp);
    return false;
  }
  return true;
}

bool install_temp(const Temp& tmp, const Loc& loc) {
  if (::renameat(tmp.at.dir, tmp.at.name.s, loc.dir, loc.name.s) != 0) {
    note_failure("replace", loc.shown.s);
    remove_temp(tmp);
    return false;
  }
  // In place but not yet durable when the folder's sync fails: the write
  // fails, and says so.
  return sync_parent_dir(loc);
}

bool commit_temp(int fd, const Temp& tmp, const Loc& loc) { return sync_temp(fd, tmp, loc) && install_temp(tmp, loc); }

void abandon_temp(int fd, const Temp& tmp) {
  remove_temp(tmp);  // before the close: the inode is no other file's meanwhile
  ::close(fd);
}

void remove_temp(const Temp& tmp) {
  const int err = errno;  // the failure's, which the caller names
  if (oxlu::still_names(tmp.at.dir, tmp.at.name.s, tmp.made)) {
    ::unlinkat(tmp.at.dir, tmp.at.name.s, 0);
  } else if (errno == 0) {
    oxlu_notice("%s is left as it is: it is not the temporary file the failed write made", tmp.at.shown.s);
  }
  errno = err;
}

int write_held(const Loc& loc, const void* data, size_t len, unsigned perm) {
  Temp tmp;
  int fd = create_temp(loc, perm, &tmp);
  if (fd < 0) return OXLU_E_IO;
  if (!oxlu::write_all(fd, data, len)) {
    note_failure("write", loc.shown.s);
    abandon_temp(fd, tmp);
    return OXLU_E_IO;
  }
  return commit_temp(fd, tmp, loc) ? OXLU_OK : OXLU_E_IO;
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
