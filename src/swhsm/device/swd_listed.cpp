// Whether the token list still names a token (swd_listed.h).
//
// The list's answer is kept, process-wide, with the list's file held open
// (so that its inode number cannot pass to another file) and its change
// time and size: while the list's name still leads to that file, unchanged,
// the list is what it was when read. Every writer of the list renames a
// new file into place (a new inode), and an edit by hand in place changes
// the change time, so one lstat proves the answer still stands; anything
// else reads the list again. A change time is only as fine as its file
// system's clock (whole seconds on some): an edit in place of the same size
// within the same tick would leave all three as they were, so until the
// list's change time lies far enough in the past the text kept is also
// compared with the file's (one read through the kept descriptor); once it
// does, every later edit shows in the change time. The open of a session
// asks it each time, at the cost of that lstat.
#include "swd_listed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "oxlu/process.h"
#include "quarzel/lasting.h"
#include "swd_list.h"
#include "swd_records.h"
#include "swd_state.h"

namespace swd {
namespace {

// How long after the list's change time the file system's clock tells a
// later edit apart: more than the coarsest change time a file system keeps
// (one second), and the clock tick the kernel stamps it from. A change time
// with a fraction of a second comes from a file system that keeps finer
// ones, stamped from the kernel's coarse clock (one tick, 10 ms at most):
// a tenth of a second tells its edits apart.
constexpr int64_t kSettledNs = 2'000'000'000;
constexpr int64_t kFineSettledNs = 100'000'000;
// A list longer than this (a few hundred bytes is what the HSM writes) is
// read again at each open.
constexpr size_t kMaxText = 4096;

int64_t ns_of(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);  // the clock of the change times
  return ns_of(t);
}

// The list as last read: its file kept open, what a look at its name must
// find again, its text, and the tokens it names. `settled` once the file's
// change time lies far enough in the past that its text needs no more
// comparing.
struct Kept {
  oxlu::KeptFd file;
  timespec ctime{};
  off_t size = 0;
  std::vector<uint8_t> text;
  uint8_t ids[SWD_MAX_TOKENS][16] = {};
  mutable std::atomic<bool> settled{false};

