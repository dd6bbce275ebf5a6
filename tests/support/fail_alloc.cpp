// Replaceable global operator new and delete over malloc and free, failing on
// demand, looking at a watched block before it is freed and keeping the list
// of live blocks (see fail_alloc.h).
#include "support/fail_alloc.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

std::atomic<long> g_budget{-1};  // -1: disarmed
std::atomic<bool> g_fired{false};
thread_local int t_allowed = 0;

// An allocation fails only when this thread holds no AllowAllocations and the budget has reached
// 0. Each success takes one from the budget, and 0 is never taken from, so with after = 2 the
// first two allocations succeed (2 to 1, 1 to 0) and the third and every later one fails.
bool should_fail() noexcept {
  if (t_allowed > 0) return false;
  long b = g_budget.load();
  while (b >= 0) {
    if (b == 0) {
      g_fired.store(true);
      return true;
    }
    // On a lost race, compare_exchange_weak reloads b and the loop tries again, so no count is
    // lost between threads.
    if (g_budget.compare_exchange_weak(b, b - 1)) return false;
  }
  return false;
}

// The live blocks of a TrackLiveBlocks: a fixed table (operator new must not
// allocate to note a block), unordered, under a lock.
struct Block {
  const void* p;
  std::size_t n;
};
constexpr std::size_t kMaxLive = 1 << 14;
std::atomic<bool> g_tracking{false};
std::mutex g_live_mu;
Block g_live[kMaxLive];
std::size_t g_live_count = 0;
bool g_live_overflow = false;

// A full table is recorded as an overflow rather than grown, because growing it would allocate
// inside operator new.
void note_allocated(const void* p, std::size_t n) noexcept {
  if (p == nullptr || !g_tracking.load()) return;
  std::lock_guard lock(g_live_mu);
  if (g_live_count == kMaxLive) {
    g_live_overflow = true;
    return;
  }
  g_live[g_live_count++] = Block{p, n};
}

// An entry is removed by moving the last entry into its place, since order does not matter. A
// block allocated before tracking began is not found and is passed over.
void note_freed(const void* p) noexcept {
  if (p == nullptr || !g_tracking.load()) return;
  std::lock_guard lock(g_live_mu);
  for (std::size_t i = 0; i < g_live_count; ++i) {
    if (g_live[i].p == p) {
      g_live[i] = g_live[--g_live_count];
      return;
    }
  }
}

void* allocate(std::size_t n) noexcept {
  // Asking malloc for 1 byte when n is 0 keeps a null from malloc(0) from being read as a failure.
  // The size recorded is still the n that was asked for.
  void* p = should_fail() ? nullptr : std::malloc(n == 0 ? 1 : n);
  note_allocated(p, n);
  return p;
}

std::atomic<const void*> g_watched{nullptr};
std::size_t g_watched_len = 0;
std::atomic<bool> g_watched_freed{false};
bool g_watched_zero = false;

std::atomic<const unsigned char*> g_hold_inside{nullptr};
std::atomic<void (*)(const unsigned char*)> g_hold_at_free{nullptr};
std::atomic<bool> g_held_freed{false};
std::atomic<void*> g_held_block{nullptr};

// Whether the block is the one a HoldFreedBlock stands in for (then kept).
bool held_instead(void* p) noexcept {
  const unsigned char* inside = g_hold_inside.load();
  auto* b = static_cast<unsigned char*>(p);
  if (p == nullptr || inside == nullptr || inside < b || inside >= b + malloc_usable_size(p)) return false;
  g_hold_inside.store(nullptr);
  memset(b, zt::HoldFreedBlock::kFreedByte, zt::HoldFreedBlock::kFreedMark);
  g_held_freed.store(true);
  g_held_block.store(b);
  if (const auto fn = g_hold_at_free.load()) fn(b);
  return true;
}

void release(void* p) noexcept {
  if (held_instead(p)) return;
  // The bytes are checked before free, while they can still be read. The watch is then cleared, so
  // only one free is reported.
  if (p != nullptr && p == g_watched.load()) {
    const auto* b = static_cast<const unsigned char*>(p);
    bool zero = true;
    for (std::size_t i = 0; i < g_watched_len; ++i) zero = zero && b[i] == 0;
    g_watched_zero = zero;
    g_watched_freed.store(true);
    g_watched.store(nullptr);
  }
  note_freed(p);
  std::free(p);
}

}  // namespace

namespace zt {
FailAllocations::FailAllocations(long after) {
  // fired is reset before the budget is armed, so no failure left over from an earlier guard is
  // reported.
  g_fired.store(false);
  g_budget.store(after);
}
FailAllocations::~FailAllocations() { g_budget.store(-1); }
bool FailAllocations::fired() const { return g_fired.load(); }
AllowAllocations::AllowAllocations() { ++t_allowed; }
AllowAllocations::~AllowAllocations() { --t_allowed; }
WatchFree::WatchFree(const void* block, std::size_t n) {
  g_watched_len = n;
  g_watched_zero = false;
  g_watched_freed.store(false);
  g_watched.store(block);
}
WatchFree::~WatchFree() { g_watched.store(nullptr); }
bool WatchFree::freed() const { return g_watched_freed.load(); }
bool WatchFree::was_zero() const { return g_watched_zero; }
HoldFreedBlock::HoldFreedBlock(const void* inside, void (*at_free)(const unsigned char* block)) {
  g_held_freed.store(false);
  g_hold_at_free.store(at_free);
  g_hold_inside.store(static_cast<const unsigned char*>(inside));
}
HoldFreedBlock::~HoldFreedBlock() {
  g_hold_inside.store(nullptr);
  g_hold_at_free.store(nullptr);
  std::free(g_held_block.exchange(nullptr));  // nothing names it any more
}
bool HoldFreedBlock::freed() const { return g_held_freed.load(); }
bool HoldFreedBlock::untouched(const unsigned char* block) {
  for (std::size_t i = 0; i < kFreedMark; ++i) {
    if (block[i] != kFreedByte) return false;
  }
  return true;
}
TrackLiveBlocks::TrackLiveBlocks() {
  // The table is emptied under the lock before tracking is switched on, so no stale entry can be
  // matched.
  std::lock_guard lock(g_live_mu);
  g_live_count = 0;
  g_live_overflow = false;
  g_tracking.store(true);
}
TrackLiveBlocks::~TrackLiveBlocks() {
  // Tracking is switched off first so that no new entries are noted while the table is cleared.
  g_tracking.store(false);
  std::lock_guard lock(g_live_mu);
  g_live_count = 0;
}
bool TrackLiveBlocks::holds(const void* needle, std::size_t n) const {
  std::lock_guard lock(g_live_mu);
  for (std::size_t i = 0; i < g_live_count; ++i) {
    // Only blocks of at least n bytes are searched, and n = 0 never matches.
    if (n != 0 && g_live[i].n >= n && memmem(g_live[i].p, g_live[i].n, needle, n) != nullptr) return true;
  }
  return false;
}
bool TrackLiveBlocks::complete() const {
  std::lock_guard lock(g_live_mu);
  return !g_live_overflow;
}
}  // namespace zt

// The throwing forms turn a null from allocate into std::bad_alloc; the nothrow forms below return
// the null itself.
void* operator new(std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
// Every delete form, sized and nothrow alike, goes through release, so each of them is watched,
// held and tracked the same way.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
