// The change stamp of the token configuration files, shared by every process
// that uses one software HSM directory: the file P "SwHsm/" "TknUser.stamp".
//
// A writer of a token file announces its write by replacing the stamp (a new
// file renamed into place, so a new inode) with one that says a write is
// under way, waits kTrustNs, writes, and replaces it again with one that says
// the write is over. Writers hold the stamp's lock (its ".lock" companion, as
// for every file here) from the first replacement to the second, so their
// spans run one at a time.
//
// A reader that checked its copy of the token keys right after it found a
// settled stamp keeps that stamp's descriptor (so its inode number cannot
// pass to another file) and uses the copy unchecked for kTrustNs after each
// time it saw the path still name that same, unchanged file (device, inode
// and change time: one stat once per period; the reader looks at its own
// token file in the same step, for a change by hand that no writer
// announces). A write announced after the reader last looked falls at least
// kTrustNs after the announcement, so after the end of the reader's period:
// the first use past it looks again and finds the stamp replaced.
//
// Nothing is mapped and no counter is trusted from the file's bytes after
// the first look, so whatever is done to the file from outside the system
// neither crashes a process (a mapped file cut short would raise SIGBUS) nor
// makes an old stamp stand again: a removal, a truncation or a copy renamed
// over it change what the path names; a hard link moved back changes its
// change time; an inode held open is never reused. A dead writer's stamp
// stays unsettled until the next writer replaces it, and every use checks the
// file meanwhile, as it does while there is no stamp at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"
#include "oxlu/process.h"
#include "quarzel/lasting.h"
#include "seams.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swd_stamp.h"

