// The process a piece of state belongs to (see oxlu/process.h).
#include "oxlu/process.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "process_internal.h"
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
  const uint64_t mine = oxlu::process_detail::hand_out();
  if (slot.compare_exchange_strong(number, mine, std::memory_order_seq_cst, std::memory_order_acquire)) return mine;
  return number;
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

// In a child of fork(), before fork() returns in it: the count, and a
// region of its own while it has a single thread.
void fork_child() {
  g_forks_counted.store((g_forks_counted.load(std::memory_order_relaxed) + (uint64_t{1} << kCountShift)) &
                            (kCountMask << kCountShift),
                        std::memory_order_relaxed);
  oxlu::process_detail::region_after_fork();
}
// Registered as the library loads. Should the C library refuse (no memory),
// numbers on the process ID are the ID alone, and a child of fork() maps its
// region at its first call.
const bool g_fork_handler = ::pthread_atfork(nullptr, nullptr, fork_child) == 0;

uint64_t by_process_id() {
  (void)g_fork_handler;
  return kByProcessId | g_forks_counted.load(std::memory_order_relaxed) |
         static_cast<uint32_t>(oxlu::process_detail::process_id());
}

// Marked as the library loads, before any thread can call: no fork can catch
// a first call half-way through marking.
const bool g_page_marked = madvise(&g_page, sizeof g_page, MADV_WIPEONFORK) == 0;

}  // namespace

namespace oxlu {

namespace process_detail {

uint64_t hand_out() noexcept { return g_handed_out.fetch_add(1, std::memory_order_seq_cst) + 1; }

pid_t process_id() noexcept {
#if ZEB_TEST_SEAMS
  const pid_t reported = seams::process_id_reported.load(std::memory_order_relaxed);
  if (reported != 0) return reported;
#endif
  return ::getpid();
}

}  // namespace process_detail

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
  uint64_t number = 0;
  return process_detail::region_number(number) ? number : by_process_id();
}

pid_t this_process_id() noexcept {
  if (!process_page_in_use()) return ::getpid();
  struct Known {
    uint64_t process = 0;
    pid_t pid = 0;
  };
  thread_local Known known;
  const uint64_t now = this_process();
  if (known.process != now) known = Known{now, ::getpid()};
  return known.pid;
}

}  // namespace oxlu
