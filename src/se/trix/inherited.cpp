// The list of link descriptors (see trix/inherited.h).
#include "trix/inherited.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace trix {
namespace {

// One listed descriptor, in a fixed table: nothing to allocate, nothing to
// give back, so that a child copied at any instant reads only memory that
// is there. A descriptor that finds no free entry (more links open at once
// than the table holds) works unlisted: a child copied while it is open
// keeps a copy until it ends or execs.
constexpr int kFree = 0;
constexpr int kFilling = -1;  // taken, its file not written yet
struct Entry {
  std::atomic<int> fd{kFree};  // the descriptor + 1, or kFree / kFilling
  // The file it names (its fstat at the listing), written before it is
  // listed.
  std::atomic<uint64_t> dev{0};
  std::atomic<uint64_t> ino{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

constexpr size_t kEntries = 64;
Entry g_entries[kEntries];
// Counts the times this process let go of its parent's descriptors: a
// descriptor listed in an earlier generation is a copy of a parent's.
std::atomic<uint64_t> g_generation{0};

// Lists `fd`: its entry, or null where none is free.
Entry* list(int fd, const struct stat& st) noexcept {
  for (Entry& e : g_entries) {
    int free = kFree;
    if (e.fd.compare_exchange_strong(free, kFilling, std::memory_order_acquire, std::memory_order_relaxed)) {
      e.dev.store(static_cast<uint64_t>(st.st_dev), std::memory_order_relaxed);
      e.ino.store(static_cast<uint64_t>(st.st_ino), std::memory_order_relaxed);
      e.fd.store(fd + 1, std::memory_order_release);
      return &e;
    }
  }
  return nullptr;
}

bool names(int fd, const Entry& e) noexcept {
  struct stat now {};
  return ::fstat(fd, &now) == 0 && static_cast<uint64_t>(now.st_dev) == e.dev.load(std::memory_order_relaxed) &&
         static_cast<uint64_t>(now.st_ino) == e.ino.load(std::memory_order_relaxed);
}

}  // namespace

LinkDescriptor::LinkDescriptor(int fd) noexcept {
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  generation_ = g_generation.load(std::memory_order_relaxed);
  entry_ = list(fd, st);
}

LinkDescriptor::~LinkDescriptor() { reset(); }

LinkDescriptor::LinkDescriptor(LinkDescriptor&& other) noexcept
    : fd_(other.fd_), entry_(other.entry_), generation_(other.generation_) {
  other.fd_ = -1;
  other.entry_ = nullptr;
}

LinkDescriptor& LinkDescriptor::operator=(LinkDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    entry_ = other.entry_;
    generation_ = other.generation_;
    other.fd_ = -1;
    other.entry_ = nullptr;
  }
  return *this;
}

int LinkDescriptor::fd() const noexcept {
  return generation_ == g_generation.load(std::memory_order_relaxed) ? fd_ : -1;
}

void LinkDescriptor::reset() noexcept {
  // A parent's copy closes nothing, and its entry may be the child's own by
  // now.
  if (fd_ >= 0 && generation_ == g_generation.load(std::memory_order_relaxed)) {
    ::close(fd_);
    // Closed first: a child copied in between finds it listed, and closes
    // its copy only if it still names this very socket.
    if (entry_ != nullptr) static_cast<Entry*>(entry_)->fd.store(kFree, std::memory_order_release);
  }
  fd_ = -1;
  entry_ = nullptr;
}

void forget_inherited_links() noexcept {
  for (Entry& e : g_entries) {
    // Read first: an entry written for nothing would be a page copied. One
    // being filled as the process was copied: its descriptor was not listed
    // yet.
    if (e.fd.load(std::memory_order_relaxed) == kFree) continue;
    const int listed = e.fd.exchange(kFree, std::memory_order_acq_rel);
    if (listed > 0 && names(listed - 1, e)) ::close(listed - 1);
  }
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace trix