  [[nodiscard]] bool names(const uint8_t (&id)[16]) const noexcept {
    static constexpr uint8_t kNone[16] = {};
    for (const auto& listed : ids) {
      if (std::memcmp(listed, kNone, sizeof kNone) != 0 && std::memcmp(listed, id, sizeof id) == 0) return true;
    }
    return false;
  }
};

// Lasting: a host's exit does not close it under its threads still calling.
std::mutex g_mutex;
quarzel::Lasting<std::shared_ptr<const Kept>> g_kept_holder;
std::shared_ptr<const Kept>& g_kept = *g_kept_holder;

// Whether the list's name still leads to the file kept, unchanged (one
// lstat).
bool stands(const Kept& k) {
  char path[SWD_PATH_LEN];
  struct stat st{};
  return hsm_file(HsmFile::token_list, path) == 0 && ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         k.file.is(st) && st.st_ctim.tv_sec == k.ctime.tv_sec && st.st_ctim.tv_nsec == k.ctime.tv_nsec &&
         st.st_size == k.size;
}

// The text at the start of `fd`, up to kMaxText bytes and one more (a
// longer file is none kept); false when it cannot be read.
bool read_text(int fd, std::array<uint8_t, kMaxText + 1>& buf, size_t* len) {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *len = got;
  return got <= kMaxText;
}

// Whether the file kept still holds the text read (one read through its
// descriptor, still the one kept); settles it once its change time lies far
// enough before this read.
bool still_reads_as(const Kept& k) {
  const int64_t t0 = now_ns();
  const int fd = k.file.fd();
  std::array<uint8_t, kMaxText + 1> now;
  size_t len = 0;
  if (fd < 0 || !read_text(fd, now, &len) || len != k.text.size() ||
      (len != 0 && std::memcmp(now.data(), k.text.data(), len) != 0)) {
    return false;
  }
  const int64_t settles_after = k.ctime.tv_nsec != 0 ? kFineSettledNs : kSettledNs;
  if (t0 - ns_of(k.ctime) > settles_after) k.settled.store(true, std::memory_order_release);
  return true;
}

// Out of descriptors, the kept list goes; after a change, once its file no
// longer stands at the list's name.
void let_go(bool all) noexcept {
  std::shared_ptr<const Kept> dropped;  // let go of once the lock is
  std::lock_guard<std::mutex> guard(g_mutex);
  if (!g_kept) return;
  if (all || !g_kept->file.kept() || !stands(*g_kept)) dropped = std::move(g_kept);
}
const bool g_lets_go = oxlu::on_let_go(let_go);

// Reads the list and answers from it. Its answer is kept only where the
// list's name led to one file, holding one text, from before the read to
// after it (the file opened and read first, then looked at by name and
// read again after).
bool read_anew(const uint8_t (&id)[16]) {
  oxlu::FolderRef hsm;
  if (hsm_folder(&hsm) != OXLU_OK) return true;
  const char* name = hsm_file_name(HsmFile::token_list);
  struct stat st{};
  // Nothing but a file of its own opened, listed as the files kept are.
  const int fd = oxlu::open_held_lock(&st, [&](struct stat* opened) {
    return oxlu::open_if_regular(oxlu::At{hsm, name}, O_RDONLY, false, opened);
  });
  std::array<uint8_t, kMaxText + 1> before;
  size_t before_len = 0;
  const bool whole = fd >= 0 && read_text(fd, before, &before_len);
  TokenList list;
  uint32_t code = 0;
  if (read_token_list(&list, &code) != ListRead::ok) {
    if (fd >= 0) oxlu::close_held_lock(fd);
    return true;
  }
  const bool listed = list.names(id);
  if (fd < 0) return listed;
  std::array<uint8_t, kMaxText + 1> after;
  size_t after_len = 0;
  struct stat now{};
  const bool unchanged = whole && ::fstatat(hsm->fd(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                         now.st_dev == st.st_dev && now.st_ino == st.st_ino && now.st_ctim.tv_sec == st.st_ctim.tv_sec &&
                         now.st_ctim.tv_nsec == st.st_ctim.tv_nsec && now.st_size == st.st_size &&
                         read_text(fd, after, &after_len) && after_len == before_len &&
                         std::memcmp(after.data(), before.data(), before_len) == 0;
  std::shared_ptr<Kept> kept;
  if (unchanged) {
    try {
      kept = std::make_shared<Kept>();
      kept->text.assign(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(before_len));
    } catch (const std::bad_alloc&) {
      kept.reset();
    }
  }
  // Kept only where the share of kept descriptors leaves room: without it,
  // every open reads the list.
  if (!kept || !kept->file.adopt(fd, st)) {
    oxlu::close_held_lock(fd);
    return listed;
  }
  kept->ctime = st.st_ctim;
  kept->size = st.st_size;
  for (size_t i = 0; i < SWD_MAX_TOKENS; ++i) std::memcpy(kept->ids[i], list.tokens.TknId[i], 16);
  std::shared_ptr<const Kept> seen = std::move(kept);
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::swap(g_kept, seen);
  }
  return listed;  // the list kept before is let go of here, outside the lock
}

}  // namespace

bool token_still_listed(const uint8_t* id) {
  uint8_t key[16] = {};
  std::memcpy(key, id, text_len(id, sizeof key));
  std::shared_ptr<const Kept> k;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    k = g_kept;
  }
  if (k && k->file.kept() && stands(*k) && (k->settled.load(std::memory_order_acquire) || still_reads_as(*k))) {
    return k->names(key);
  }
  return read_anew(key);
}

void forget_listed() {
  std::shared_ptr<const Kept> dropped;
  std::lock_guard<std::mutex> guard(g_mutex);
  dropped = std::move(g_kept);
}

void forget_parent_listed() {
  // Dropped, never ended: a thread of the parent may have held the lock.
  oxlu::renew(g_mutex);
  oxlu::renew(g_kept);
}

}  // namespace swd
