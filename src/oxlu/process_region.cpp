// The region no child gets: where the kernel wipes no page, it tells a child
// from its parent (see oxlu/process.h).
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

#include "process_internal.h"

namespace {

using oxlu::process_detail::hand_out;
using oxlu::process_detail::process_id;

// A page that no child gets (MADV_DONTFORK, Linux 2.6.16). A process that
// finds it gone is a child, however it was made (fork(), _Fork(), a raw
// system call) and whatever ID it was given; it maps one of its own, which
// its own children do not get either. Where it was, a child may have mapped
// anything since: memory of any protection, or the region of another copy of
// this library loaded in the process. So it is read only through the kernel
// (process_vm_readv), which answers EFAULT where nothing readable is, and
// its header names both the region and the copy that mapped it.
constexpr size_t kRegionBytes = 4096;  // one page: the kernel rounds up to its own
constexpr uintptr_t kTagBits = 4096 - 1;

struct Header {
  uintptr_t word;    // g_uncopied's word for it
  uintptr_t owner;   // the copy of the library that mapped it (owner())
  uint64_t number;   // the number of the process that mapped it
};

// The region of this process: its address, with in the low bits a tag taken
// from its number (never 0), so that a region mapped later at the same
// address, in this process or a child, has another word. A thread that finds
// the region gone replaces exactly the word it read, never a region another
// thread of the process mapped meanwhile.
constexpr uintptr_t kRefused = 0;   // numbered on the process ID, for good
constexpr uintptr_t kUnmapped = 1;  // none yet: the first call maps one
std::atomic<uintptr_t> g_uncopied{kUnmapped};

// One of this copy's own statics: two copies of the library in one process
// (loaded from two paths) never take each other's region for their own.
uintptr_t owner() { return reinterpret_cast<uintptr_t>(&g_uncopied); }
void* region_of(uintptr_t word) { return reinterpret_cast<void*>(word & ~kTagBits); }

// Who mapped a region and the number it gave, in the library's own memory:
// for a process that cannot read its region any more (a sandbox set up after
// start-up refuses the system call; the library is being unloaded), which
// keeps its number as long as its process ID is the one that mapped it.
// Written before the region is published, each in the slot of its tag:
// threads racing to map one write each their own (up to kRecords at once).
struct Record {
  std::atomic<uintptr_t> word{0};
  std::atomic<pid_t> pid{0};
  std::atomic<uint64_t> number{0};
};
constexpr size_t kRecords = 64;
Record g_records[kRecords];
Record& record_of(uintptr_t word) { return g_records[(word & kTagBits) % kRecords]; }

// Set as the library is unloaded (or the process ends): the region is given
// back, and no call looks at it again.
std::atomic<bool> g_closing{false};

enum class Seen { ours, gone, unknown };

// Whether the region of `word` is this process's, by its header read through
// the kernel: gone where nothing readable is or something else is; unknown
// when the kernel does not say (a sandbox that refuses the call, or answers
// EAGAIN again and again). Memory the kernel did not vouch for is never read.
constexpr int kTries = 4;
Seen look(uintptr_t word, uint64_t& number) {
  Header h{};
  const iovec local{&h, sizeof h};
  const iovec remote{region_of(word), sizeof h};
  for (int tries = 1;; ++tries) {
    const ssize_t n = ::process_vm_readv(::gettid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(sizeof h)) {
      if (h.word != word || h.owner != owner()) return Seen::gone;
      number = h.number;
      return Seen::ours;
    }
    if (n >= 0 || errno == EFAULT) return Seen::gone;
    if ((errno != EAGAIN && errno != EINTR && errno != ENOMEM) || tries == kTries) return Seen::unknown;
  }
}

// A region of this process's own and its number; kRefused when none can be
// had (no memory) or the kernel does not show it back.
uintptr_t map_region(uint64_t& number) {
  void* at = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return kRefused;
  number = hand_out();
  const uintptr_t word = reinterpret_cast<uintptr_t>(at) | (number % kTagBits + 1);
  uint64_t seen = 0;
  if (::madvise(at, kRegionBytes, MADV_DONTFORK) == 0) {
    new (at) Header{word, owner(), number};
    if (look(word, seen) == Seen::ours) {
      Record& r = record_of(word);
      r.word.store(0, std::memory_order_relaxed);
      r.pid.store(process_id(), std::memory_order_relaxed);
      r.number.store(number, std::memory_order_relaxed);
      r.word.store(word, std::memory_order_release);
      return word;
    }
  }
  ::munmap(at, kRegionBytes);
  return kRefused;
}

// The number of the process that mapped `word`'s region, when this process
// has its ID.
bool kept_number(uintptr_t word, uint64_t& number) {
  if (word <= kUnmapped) return false;
  const Record& r = record_of(word);
  if (r.word.load(std::memory_order_acquire) != word || r.pid.load(std::memory_order_relaxed) != process_id()) {
    return false;
  }
  number = r.number.load(std::memory_order_relaxed);
  return true;
}

bool number_now(uintptr_t word, uint64_t& number) {
  for (;;) {
    if (word == kRefused) return false;
    if (g_closing.load(std::memory_order_acquire)) return kept_number(word, number);
    const Seen seen = word == kUnmapped ? Seen::gone : look(word, number);
    if (seen == Seen::ours) return true;
    // Gone, unless the library gave it back meanwhile.
    if (seen == Seen::gone && !g_closing.load(std::memory_order_seq_cst)) {
      uint64_t made_number = 0;
      const uintptr_t made = map_region(made_number);
      // Not even a new region is shown: the kernel cannot tell either way.
      if (made == kRefused && kept_number(word, number)) return true;
      if (g_uncopied.compare_exchange_strong(word, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
        number = made_number;
        return made != kRefused;
      }
      if (made != kRefused) ::munmap(region_of(made), kRegionBytes);  // another thread's is the process's
      continue;
    }
    if (kept_number(word, number)) return true;
    if (g_closing.load(std::memory_order_acquire)) return false;
    // Not the process that mapped it, and no region of its own can be told
    // from another's here: on the process ID from now on, every thread alike
    // (and its children, which the sandbox binds too).
    if (g_uncopied.compare_exchange_strong(word, kRefused, std::memory_order_acq_rel, std::memory_order_acquire)) {
      return false;
    }
  }
}

// As the library is unloaded (or the process ends), the region goes back to
// the system; a load cycle leaves nothing. A call of another thread after it
// keeps the process's number by its ID. A region the kernel does not show
// (under a sandbox) stays.
struct GiveBack {
  GiveBack() = default;
  GiveBack(const GiveBack&) = delete;
  GiveBack& operator=(const GiveBack&) = delete;
  ~GiveBack() {
    const int caller_errno = errno;
    g_closing.store(true, std::memory_order_seq_cst);
    const uintptr_t word = g_uncopied.load(std::memory_order_seq_cst);
    uint64_t number = 0;
    if (word > kUnmapped && look(word, number) == Seen::ours) ::munmap(region_of(word), kRegionBytes);
    errno = caller_errno;
  }
};
GiveBack g_give_back;

}  // namespace

namespace oxlu::process_detail {

bool region_number(uint64_t& number) noexcept {
  const int caller_errno = errno;
  const bool numbered = number_now(g_uncopied.load(std::memory_order_acquire), number);
  errno = caller_errno;
  return numbered;
}

void region_after_fork() noexcept {
  if (g_uncopied.load(std::memory_order_relaxed) <= kUnmapped || g_closing.load(std::memory_order_relaxed)) return;
  uint64_t number = 0;
  (void)region_number(number);
}

}  // namespace oxlu::process_detail
