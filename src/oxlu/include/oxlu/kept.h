// Descriptors the system keeps between calls: the folders it holds, the
// store's lock and object files, a session's token file and stamp.
//
// A host may close every descriptor above 2 behind the library's back (a
// daemon's clean-up, a sandbox's set-up) and open files of its own, which then
// take those numbers. So a descriptor kept between calls is used or closed
// only after fstat shows that it still names what was kept (device, inode,
// type); one that does not is forgotten without a close, its number being
// the host's now. Each is listed as the lock descriptors are
// (oxlu/held_locks.h), so that a forked child closes its copy as it begins
// (or at its first call) and keeps nothing of its parent's: a kept file of an
// object destroyed since holds its disk space for as long as it is open.
//
// The system keeps at most a small share of the process's descriptors (an
// eighth of its limit, and never more than 100), and when an open fails for
// want of descriptors it lets go of all it keeps and tries once more, so
// that its keeping never costs the host, or a call, a descriptor.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace oxlu {

class KeptFd {
 public:
  KeptFd() noexcept = default;
  ~KeptFd() { release(); }
  KeptFd(const KeptFd&) = delete;
  KeptFd& operator=(const KeptFd&) = delete;
  // Takes what `other` keeps (for one thread's records only).
  KeptFd(KeptFd&& other) noexcept { take(other); }
  KeptFd& operator=(KeptFd&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }

  // Keeps `fd` (`st` its fstat), a descriptor open_held_lock opened (listed
  // for children), counted against the share: true, it is this one's now.
  // False when the share is spent: `fd` stays the caller's.
  [[nodiscard]] bool adopt(int fd, const struct stat& st) noexcept;
  // Keeps a copy of `fd` (`st` its fstat), listed: false, nothing kept, when
  // the share is spent or no copy can be had. `fd` stays the caller's.
  [[nodiscard]] bool keep_copy_of(int fd, const struct stat& st) noexcept;
  // The descriptor, when it still names what was kept (one fstat), else -1
  // (forgotten, never closed).
  [[nodiscard]] int fd() const noexcept;
  // The number kept, without a look: for a caller that has just had fd()
  // answer, within one call.
  [[nodiscard]] int number() const noexcept { return fd_.load(std::memory_order_relaxed); }
  // Whether one is kept (no look at it).
  [[nodiscard]] bool kept() const noexcept { return fd_.load(std::memory_order_relaxed) >= 0; }
  [[nodiscard]] bool is(const struct stat& st) const noexcept { return st.st_dev == dev_ && st.st_ino == ino_; }
  [[nodiscard]] dev_t dev() const noexcept { return dev_; }
  [[nodiscard]] ino_t ino() const noexcept { return ino_; }
  // Closes it when it still names what was kept, else forgets it.
  void release() noexcept;

 private:
  // fd(), always looked at, with what fstat found in `now`.
  [[nodiscard]] int fd(struct stat& now) const noexcept;
  void forget(int f) const noexcept;
  void take(KeptFd& other) noexcept {
    dev_ = other.dev_;
    ino_ = other.ino_;
    type_ = other.type_;
    process_ = other.process_;
    checked_in_.store(other.checked_in_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    fd_.store(other.fd_.exchange(-1, std::memory_order_acq_rel), std::memory_order_release);
  }
  mutable std::atomic<int> fd_{-1};
  mutable std::atomic<uint64_t> checked_in_{0};  // the call that last found it intact
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  mode_t type_ = 0;
  uint64_t process_ = 0;
};

// How many descriptors the system may keep between calls now.
[[nodiscard]] size_t kept_share() noexcept;

// The call this thread is in: a number per outermost call into the library
// (never 0), and 0 outside one. A host closes descriptors between calls, not
// under one it makes: a kept descriptor found intact in a call serves the
// rest of it unchecked.
void enter_call() noexcept;
// True when the outermost call ended.
bool leave_call() noexcept;
[[nodiscard]] uint64_t this_call() noexcept;

// What lets go of kept descriptors: at most a few, registered as their
// libraries load. With `all`, of everything kept (the process ran out of
// descriptors); else of what no longer stands where it was kept (a change
// was seen: a file kept of an object destroyed since, a folder of a token
// deleted, holds its disk space, and on a network file system a name in its
// folder, for as long as it is open). Each is called with no lock of the
// caller's held, from any thread, and must neither wait for a call under
// way nor close a descriptor such a call uses.
using LetGo = void (*)(bool all) noexcept;
bool on_let_go(LetGo fn) noexcept;
// Lets go of everything kept.
void let_go_of_kept() noexcept;
// Lets go of what was kept of files and folders whose names no longer lead
// to them.
void let_go_of_moved() noexcept;

// Runs `open` (a descriptor, or -1 with errno set); when it fails for want of
// descriptors (EMFILE, ENFILE), lets go of everything kept and runs it once
// more.
template <class Open>
int open_with_room(Open&& open) {
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    let_go_of_kept();
    fd = open();
  }
  return fd;
}

}  // namespace oxlu
