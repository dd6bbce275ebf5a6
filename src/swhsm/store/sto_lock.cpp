// The store lock of a token directory, its change stamp and its record slot.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "quarzel/port.h"
#include "quarzel/secure.h"
#include "sto_internal.h"

namespace sto {
namespace {

// How long an operation waits for another process's store operation (each
// holds the lock for a few file writes only).
constexpr long kWaitLimitMs = 10000;

// Owner-only, as the key records are (see StoreLock).
constexpr mode_t kLockPerm = 0600;

std::atomic<unsigned> g_temp_counter{0};

void sleep_us(long us) {
  timespec ts{us / 1000000, (us % 1000000) * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// True when the lock file open at `fd` (`id` as fstat found it when it was
// opened) is still the one in the token's folder (it may have been removed
// with the folder, or replaced, while we waited for it); `held` receives
// what stands there now. A link put in its place is no longer it.
bool still_linked(const TokenPaths& p, const struct stat& id, struct stat* held) {
  return ::fstatat(p.fd, kLockFile, held, AT_SYMLINK_NOFOLLOW) == 0 && held->st_dev == id.st_dev &&
         held->st_ino == id.st_ino;
}

bool read_exact(int fd, void* out, size_t len, off_t at) {
  auto* p = static_cast<uint8_t*>(out);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, p + got, len - got, at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool write_exact(int fd, const void* data, size_t len, off_t at) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t put = 0;
  while (put < len) {
    const ssize_t n = ::pwrite(fd, p + put, len - put, at + static_cast<off_t>(put));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += static_cast<size_t>(n);
  }
  return true;
}

// The bounded wait of an acquisition, in growing pauses.
class Waiting {
 public:
  // Pauses once; false when the wait is over.
  bool pause() {
    if (waited_us_ >= kWaitLimitMs * 1000) return false;
    sleep_us(pause_us_);
    waited_us_ += pause_us_;
    if (pause_us_ < 2000) pause_us_ *= 2;
    return true;
  }

 private:
  long waited_us_ = 0, pause_us_ = 50;
};

// flock lets a new reader in past a writer that waits, so a stream of
// readers, each holding the lock for a moment, could keep a writer out for
// good. A gate in front of it, an open-file lock on the lock file's first
// byte, gives a writer its turn: the writer closes it while it waits for the
// readers inside to leave, and a reader goes in only while it is open (one
// look, no lock of its own: a reader that slips in as it closes is waited
// for like those before it). The writer opens it once it holds the lock
// itself; a descriptor's close opens it too. Where the file system has no
// open-file locks, there is no gate.
bool pass_gate(int fd, LockMode mode) {
  struct flock gate {};
  gate.l_type = mode == LockMode::Shared ? F_RDLCK : F_WRLCK;
  gate.l_whence = SEEK_SET;
  gate.l_len = 1;
  const int cmd = mode == LockMode::Shared ? F_OFD_GETLK : F_OFD_SETLK;
  for (;;) {
    if (::fcntl(fd, cmd, &gate) == 0) {
      if (gate.l_type == F_UNLCK || cmd == F_OFD_SETLK) return true;
      errno = EAGAIN;  // a writer waits
      return false;
    }
    if (errno == EINTR) continue;
    return errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP;  // no open-file locks here: no gate
  }
}

void leave_gate(int fd) {
  struct flock gate {};
  gate.l_type = F_UNLCK;
  gate.l_whence = SEEK_SET;
  gate.l_len = 1;
  (void)::fcntl(fd, F_OFD_SETLK, &gate);
}

}  // namespace

StoreLock::~StoreLock() { release(); }

void StoreLock::release() {
  if (fd_ < 0) return;
  // Unlocked, not only closed: a child forked meanwhile shares the open
  // file, and its copy would keep the lock for as long as the child lives.
  ::flock(fd_, LOCK_UN);
  oxlu::close_held_lock(fd_);
  fd_ = -1;
}

uint32_t StoreLock::acquire(const TokenPaths& p, LockMode mode, int* err, LockWait how) {
  const char* lock_path = p.lock;
  if (fd_ >= 0) return STO_OK;
  Waiting wait;
  for (;;) {
    // Refused at once, named, unless a regular file of the store's stands
    // there: no link followed, no FIFO waited on.
    struct stat opened {};
    int e = 0;
    const int fd = oxlu::open_held_lock(&opened, [&](struct stat* st) { return open_lock_file(p, kLockPerm, st, &e); });
    if (fd < 0) {
      if (e == ENOENT || e == ENOTDIR) {
        if (err != nullptr) {
          *err = e;
          return STO_ERR_NOT_FOUND;
        }
        oxlu_note_file_error("open", lock_path, e);
      }
      return STO_ERR_FAILED;
    }
    // Through the gate first, then the lock itself on the same open file,
    // a writer waiting with the gate closed behind it.
    e = pass_gate(fd, mode) ? 0 : errno;
    while (e == 0 && ::flock(fd, (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
      e = errno;
      struct stat held {};
      if ((e != EWOULDBLOCK && e != EINTR) || !still_linked(p, opened, &held)) break;
      if (how == LockWait::None && e == EWOULDBLOCK) break;
      e = wait.pause() ? 0 : EWOULDBLOCK;
    }
    if (e == 0) {
      if (mode == LockMode::Alone) leave_gate(fd);
      struct stat held {};
      if (still_linked(p, opened, &held)) {
        fd_ = fd;
        dev_ = opened.st_dev;
        ino_ = opened.st_ino;
        mode_ = mode;
        // The stamp and the head of the record slot, in one read.
        uint8_t head[kRecordSlotAt + 8] = {};
        const ssize_t n = ::pread(fd_, head, sizeof head, 0);
        stamp_ = 0;
        slot_used_ = false;
        if (n >= static_cast<ssize_t>(kRecordSlotAt)) std::memcpy(&stamp_, head, sizeof stamp_);
        for (ssize_t i = static_cast<ssize_t>(kRecordSlotAt); i < n; ++i) slot_used_ = slot_used_ || head[i] != 0;
        if ((held.st_mode & 077) != 0 && mode == LockMode::Alone) make_owner_only(p);
        return STO_OK;
      }
      ::flock(fd, LOCK_UN);
      oxlu::close_held_lock(fd);
      continue;  // removed or replaced under us: take the new one
    }
    if (mode == LockMode::Alone) leave_gate(fd);  // opened, not only closed (see release)
    oxlu::close_held_lock(fd);
    if (e != EWOULDBLOCK && e != EINTR && e != EAGAIN && e != EACCES) {
      oxlu_note_file_error("lock", lock_path, e);
      return STO_ERR_FAILED;
    }
    if (how == LockWait::None && e != EINTR) return kLockBusy;
    if (!wait.pause()) {
      // Passing: the caller's own file error, not said on standard error.
      oxlu_note_problem("%s is locked by another process (waited %ld s)", lock_path, kWaitLimitMs / 1000);
      return STO_ERR_FAILED;
    }
  }
}

// A lock file that earlier versions made 0644: another user may have it
// open already, and a changed mode would not take that away. A new,
// owner-only file with the same bytes, locked before anyone can see it, is
// renamed over it; whoever waits on the old one then finds it replaced and
// takes the new one (acquire). When that cannot be done the old one serves,
// made owner-only.
void StoreLock::make_owner_only(const TokenPaths& p) {
  const char* lock_path = p.lock;
  (void)::fchmod(fd_, kLockPerm);
  char tmp[STO_PATH_LEN + 32];
  if (std::snprintf(tmp, sizeof tmp, "%s.tmp.%ld.%u", lock_path, static_cast<long>(::getpid()),
                    g_temp_counter.fetch_add(1)) >= static_cast<int>(sizeof tmp)) {
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || st.st_size > static_cast<off_t>(kRecordSlotAt + (64u << 20))) return;
  quarzel::SecretBytes bytes;  // a record may carry an object's bytes
  if (!quarzel::try_assign(bytes, static_cast<size_t>(st.st_size))) return;
  if (!bytes.empty() && !read_exact(fd_, bytes.data(), bytes.size(), 0)) return;
  const uint64_t mark = oxlu::held_locks::fork_mark();
  const int fd = oxlu::open_with_room(
      [&] { return sys_open_at(p.fd, name_in_folder(tmp), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockPerm); });
  if (fd < 0) return;
  // Which file it is, so that a failure removes it alone. One that cannot be
  // told stays for the clean-up of dead writers' files.
  struct stat made {};
  if (::fstat(fd, &made) != 0) {
    ::close(fd);
    return;
  }
  if (!oxlu::held_locks::list(fd, made, mark)) {  // closed: a fork may hold it unlisted
    (void)remove_made(p, tmp, made);
    return;
  }
  // The file it replaces is its owner's.
  if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && (bytes.empty() || write_exact(fd, bytes.data(), bytes.size(), 0)) &&
                  sys_rename(p, tmp, lock_path) == 0;
  if (!ok) {
    (void)remove_made(p, tmp, made);  // its descriptor still open: no other file has its inode
    oxlu::close_held_lock(fd);
    return;
  }
  oxlu::close_held_lock(fd_);
  fd_ = fd;
  dev_ = made.st_dev;
  ino_ = made.st_ino;
}

void StoreLock::unlink_held(const TokenPaths& p) {
  struct stat id {}, held {};
  if (fd_ >= 0 && mode_ == LockMode::Alone && ::fstat(fd_, &id) == 0 && still_linked(p, id, &held)) {
    (void)sys_unlink(p, p.lock);
  }
}

bool StoreLock::write(const uint8_t* record, size_t len, bool durable) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  uint64_t s = 0;
  // A random stamp cannot repeat an old one even when the lock file is
  // removed and made again (a counter would restart at the same values).
  do {
    if (quarzel_get_random(reinterpret_cast<uint8_t*>(&s), sizeof s) != 0) {
      errno = EIO;
      return false;
    }
  } while (s == 0);
  // The stamp changes before the list does: a reader that sees the old stamp
  // afterwards cannot exist, one that sees the new stamp rereads the list.
  // One write of both, as long as the system takes it whole; the rest of a
  // short write follows.
  iovec parts[2] = {{&s, sizeof s}, {const_cast<uint8_t*>(record), len}};
  ssize_t n;
  do {
    n = ::pwritev(fd_, parts, len == 0 ? 1 : 2, 0);
  } while (n < 0 && errno == EINTR);
  bool ok = n >= 0;
  const auto done = static_cast<size_t>(ok ? n : 0);
  if (ok && done < sizeof s) {
    ok = write_exact(fd_, reinterpret_cast<const uint8_t*>(&s) + done, sizeof s - done, static_cast<off_t>(done));
  }
  if (ok && len != 0) {
    const size_t put = done > sizeof s ? done - sizeof s : 0;
    if (put < len) ok = write_exact(fd_, record + put, len - put, static_cast<off_t>(kRecordSlotAt + put));
    if (ok) slot_used_ = true;
  }
  if (ok && durable) ok = ::fdatasync(fd_) == 0;
  if (ok) stamp_ = s;
  return ok;
}

long StoreLock::read_slot(uint8_t* out, size_t len, size_t at) const {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd_, out + got, len - got, static_cast<off_t>(kRecordSlotAt + at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

bool StoreLock::clear_slot() {
  // The slot's first bytes say whether it holds a record: zero, it holds
  // none, whatever follows.
  static constexpr uint8_t kBlank[8] = {};
  if (fd_ < 0 || !write_exact(fd_, kBlank, sizeof kBlank, kRecordSlotAt)) return false;
  slot_used_ = false;
  return true;
}

}  // namespace sto
