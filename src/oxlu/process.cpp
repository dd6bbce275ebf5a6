// The process a piece of state belongs to (see oxlu/process.h).
#include "oxlu/process.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "seams.h"

#if ZEB_TEST_SEAMS
namespace oxlu::seams {
std::atomic<bool> process_page_refused{false};
std::atomic<bool> uncopied_region_refused{false};
std::atomic<pid_t> process_id_reported{0};
}  // namespace oxlu::seams
#endif

namespace {

// A page of its own that every child finds zero-filled (MADV_WIPEONFORK, on
// this page of static storage, which is private and anonymous): a process
// that finds no number there has not numbered itself yet. Static storage, so
// it never goes away under a late caller; it goes with the library.
struct alignas(4096) ProcessPage {
  std::atomic<uint64_t> number{0};
};
ProcessPage g_page;
// Numbers handed out so far in this line of processes. Not on the page: a
// child inherits it, so the number it takes is larger than every number its
// ancestors handed out before forking it (each takes its number from here
// before it writes the page).
std::atomic<uint64_t> g_handed_out{0};

// The number on `slot`, which every child finds zero: the one there, or at
// the process's first call one handed out now. Threads racing here each take
// one; the first to write the slot wins, and all return its number.
uint64_t number_on(std::atomic<uint64_t>& slot) noexcept {
  uint64_t number = slot.load(std::memory_order_acquire);
  if (number != 0) [[likely]] return number;
  const uint64_t mine = g_handed_out.fetch_add(1, std::memory_order_seq_cst) + 1;
  if (slot.compare_exchange_strong(number, mine, std::memory_order_seq_cst, std::memory_order_acquire)) return mine;
  return number;
}

// Where the kernel wipes no page: a region that no child gets at all
// (MADV_DONTFORK, Linux 2.6.16). A process that finds it gone is a
// child, however it was made (fork(), _Fork(), a raw system call) and
// whatever ID it was given; it maps a region of its own, zero-filled, which
// its own children do not get either. mincore tells without a fault: it
// fails (ENOMEM) where nothing is mapped. A whole region, of which only the
// first page is touched: a child may map files of its own where the region
// was before its first call, and mincore over it succeeds only once such
// mappings fill the gap to the last page; its first word then tells the
// region from another's memory.
constexpr size_t kRegionBytes = 64 * 1024;
constexpr size_t kSmallestPage = 4096;
struct UncopiedRegion {
  std::atomic<uintptr_t> word{0};  // g_uncopied's word for it
  std::atomic<uint64_t> number{0};
};
// The region of this process, its address with the count of regions mapped
// in this line of processes in the low bits (never 0): a thread that found
// the region gone replaces exactly the word it read, never a region another
// thread of the process mapped meanwhile, at that address or another. The
// process's own, once mapped: it goes with the process, not the library.
constexpr uintptr_t kCountBits = kSmallestPage - 1;
constexpr uintptr_t kRefused = 0;   // none can be had: numbers on the process ID
constexpr uintptr_t kUnmapped = 1;  // none yet: the first call maps one
std::atomic<uintptr_t> g_uncopied{kUnmapped};

UncopiedRegion* region_of(uintptr_t word) { return reinterpret_cast<UncopiedRegion*>(word & ~kCountBits); }

int probe(uintptr_t word) {
  unsigned char resident[kRegionBytes / kSmallestPage];
  return ::mincore(region_of(word), kRegionBytes, resident);
}

// A region of this process's own, after `replaced`; kRefused when none can
// be had, or mincore is refused there.
uintptr_t map_region(uintptr_t replaced) {
  void* at = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return kRefused;
  const uintptr_t word = reinterpret_cast<uintptr_t>(at) | ((replaced & kCountBits) % kCountBits + 1);
  if (::madvise(at, kRegionBytes, MADV_DONTFORK) != 0 || probe(word) != 0) {
    ::munmap(at, kRegionBytes);
    return kRefused;
  }
  (new (at) UncopiedRegion)->word.store(word, std::memory_order_relaxed);
  return word;
}

// The region of this process, `word` being g_uncopied as read: that one
// while it is there, else one mapped now (or by a quicker thread); kRefused
// when none can be had. Only the kernel's "nothing mapped there" says a
// region is gone: on any other failure it is taken for there. Errno as the
// caller left it.
[[gnu::noinline]] uintptr_t region_now(uintptr_t word) noexcept {
  const int caller_errno = errno;
  for (;;) {
    int failed = 0;
    while (word > kUnmapped && (failed = probe(word)) != 0 && (errno == EAGAIN || errno == EINTR)) {
    }
    if (word == kRefused || (word != kUnmapped && (failed == 0 || errno != ENOMEM) &&
                             region_of(word)->word.load(std::memory_order_relaxed) == word)) {
      break;
    }
    const uintptr_t made = map_region(word);
    if (g_uncopied.compare_exchange_strong(word, made, std::memory_order_acq_rel, std::memory_order_acquire)) {
      word = made;
      break;
    }
    if (made != kRefused) ::munmap(region_of(made), kRegionBytes);  // another thread's is the process's
  }
  errno = caller_errno;
  return word;
}

// Process-ID numbers: above every page number. The kernel hands a process ID
// to a new process once the one that had it is gone, and a descendant of
// that process may be given it: its own memory, copied from its ancestor's,
// would then hold state made under the same number. So a number is the ID
// with the count of fork() calls that made this process's line (bumped in
// each child by a fork handler, before fork() returns in it): a descendant
// made by fork() counts more than its ancestor did. A child made without
// the C library's fork handlers (_Fork(), a raw system call) counts as its
// parent, and is told apart by its ID alone.
constexpr uint64_t kByProcessId = uint64_t{1} << 63;
constexpr int kCountShift = 32;
constexpr uint64_t kCountMask = (uint64_t{1} << (63 - kCountShift)) - 1;
// Shifted into place, so that a call pays one load and one OR.
std::atomic<uint64_t> g_forks_counted{0};

// In a child of fork(), before fork() returns in it: the count, and the
// region of its own mapped while it has a single thread (no thread of it
// then reads where its parent's was, which a region of its own may take).
void fork_child() {
  g_forks_counted.store((g_forks_counted.load(std::memory_order_relaxed) + (uint64_t{1} << kCountShift)) &
                            (kCountMask << kCountShift),
                        std::memory_order_relaxed);
  const uintptr_t word = g_uncopied.load(std::memory_order_relaxed);
  if (word > kCountBits) (void)region_now(word);
}
// Registered as the library loads. Should the C library refuse (no memory),
// numbers on the process ID are the ID alone, and a child of fork() maps its
// region at its first call.
const bool g_fork_handler = ::pthread_atfork(nullptr, nullptr, fork_child) == 0;

pid_t process_id() {
#if ZEB_TEST_SEAMS
  const pid_t reported = oxlu::seams::process_id_reported.load(std::memory_order_relaxed);
  if (reported != 0) return reported;
#endif
  return ::getpid();
}

uint64_t by_process_id() {
  (void)g_fork_handler;
  return kByProcessId | g_forks_counted.load(std::memory_order_relaxed) | static_cast<uint32_t>(process_id());
}

// Marked as the library loads, before any thread can call: no fork can catch
// a first call half-way through marking.
const bool g_page_marked = madvise(&g_page, sizeof g_page, MADV_WIPEONFORK) == 0;

}  // namespace

namespace oxlu {

bool process_page_in_use() noexcept {
#if ZEB_TEST_SEAMS
  if (seams::process_page_refused.load(std::memory_order_relaxed)) return false;
#endif
  return g_page_marked;
}

uint64_t this_process() noexcept {
  if (process_page_in_use()) return number_on(g_page.number);
#if ZEB_TEST_SEAMS
  if (seams::uncopied_region_refused.load(std::memory_order_relaxed)) return by_process_id();
#endif
  uintptr_t word = g_uncopied.load(std::memory_order_acquire);
  if (word <= kCountBits || probe(word) != 0 || region_of(word)->word.load(std::memory_order_relaxed) != word)
      [[unlikely]] {
    word = region_now(word);
    if (word == kRefused) return by_process_id();
  }
  return number_on(region_of(word)->number);
}

}  // namespace oxlu