namespace swd {

#if ZEB_TEST_SEAMS
namespace seams {
std::atomic<const StampClock*> stamp_clock{nullptr};
}  // namespace seams
#endif

namespace {

// How long a look at the stamp is trusted, and how long a writer waits
// between its announcement and its write. Short against a token write (which
// syncs files to disk), long against a system call.
constexpr int64_t kTrustNs = 2'000'000;

// The stamp's bytes: writes begun and writes ended (equal: none under way).
struct Counters {
  uint64_t begun;
  uint64_t ended;
};

int64_t now_ns() {
#if ZEB_TEST_SEAMS
  if (const seams::StampClock* c = seams::stamp_clock.load(); c != nullptr) return c->now();
#endif
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

uint32_t stamp_path(char (&file)[SWD_PATH_LEN]) { return hsm_file(HsmFile::stamp, file); }

// The counters at the start of the file `fd`; false when it holds fewer bytes.
bool read_counters(int fd, Counters* c) {
  ssize_t n;
  do {
    n = ::pread(fd, c, sizeof *c, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof *c);
}

bool same_file(const struct stat& st, const StampSeen& s) {
  return S_ISREG(st.st_mode) && s.file->is(st) && st.st_ctim.tv_sec == s.ctime.tv_sec &&
         st.st_ctim.tv_nsec == s.ctime.tv_nsec;
}

void sleep_until(int64_t t_ns) {
#if ZEB_TEST_SEAMS
  if (const seams::StampClock* c = seams::stamp_clock.load(); c != nullptr) return c->sleep_until(t_ns);
#endif
  const timespec until{static_cast<time_t>(t_ns / 1'000'000'000), static_cast<long>(t_ns % 1'000'000'000)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The process's last look at a settled stamp, shared by the sessions.
// Lasting: a host's exit does not close it under its threads still calling.
std::mutex g_last_mutex;
quarzel::Lasting<StampSeen> g_last_kept;
StampSeen& g_last = *g_last_kept;

bool looks_same(const StampSeen& s) {
  char file[SWD_PATH_LEN];
  struct stat st{};
  return stamp_path(file) == 0 && ::lstat(file, &st) == 0 && same_file(st, s);
}

// Out of descriptors, the last look goes; after a change, once its file no
// longer stands at the stamp's name.
void let_go(bool all) noexcept {
  StampSeen dropped;  // let go of once the lock is
  std::lock_guard<std::mutex> guard(g_last_mutex);
  if (!g_last.held()) return;
  if (all || !looks_same(g_last)) dropped = std::move(g_last);
}
const bool g_lets_go = oxlu::on_let_go(let_go);

}  // namespace

namespace {

StampSeen look_once() {
  StampSeen last;
  {
    std::lock_guard<std::mutex> guard(g_last_mutex);
    last = g_last;
  }
  if (const int64_t t0 = now_ns(); last.held() && looks_same(last)) {
    last.verified_ns = t0;
    return last;
  }
  StampSeen s;
  const int64_t t0 = now_ns();  // before the look: the period starts no later than it
  oxlu::FolderRef hsm;
  if (hsm_folder(&hsm) != OXLU_OK) return s;
  struct stat st{};
  // Nothing but a file of its own opened, listed as the files kept are.
  const int fd = oxlu::open_held_lock(&st, [&](struct stat* opened) {
    return oxlu::open_if_regular(oxlu::At{hsm, hsm_file_name(HsmFile::stamp)}, O_RDONLY, false, opened);
  });
  if (fd < 0) return s;
  Counters c{};
  // Without memory for the record nothing is kept: the token file is read.
  std::shared_ptr<oxlu::KeptFd> kept;
  try {
    kept = std::make_shared<oxlu::KeptFd>();
  } catch (const std::bad_alloc&) {
  }
  // Kept only where the share of kept descriptors leaves room: without it,
  // every use reads the token file.
  if (!kept || !read_counters(fd, &c) || c.begun != c.ended || !kept->adopt(fd, st)) {
    oxlu::close_held_lock(fd);
    return s;
  }
  s.file = std::move(kept);
  s.ctime = st.st_ctim;
  s.verified_ns = t0;
  std::lock_guard<std::mutex> guard(g_last_mutex);
  g_last = s;
  return s;
}

}  // namespace

StampSeen stamp_look() {
  StampSeen s = look_once();
  if (s.held()) return s;
  // Not settled: a writer under way, or one that left its change recorded
  // (an initialisation killed, or whose put-back was refused), which this
  // look settles first, so that it reads the token as it was or as it
  // became, never between.
  return settle_init_at_look() ? look_once() : s;
}

void forget_last_stamp() {
  StampSeen dropped;
  std::lock_guard<std::mutex> guard(g_last_mutex);
  dropped = std::move(g_last);
}

void forget_parent_stamp() {
  // Dropped, never ended: a thread of the parent may have held the lock.
  oxlu::renew(g_last_mutex);
  oxlu::renew(g_last);
}

bool stamp_at_its_name(const StampSeen& s) {
  char file[SWD_PATH_LEN];
  struct stat st{};
  return stamp_path(file) == 0 && ::lstat(file, &st) == 0 && S_ISREG(st.st_mode) && s.file->is(st);
}

bool stamp_stands(StampSeen& s, bool* looked) {
  *looked = false;
  if (!s.held()) return false;
  const int64_t t0 = now_ns();
  if (t0 - s.verified_ns < kTrustNs) return true;
  *looked = true;
  char file[SWD_PATH_LEN];
  struct stat st{};
  if (stamp_path(file) != 0 || ::lstat(file, &st) != 0 || !same_file(st, s)) {
    // A token file changed, in this process or another (a token deleted or
    // made anew among them): what this process keeps of files and folders
    // no longer there goes.
    oxlu::let_go_of_moved();
    return false;
  }
  s.verified_ns = t0;
  return true;
}

TokenFileChange::TokenFileChange() {
  char file[SWD_PATH_LEN];
  // Busy (2 s), no descriptor, or a folder the HSM may not use (named): no write.
  if (stamp_path(file) != 0) return;
  if (const int held = hsm_folder(&hsm_); held != OXLU_OK) {
    if (held == OXLU_E_NOENT || errno != 0) oxlu_note_file_error("write", file, held == OXLU_E_NOENT ? ENOENT : errno);
    return;
  }
  const oxlu::At at{hsm_, hsm_file_name(HsmFile::stamp)};
  if (lock_.acquire(at) != OXLU_OK) return;
  // Not the HSM's stamp (a link, a FIFO, a folder put there, a third user's
  // file in a folder open to all): it is left as it is, named. No reader
  // trusts it, so the write needs no announcement, only the wait that
  // outlasts every look taken before it stood there.
  const char* what = oxlu::what_stands_at(at);
  struct stat there{};
  const bool third = what == nullptr && ::fstatat(hsm_->fd(), at.name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                     there.st_uid != hsm_->uid() && there.st_uid != ::geteuid() && there.st_uid != 0;
  if (what != nullptr || third) {
    if (third) {
      oxlu_notice("%s belongs to uid %u, neither its folder's owner (uid %u) nor the user running: it is left as it "
                  "is, and every use reads the token files",
                  file, static_cast<unsigned>(there.st_uid), static_cast<unsigned>(hsm_->uid()));
    } else {
      oxlu_notice("%s is %s, not a file the HSM made: it is left as it is, and every use reads the token files",
                  file, what);
    }
    sleep_until(now_ns() + kTrustNs);
    ok_ = true;
    foreign_ = true;
    return;
  }
  Counters now{};
  struct stat was{};
  if (const int fd = oxlu::open_if_regular(at, O_RDONLY, false, &was); fd >= 0) {
    if (!read_counters(fd, &now)) now = {};
    ::close(fd);
  }
  next_ = (now.begun > now.ended ? now.begun : now.ended) + 1;
  const Counters begun{next_, next_ - 1};
  if (lock_.write(&begun, sizeof begun, OXLU_PERM_SECRET) != OXLU_OK) {
    // An announcement in place whose folder could not be synced fails the
    // write as any failed sync does (it stays unsettled: every use checks
    // the file); one that never got there is withdrawn instead.
    if (holds(&begun, sizeof begun) || !withdraw()) return;
  }
  sleep_until(now_ns() + kTrustNs);
  ok_ = true;
}

TokenFileChange::~TokenFileChange() { (void)finish(); }

uint32_t TokenFileChange::finish() {
  if (!ok_ || foreign_ || finished_) return 0;
  finished_ = true;
  const Counters ended{next_, next_};
  // Under the stamp's lock only this write's rename changes what its name
  // leads to: a name that no longer leads to the announcement holds the
  // settled stamp, told without a descriptor (the failure may have been the
  // want of one, or an open failing for good); where the name cannot be
  // looked at, the file is read back.
  struct stat was {}, now {};
  const char* name = hsm_file_name(HsmFile::stamp);
  const bool known = ::fstatat(hsm_->fd(), name, &was, AT_SYMLINK_NOFOLLOW) == 0;
  if (lock_.write(&ended, sizeof ended, OXLU_PERM_SECRET) == OXLU_OK) return 0;
  const bool looked = known && ::fstatat(hsm_->fd(), name, &now, AT_SYMLINK_NOFOLLOW) == 0;
  const bool renamed = looked ? now.st_ino != was.st_ino || now.st_dev != was.st_dev : holds(&ended, sizeof ended);
  if (renamed) return SWD_ERR_TKN_CFG;  // settled, but its folder not synced
  // Failing that, the stamp stays unsettled (or goes): every use checks the file.
  settled_ = false;
  (void)withdraw();
  return 0;
}

bool TokenFileChange::holds(const void* c, size_t len) const {
  Counters now{};
  size_t n = 0;
  const oxlu::KeepFileError first;  // the write's failure is what is said
  return lock_.read(&now, sizeof now, &n) == OXLU_OK && n == len && std::memcmp(&now, c, len) == 0;
}

// A stamp that cannot be replaced (no descriptor left, a full disk) is
// removed instead: with none, no reader uses a copy unchecked. False when
// the path still names a file that a reader may trust.
bool TokenFileChange::withdraw() const {
  const char* name = hsm_file_name(HsmFile::stamp);
  // Only a stamp of the HSM's own goes: anything else is no reader's.
  struct stat st{};
  if (::fstatat(hsm_->fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode) || (st.st_uid != hsm_->uid() && st.st_uid != ::geteuid() && st.st_uid != 0)) return true;
  return ::unlinkat(hsm_->fd(), name, 0) == 0 || errno == ENOENT;
}

}  // namespace swd
