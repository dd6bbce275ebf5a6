// The change stamp of the token files: how a kept copy of a token's keys
// learns that a token file changed, in this process or another.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "oxlu/kept.h"
#include "swd_state.h"

namespace swd {

#if defined(ZEB_TEST_SEAMS) && ZEB_TEST_SEAMS
namespace seams {
// The clock of the stamp's periods and of a writer's wait, in the test build
// only (swhsm/testing.h); null: the system's monotonic clock.
struct StampClock {
  int64_t (*now)();
  void (*sleep_until)(int64_t t_ns);
};
extern std::atomic<const StampClock*> stamp_clock;
}  // namespace seams
#endif

// A reader's record of a settled stamp, with the stamp file kept open (so
// that its inode number cannot pass to another file): one descriptor for
// every record of the same look, shared.
struct StampSeen {
  void forget() noexcept { file.reset(); }
  [[nodiscard]] bool held() const noexcept { return file && file->kept(); }

  std::shared_ptr<const oxlu::KeptFd> file;
  timespec ctime{};
  int64_t verified_ns = 0;  // monotonic time before the path was last seen naming it
};
// The stamp as it stands: held when no write is under way, else empty. The
// process's last look's descriptor serves while the path still names that
// same, unchanged file (one stat).
[[nodiscard]] StampSeen stamp_look();
// The process's last look let go of (a finalisation).
void forget_last_stamp();
// In a child: the parent's last look is forgotten (its descriptor was
// closed as the child began).
void forget_parent_stamp();
// Whether the stamp's name still leads to the file `s` keeps (no look at
// its times): one renamed over since holds nothing worth its descriptor.
[[nodiscard]] bool stamp_at_its_name(const StampSeen& s);
// Whether the stamp still stands as seen (a system call at most once a
// period). `looked` tells whether this call looked at the file: a stamp that
// stands then starts a new period.
[[nodiscard]] bool stamp_stands(StampSeen& s, bool* looked);

// The span of a write or removal of a token's configuration file by this
// process: no kept copy of token keys is used unchecked across it, in this
// process or another. It waits for the stamp's lock (up to 2 s), announces
// the write and waits until every reader has seen the announcement; the file
// may be written only when status() is 0. Taken after the token file's own
// writer lock, never before.
class TokenFileChange {
 public:
  TokenFileChange();
  ~TokenFileChange();
  TokenFileChange(const TokenFileChange&) = delete;
  TokenFileChange& operator=(const TokenFileChange&) = delete;
  // 0, or SWD_ERR_TKN_CFG: the stamp's lock stayed busy, or the write could
  // not be announced (the announcement renamed in place but its folder not
  // synced included, named); nothing may be written.
  [[nodiscard]] uint32_t status() const noexcept { return ok_ ? 0 : SWD_ERR_TKN_CFG; }
  // Settles the stamp once the write is over (else the destructor does): 0,
  // or SWD_ERR_TKN_CFG when the settled stamp was renamed in place but its
  // folder could not be synced (named): what was written stands.
  [[nodiscard]] uint32_t finish();
  // After finish(): false when the stamp could not be settled (its write
  // failed before its rename, named) and was withdrawn or left announced:
  // what was written stands, every use checking its file.
  [[nodiscard]] bool settled() const noexcept { return settled_; }
  // Leaves the stamp announced for good (a change whose record stays for
  // the next look to settle): every use in every process then checks its
  // token file, and that check settles the record first.
  void leave_announced() noexcept { finished_ = true; }

 private:
  [[nodiscard]] bool withdraw() const;
  // Whether the stamp holds `c`: its write renamed it in place, and only
  // the folder's sync failed.
  [[nodiscard]] bool holds(const void* c, size_t len) const;
  LocalTokenWrite local_;  // first in, last out
  oxlu::FolderRef hsm_;
  oxlu::WriteLock lock_;
  uint64_t next_ = 0;
  bool ok_ = false;
  bool finished_ = false;
  bool foreign_ = false;  // something not the HSM's stands at the stamp: left
  bool settled_ = true;   // false once finish() could not settle the stamp
};

}  // namespace swd
