// The lock descriptors a process holds (see oxlu/held_locks.h).
#include "oxlu/held_locks.h"
#include "oxlu/folder.h"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <ctime>

namespace {

// The list, atomics only, so that a fork handler may walk it: no lock to find
// held by a thread that is not in the child, no allocation. A descriptor
// below kLowFds has a bit of its own, set and cleared in one atomic step
// (an open descriptor's number is held by one owner at a time). A larger one
// takes a free slot of a small table; when none is free, it is held unlisted:
// its lock works as any, and a child forked while it is held keeps a copy
// until the child ends or execs, as every child did before there was a list.
// That takes more than kHighSlots lock descriptors held at once above
// kLowFds, in a process that has raised its descriptor limit past it.
constexpr int kLowFds = 65536;
constexpr size_t kWordBits = 64;
constexpr size_t kLowWords = kLowFds / kWordBits;
std::atomic<uint64_t> g_low[kLowWords];
static_assert(std::atomic<uint64_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// The file a listed descriptor names (its fstat at the open): a new process
// closes its copy only while the number still names that file. Written
// before the descriptor is listed, read only once it is.
struct Named {
  std::atomic<uint64_t> dev{0};
  std::atomic<uint64_t> ino{0};

  void set(const struct stat& st) noexcept {
    dev.store(st.st_dev, std::memory_order_relaxed);
    ino.store(st.st_ino, std::memory_order_relaxed);
  }
  bool named_by(int fd) const noexcept {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == dev.load(std::memory_order_relaxed) &&
           now.st_ino == ino.load(std::memory_order_relaxed);
  }
};
// By descriptor number: only the pages of the numbers in use are ever touched.
Named g_low_named[kLowFds];

constexpr size_t kHighSlots = 64;
constexpr int kFilling = -1;  // taken, its file not written yet
struct HighSlot {
  std::atomic<int> fd{0};  // the descriptor + 1; 0: free
  Named named;
};
HighSlot g_high[kHighSlots];

// Forks that began (the prepare handler) and that ended (the parent
// handler), so that an open can tell whether a fork may have copied its
// descriptor before it was listed (held_locks::list).
std::atomic<uint64_t> g_forks_begun{0};
std::atomic<uint64_t> g_forks_ended{0};

// How long an open waits for a fork under way before it takes its mark
// anyway: a fork handler of the host's may be waiting for this very thread
// (a host that holds a lock of its own around its calls into the module, and
// takes it before a fork). A fork that stays under way longer, and whose
// copy of the process then falls between the open and the listing, leaves
// its child a copy of that descriptor.
constexpr long kForkWaitNs = 20'000'000;

void pause_ns(long ns) {
  timespec t{0, ns};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool unlist(int fd) noexcept {
  if (fd < 0) return false;
  if (fd < kLowFds) {
    const uint64_t bit = uint64_t{1} << (static_cast<size_t>(fd) % kWordBits);
    return (g_low[static_cast<size_t>(fd) / kWordBits].fetch_and(~bit, std::memory_order_release) & bit) != 0;
  }
  for (HighSlot& slot : g_high) {
    int listed = fd + 1;
    if (slot.fd.compare_exchange_strong(listed, 0, std::memory_order_release, std::memory_order_relaxed)) return true;
  }
  return false;
}

void fork_begins() { g_forks_begun.fetch_add(1, std::memory_order_seq_cst); }
void fork_ended() { g_forks_ended.fetch_add(1, std::memory_order_seq_cst); }
// In the child, which has a single thread: the parent's forks under way are
// not the child's.
void child_begins() {
  oxlu::close_inherited_locks();
  oxlu::forget_parents_held_folders();
  g_forks_begun.store(0, std::memory_order_relaxed);
  g_forks_ended.store(0, std::memory_order_relaxed);
}

// Registered as the library loads. Should the C library refuse (no memory),
// a child of fork() closes its copies at its first call only, and no open
// sees a fork fall after it.
const bool g_fork_handlers = ::pthread_atfork(fork_begins, fork_ended, child_begins) == 0;

}  // namespace

namespace oxlu {

namespace held_locks {

uint64_t fork_mark() noexcept {
  (void)g_fork_handlers;
  // No fork under way when the mark is taken (ended read first: a fork that
  // ends in between cannot make the two agree while another is still under
  // way), so none can copy the process until one begins after it.
  for (long waited = 0;; waited += 50'000) {
    const uint64_t ended = g_forks_ended.load(std::memory_order_seq_cst);
    const uint64_t begun = g_forks_begun.load(std::memory_order_seq_cst);
    if (begun == ended || waited >= kForkWaitNs) return begun;
    if (waited < 1'000'000) {
      sched_yield();
    } else {
      pause_ns(50'000);
    }
  }
}

bool list(int fd, const struct stat& st, uint64_t mark) noexcept {
  if (fd < kLowFds) {
    g_low_named[fd].set(st);
    const uint64_t bit = uint64_t{1} << (static_cast<size_t>(fd) % kWordBits);
    g_low[static_cast<size_t>(fd) / kWordBits].fetch_or(bit, std::memory_order_seq_cst);
  } else {
    for (HighSlot& slot : g_high) {
      int free = 0;
      if (slot.fd.compare_exchange_strong(free, kFilling, std::memory_order_relaxed, std::memory_order_relaxed)) {
        slot.named.set(st);
        slot.fd.store(fd + 1, std::memory_order_seq_cst);
        break;
      }
    }
  }
  // Listed before any fork that begins from here on copies the process.
  if (g_forks_begun.load(std::memory_order_seq_cst) == mark) return true;
  (void)unlist(fd);
  ::close(fd);
  return false;
}

}  // namespace held_locks

void close_held_lock(int fd) noexcept {
  if (fd < 0) return;
  (void)unlist(fd);
  ::close(fd);
}

void unlist_held_lock(int fd) noexcept { (void)unlist(fd); }

void close_inherited_locks() noexcept {
  for (size_t w = 0; w < kLowWords; ++w) {
    // Read first: a word written for nothing would be a page copied.
    if (g_low[w].load(std::memory_order_relaxed) == 0) continue;
    uint64_t bits = g_low[w].exchange(0, std::memory_order_acq_rel);
    while (bits != 0) {
      const int fd = static_cast<int>(w * kWordBits) + __builtin_ctzll(bits);
      bits &= bits - 1;
      if (g_low_named[fd].named_by(fd)) ::close(fd);
    }
  }
  for (HighSlot& slot : g_high) {
    if (slot.fd.load(std::memory_order_relaxed) == 0) continue;
    // A slot being filled as the process was copied: its descriptor was not
    // listed yet.
    const int listed = slot.fd.exchange(0, std::memory_order_acq_rel);
    if (listed > 0 && slot.named.named_by(listed - 1)) ::close(listed - 1);
  }
}

}  // namespace oxlu
