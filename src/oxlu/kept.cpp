// Descriptors kept between calls (see oxlu/kept.h).
#include "oxlu/kept.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "oxlu/held_locks.h"
#include "oxlu/process.h"

namespace {

// Never more than this, whatever the limit: ten folders of ten files.
constexpr size_t kMostKept = 100;

std::atomic<size_t> g_kept{0};

// The share, as the limit was when last looked at: looked at again every
// kLookEvery keeps, and whenever the process ran out of descriptors.
constexpr unsigned kLookEvery = 64;
std::atomic<size_t> g_share{0};
std::atomic<unsigned> g_takes{0};

// A call's number: its thread's (given once, never 0) above the count of
// that thread's calls, so that a call is numbered without a shared write.
constexpr unsigned kCallBits = 40;
std::atomic<uint64_t> g_threads{0};
// One record, so that a call's way in and out finds it once.
struct CallOfThread {
  uint64_t call = 0;
  uint64_t thread = 0;
  uint64_t count = 0;
  unsigned depth = 0;
};
thread_local CallOfThread t_in;

size_t share_now() noexcept {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMostKept;
  const rlim_t eighth = rl.rlim_cur / 8;
  return eighth < kMostKept ? static_cast<size_t>(eighth) : kMostKept;
}

constexpr size_t kLetGoes = 8;
std::atomic<oxlu::LetGo> g_let_go[kLetGoes];

bool take_share() noexcept {
  size_t share = g_share.load(std::memory_order_relaxed);
  if (share == 0 || g_takes.fetch_add(1, std::memory_order_relaxed) % kLookEvery == 0) {
    share = share_now();
    g_share.store(share, std::memory_order_relaxed);
  }
  size_t n = g_kept.load(std::memory_order_relaxed);
  do {
    if (n >= share) return false;
  } while (!g_kept.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void give_share() noexcept {
  size_t n = g_kept.load(std::memory_order_relaxed);
  while (n > 0 && !g_kept.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
  }
}

bool names(int fd, dev_t dev, ino_t ino, mode_t type, struct stat& now) noexcept {
  return ::fstat(fd, &now) == 0 && now.st_dev == dev && now.st_ino == ino && (now.st_mode & S_IFMT) == type;
}

}  // namespace

namespace oxlu {

size_t kept_share() noexcept {
  const size_t share = share_now();
  g_share.store(share, std::memory_order_relaxed);
  return share;
}

void enter_call() noexcept {
  CallOfThread& in = t_in;
  if (in.depth++ != 0) return;
  if (in.thread == 0) in.thread = g_threads.fetch_add(1, std::memory_order_relaxed) + 1;
  in.count = (in.count + 1) & ((uint64_t{1} << kCallBits) - 1);
  in.call = (in.thread << kCallBits) | in.count;
}

bool leave_call() noexcept {
  CallOfThread& in = t_in;
  if (in.depth == 0 || --in.depth != 0) return false;
  in.call = 0;
  return true;
}

uint64_t this_call() noexcept { return t_in.call; }

bool KeptFd::adopt(int fd, const struct stat& st) noexcept {
  release();
  if (fd < 0 || !take_share()) return false;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  type_ = st.st_mode & S_IFMT;
  process_ = this_process();
  checked_in_.store(this_call(), std::memory_order_relaxed);
  fd_.store(fd, std::memory_order_release);
  return true;
}

bool KeptFd::keep_copy_of(int fd, const struct stat& st) noexcept {
  struct stat copied {};
  // The one copy that is not tried again after letting go: it is made only
  // to be kept, and letting go of everything kept to keep one more would
  // only trade one kept descriptor for others (and run the let-go functions
  // under whatever lock the keeper holds). Out of descriptors, nothing is
  // kept, and the share is looked at again (the limit may have been
  // lowered).
  const int copy = open_held_lock(&copied, [&](struct stat* s) {
    *s = st;  // a copy names the same file
    return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  });
  if (copy < 0) {
    if (errno == EMFILE || errno == ENFILE) (void)kept_share();
    return false;
  }
  if (adopt(copy, st)) return true;
  close_held_lock(copy);
  return false;
}

int KeptFd::fd() const noexcept {
  const int f = fd_.load(std::memory_order_acquire);
  if (f < 0) return -1;
  const uint64_t call = this_call();
  if (call != 0 && checked_in_.load(std::memory_order_relaxed) == call) return f;
  struct stat now {};
  return fd(now);
}

int KeptFd::fd(struct stat& now) const noexcept {
  const int f = fd_.load(std::memory_order_acquire);
  if (f < 0) return -1;
  if (process_ == this_process() && names(f, dev_, ino_, type_, now)) {
    checked_in_.store(this_call(), std::memory_order_relaxed);
    return f;
  }
  forget(f);
  return -1;
}

void KeptFd::forget(int f) const noexcept {
  // Its number is another file's now (or this is a child's copy of the
  // record): never used or closed again.
  int expected = f;
  if (fd_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
    if (process_ == this_process()) {
      unlist_held_lock(f);
      give_share();
    }
  }
}

void KeptFd::release() noexcept {
  const int f = fd_.exchange(-1, std::memory_order_acq_rel);
  if (f < 0 || process_ != this_process()) return;
  const uint64_t call = this_call();
  struct stat now {};
  if ((call != 0 && checked_in_.load(std::memory_order_relaxed) == call) || names(f, dev_, ino_, type_, now)) {
    close_held_lock(f);
  } else {
    unlist_held_lock(f);
  }
  give_share();
}

bool on_let_go(LetGo fn) noexcept {
  for (auto& slot : g_let_go) {
    LetGo none = nullptr;
    if (slot.compare_exchange_strong(none, fn, std::memory_order_acq_rel)) return true;
  }
  return false;
}

void let_go_of_kept() noexcept {
  (void)kept_share();  // the limit may have been lowered
  for (auto& slot : g_let_go) {
    if (const LetGo fn = slot.load(std::memory_order_acquire)) fn(true);
  }
}

void let_go_of_moved() noexcept {
  for (auto& slot : g_let_go) {
    if (const LetGo fn = slot.load(std::memory_order_acquire)) fn(false);
  }
}

namespace internal {

// In a child, whose copies of the kept descriptors were closed as it began:
// it keeps none, and looks at its share as a new process does, from its
// first keep on (the parent's was for the parent's limit, which the child
// may have lowered since).
void forget_parents_kept() noexcept {
  g_kept.store(0, std::memory_order_relaxed);
  g_share.store(0, std::memory_order_relaxed);
  g_takes.store(0, std::memory_order_relaxed);
}

}  // namespace internal

}  // namespace oxlu
