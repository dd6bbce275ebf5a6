// Per-session copy of the token's MAC key and wrapping key.
//
// Every object MAC check and every re-wrap needs one of the two keys, which
// live in the token's configuration file; opening, locking, reading and
// parsing that file on every call was most of the cost of a session object's
// life. A logged-in session keeps the pair here instead, with the SHA-256 of
// the file's text and an open descriptor of the file it came from, and
// trusts no file stamp: before each use the path must still name the very
// file held open (an open file keeps its inode, so its number cannot pass to a
// replacement, however quickly one follows), and that file must still hold
// the same bytes (the same length and digest, the digest compared in constant
// time). Not the text itself: it holds both PINs, which no session needs
// once its login is over. Every writer replaces the file by rename and a
// rename is atomic, so the text read through the descriptor is always one
// whole version of the file. Anything else, or any failure,
// means one more full read under the file's lock, never a stale key. The copy
// is wiped and the descriptor closed whenever the session's record is
// rewritten (login, logout, close) and at device finalisation.
//
// Between such checks the copy is used unchecked, with no file touched,
// while the token files' change stamp (swd_stamp.cpp) stands as it stood,
// settled, just before the last check: every writer of a token file, in any
// process, announces its write on the stamp long enough before it writes
// that a reader's next use sees it, so a token deleted, re-created or
// rewritten (a PIN, a failure count, a lock) elsewhere sends the next use
// back to the file. A change by hand (a backup copied over the file in place
// or renamed over it) announces nothing, so each time the stamp is looked at
// again, the token file is too: its device, inode, change time and size must
// still be what a stat found just before the last check read the file (a
// change racing that read then shows at the next look). Without a settled
// stamp, each core call (SWD_BeginCall .. SWD_EndCall on this thread) checks
// the copy at its first use, and the keys so checked serve the rest of the
// call: the call sees the token's keys as they stood when it began, as if it
// had run before any replacement by another process that falls inside it. A
// token file written by this process meanwhile (a restore, a new token under
// the same id) ends either at once.
//
// Whatever the file holds when it is read again is checked against the
// token the session was opened on (swd_identity.cpp): keys of another token
// (one made anew under the same id), no file at all, or a token the list no
// longer names (swd_listed.h) end the use of the session, never handing out
// a key. A session without a login keeps no
// keys, only what this check needs: the stamp it found and the file's
// identity, so that its check too costs nothing while the stamp stands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <cstring>

#include "../blob/blob_mac.h"
#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "oxlu/kept.h"
#include "oxlu/process.h"
#include "quarzel/lasting.h"
#include "steps.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swd_stamp.h"
#include "swd_listed.h"

namespace swd {

namespace {

// The token file is a few hundred bytes; a larger one is read in full each
// time instead of being kept.
constexpr size_t kMaxKept = 2048;

// Token configuration files written or removed by this process.
std::atomic<uint64_t> g_local_writes{0};

// One session slot's copy; only under that slot's mutex (SessionPin).
struct CachedKeys {
  uint64_t checked_in = 0;   // the core call that last checked it (0: none)
  uint64_t writes_seen = 0;  // g_local_writes before that check
  StampSeen stamp;            // the stamp, if settled just before that check
  // A check of a session without keys found its token there: the fields
  // above and the file's identity below tell when to look again.
  bool watched = false;
  oxlu::KeptFd file;  // the file the copy was read from, kept open
  dev_t dev = 0;      // the identity of the file last checked
  ino_t ino = 0;
  timespec ctime{};  // the file's change time and size before that check read it
  off_t size = 0;
  size_t len = 0;  // the text's length and digest
  quarzel::SecretArray<32> digest;
  quarzel::SecretArray<SWD_KEY_LEN> mac;
  quarzel::SecretArray<SWD_KEY_LEN> mk;
};
// Lasting: a host's exit neither wipes nor closes what its threads still
// calling use.
quarzel::Lasting<CachedKeys[SWD_MAX_SESSIONS]> g_keys_kept;
CachedKeys (&g_keys)[SWD_MAX_SESSIONS] = *g_keys_kept;

void copy_out(const CachedKeys& c, uint8_t* mac, uint8_t* mk) {
  if (mac != nullptr) quarzel::copy_secret(mac, c.mac.data(), SWD_KEY_LEN);
  if (mk != nullptr) quarzel::copy_secret(mk, c.mk.data(), SWD_KEY_LEN);
}

// Reads a file from its start through `fd`: the length read (at most `cap`),
// or -1.
ssize_t read_at_start(int fd, uint8_t* buf, size_t cap) {
  size_t got = 0;
  while (got < cap) {
    const ssize_t n = ::pread(fd, buf + got, cap - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

void note_change_time(CachedKeys& c, const struct stat& st) {
  c.ctime = st.st_ctim;
  c.size = st.st_size;
}

// Whether the session's token file is still the file held, with the change
// time and size it had before the copy was last checked (one stat).
bool unchanged_since_check(const SessionPin& pin, const CachedKeys& c) {
  char id[17] = {};
  std::memcpy(id, pin.info().TknId, 16);
  char file[SWD_PATH_LEN];
  struct stat st{};
  return token_cfg_file(id, file) == 0 && ::stat(file, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino &&
         st.st_ctim.tv_sec == c.ctime.tv_sec && st.st_ctim.tv_nsec == c.ctime.tv_nsec && st.st_size == c.size;
}

// Whether `file` is still the file held and holds the text whose digest is
// kept; notes the change time and size the file had before its bytes were
// compared.
bool still_current(CachedKeys& c, const char* file) {
  struct stat st{};
  if (::stat(file, &st) != 0 || st.st_dev != c.dev || st.st_ino != c.ino) return false;
  // Its descriptor still the file kept: the host may have closed and reused
  // the number.
  const int fd = c.file.fd();
  if (fd < 0) return false;
  // One read: a regular file reads short only at its end, and a read cut
  // short otherwise reads as a different file (one full read more, never a
  // stale key).
  quarzel::SecretArray<kMaxKept + 1> now;  // one byte more: a longer file differs
  ssize_t n = -1;
  do {
    n = ::pread(fd, now.data(), now.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 || static_cast<size_t>(n) != c.len) return false;
  quarzel::SecretArray<32> digest;
  if (!swhsm::sha256(now.data(), c.len, digest.bytes) || !quarzel::ct_equal(digest.data(), c.digest.data(), 32)) {
    return false;
  }
  note_change_time(c, st);
  return true;
}

// Opens `file`, reads it through that descriptor and keeps descriptor, the
// text's digest and the keys. False, with nothing kept, when any step fails.
bool load(CachedKeys& c, const oxlu::FolderRef& folder) {
  // Looked at before it is opened: a device behind a link is never opened.
  // Listed as the files kept are.
  struct stat st{};
  const int fd = oxlu::open_held_lock(&st, [&](struct stat* opened) {
    return oxlu::open_if_regular(oxlu::At{folder, "TknUser.cfg"}, O_RDONLY, true, opened);
  });
  if (fd < 0) return false;
  quarzel::SecretArray<kMaxKept + 1> text;
  const ssize_t n = read_at_start(fd, text.data(), text.size());
  Wiped<TKN_USER_CFG> cfg;
  if (n < 0 || static_cast<size_t>(n) > kMaxKept || !parse_token_text(text.data(), static_cast<size_t>(n), cfg.get()) ||
      !swhsm::sha256(text.data(), static_cast<size_t>(n), c.digest.bytes)) {
    quarzel::secure_wipe(c.digest.data(), 32);
    oxlu::close_held_lock(fd);
    return false;
  }
  // Kept only where the share of kept descriptors leaves room: without it,
  // every use reads the file under its lock.
  if (!c.file.adopt(fd, st)) {
    quarzel::secure_wipe(c.digest.data(), 32);
    oxlu::close_held_lock(fd);
    return false;
  }
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  note_change_time(c, st);
  c.len = static_cast<size_t>(n);
  quarzel::copy_secret(c.mac.data(), cfg.MacK, SWD_KEY_LEN);
  quarzel::copy_secret(c.mk.data(), cfg.MK, SWD_KEY_LEN);
  return true;
}

// Whether what a slot keeps still stands as it was last checked, with no
// look at the token file but the stamp's: checked in this core call, or the
// stamp standing as it stood just before that check (and, when it is looked
// at, the token file's identity unchanged).
bool still_trusted(const SessionPin& pin, CachedKeys& c, uint64_t writes) {
  if (c.writes_seen != writes) return false;
  const uint64_t call = oxlu::this_call();
  if (call != 0 && c.checked_in == call) return true;
  bool looked = false;
  if (!stamp_stands(c.stamp, &looked) || (looked && !unchanged_since_check(pin, c))) return false;
  // The rest of the call keeps to what this check found, as to a look at
  // the file.
  c.checked_in = call;
  return true;
}

// No token file at its path: the token is gone (deleted, its folder with it).
bool token_file_missing(const char* file) {
  struct stat st{};
  return ::lstat(file, &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The keys as the token file holds them (one that the copy may no longer
// be trusted for), kept for the uses to come.
uint32_t keys_from_file(const SessionPin& pin, CachedKeys& c, uint64_t writes, uint8_t* mac, uint8_t* mk) {
  swhsm::step("token file checked");
  char id[17] = {};
  std::memcpy(id, pin.info().TknId, 16);
  // An initialisation's record waiting for the token is settled first:
  // failing that, the call fails and the session stays as it was, its keys
  // kept for the token settled back (swd_init_gate.cpp).
  if (const uint32_t gated = settle_init_of(id); gated != 0) return gated;
  // The stamp is looked at before the file: a write announced after this
  // replaces what is kept here.
  StampSeen stamp = stamp_look();
  const auto checked = [&] {
    c.checked_in = oxlu::this_call();
    c.writes_seen = writes;
    c.stamp = std::move(stamp);
    copy_out(c, mac, mk);
    note_keys_handed(pin.slot(), pin.info().TknId, c.dev, c.ino, c.ctime, c.size, true);
    return 0u;
  };
  char file[SWD_PATH_LEN];
  const bool named = token_cfg_file(id, file) == 0;
  // A token the list no longer names is gone, whatever its folder still
  // holds (a deletion leaves what is behind a folder that is a link).
  if (!token_still_listed(pin.info().TknId)) {
    forget_session_keys(pin.slot());
    return SWD_ERR_SESSION_HANDLE;
  }
  // The same bytes as last checked: the same token.
  if (named && c.file.kept() && still_current(c, file)) return checked();
  forget_session_keys(pin.slot());
  // Its folder judged as the file is opened, not at each use.
  oxlu::FolderRef folder;
  const bool loaded = named && token_folder(id, &folder) == OXLU_OK && load(c, folder);
  // Read with no lock: an initialisation's record there now may have left
  // the file read, and only its own token's keys are taken so. Anything
  // else (another token's keys included) is told by the read under the
  // lock below, which settles such a record first.
  if (loaded && init_waiting(id) == InitWait::none && same_session_token(pin.slot(), c.mac.data(), c.mk.data()) == 0) {
    return checked();
  }
  if (loaded) forget_session_keys(pin.slot());
  if (!loaded && named && token_file_missing(file)) return SWD_ERR_SESSION_HANDLE;
  // The locked read reports every other failure as before (busy or
  // oversized file).
  Wiped<TKN_USER_CFG> cfg;
  struct stat st{};
  uint32_t rc = read_token_cfg(id, cfg.get(), &st);
  if (rc == 0) rc = same_session_token(pin.slot(), cfg.MacK, cfg.MK);
  if (rc != 0) return rc;
  note_keys_handed(pin.slot(), pin.info().TknId, st.st_dev, st.st_ino, st.st_ctim, st.st_size, false);
  if (mac != nullptr) quarzel::copy_secret(mac, cfg.MacK, SWD_KEY_LEN);
  if (mk != nullptr) quarzel::copy_secret(mk, cfg.MK, SWD_KEY_LEN);
  return 0;
}

}  // namespace

uint32_t session_token_keys(const SessionPin& pin, uint8_t* mac, uint8_t* mk) {
  CachedKeys& c = g_keys[pin.slot()];
  const uint64_t writes = g_local_writes.load(std::memory_order_acquire);
  if (c.file.kept() && still_trusted(pin, c, writes)) {
    copy_out(c, mac, mk);
    note_keys_handed(pin.slot(), pin.info().TknId, c.dev, c.ino, c.ctime, c.size, true);
    return 0;
  }
  return keys_from_file(pin, c, writes, mac, mk);
}

uint32_t session_token_keys_again(const SessionPin& pin) {
  return keys_from_file(pin, g_keys[pin.slot()], g_local_writes.load(std::memory_order_acquire), nullptr, nullptr);
}

bool token_file_gone(const char* id) {
  char file[SWD_PATH_LEN];
  return token_cfg_file(id, file) == 0 && token_file_missing(file);
}

uint32_t session_token_check(const SessionPin& pin) {
  const int slot = pin.slot();
  if (!holds_session_token(slot)) return 0;  // an HSM session
  CachedKeys& c = g_keys[slot];
  const uint64_t writes = g_local_writes.load(std::memory_order_acquire);
  if ((c.file.kept() || c.watched) && still_trusted(pin, c, writes)) return 0;
  // A session whose user is logged in checks its keys as their next use
  // would, and keeps them for it.
  // An initialisation of its token that waits to be settled fails the call
  // (SWD_ERR_FAILED), the session kept.
  if (pin.info().SessStatus == ZEB_DEVICE_SESS_TOKENUSER_LOGIN) {
    const uint32_t rc = keys_from_file(pin, c, writes, nullptr, nullptr);
    return rc == SWD_ERR_SESSION_HANDLE || rc == SWD_ERR_FAILED ? rc : 0;
  }
  // What the last check saw no longer stands: nothing of it is trusted
  // again unless this check finds the token there.
  forget_session_keys(slot);
  swhsm::step("token file checked");
  char id[17] = {};
  std::memcpy(id, pin.info().TknId, 16);
  if (const uint32_t gated = settle_init_of(id); gated != 0) return gated;
  StampSeen stamp = stamp_look();
  char file[SWD_PATH_LEN];
  if (token_cfg_file(id, file) != 0) return 0;
  if (!token_still_listed(pin.info().TknId)) return SWD_ERR_SESSION_HANDLE;
  // The file's identity before its bytes: a change racing the read shows at
  // the next look.
  struct stat st{};
  if (::stat(file, &st) != 0) return token_file_missing(file) ? SWD_ERR_SESSION_HANDLE : 0;
  Wiped<TKN_USER_CFG> cfg;
  if (const uint32_t read = _swdev_GetTokenUserCFG(id, cfg.get()); read != 0) {
    if (read == SWD_ERR_FAILED) return read;  // an initialisation's record that stays
    return token_file_missing(file) ? SWD_ERR_SESSION_HANDLE : 0;
  }
  const uint32_t rc = same_session_token(slot, cfg.MacK, cfg.MK);
  if (rc != 0) return rc == SWD_ERR_SESSION_HANDLE ? rc : 0;
  watch_session_token(slot, std::move(stamp), st, writes);
  return 0;
}

namespace {

// Out of descriptors, the sessions not in a call let go of their token
// files; after a change, those whose token file is no longer the one kept
// (a deleted token's, a token's made anew), and every session the stamp it
// keeps, once another has taken its name (the session then looks at its
// token file at its next use, as it would anyway). A session in a call
// keeps its own: it looks at its file before its next use anyway.
void let_go(bool all) noexcept {
  for (int slot = 0; static_cast<size_t>(slot) < SWD_MAX_SESSIONS; ++slot) {
    // Looked at only under the slot's lock: a session may be changing it.
    if (!try_slot_of_another(slot)) continue;
    CachedKeys& c = g_keys[slot];
    if (!c.file.kept() && !c.stamp.held()) {
      leave_slot_of_another(slot);
      continue;
    }
    bool stands = !all && c.file.kept();
    if (stands) {
      char id[17] = {}, file[SWD_PATH_LEN];
      std::memcpy(id, session_info(slot)->TknId, 16);
      struct stat st{};
      stands = token_cfg_file(id, file) == 0 && ::stat(file, &st) == 0 && c.file.is(st);
    }
    if (!stands) {
      forget_session_keys(slot);
    } else if (c.stamp.held() && !stamp_at_its_name(c.stamp)) {
      c.stamp.forget();
    }
    leave_slot_of_another(slot);
  }
}
const bool g_lets_go = oxlu::on_let_go(let_go);

}  // namespace

bool in_core_call() noexcept { return oxlu::this_call() != 0; }

LocalTokenWrite::LocalTokenWrite() noexcept { g_local_writes.fetch_add(1, std::memory_order_acq_rel); }

LocalTokenWrite::~LocalTokenWrite() { g_local_writes.fetch_add(1, std::memory_order_acq_rel); }

void forget_session_keys(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= SWD_MAX_SESSIONS) return;
  CachedKeys& c = g_keys[slot];
  c.checked_in = 0;
  c.writes_seen = 0;
  c.stamp.forget();
  c.watched = false;
  c.file.release();
  c.dev = 0;
  c.ino = 0;
  c.ctime = {};
  c.size = 0;
  quarzel::secure_wipe(c.digest.data(), 32);
  c.len = 0;
  quarzel::secure_wipe(c.mac.data(), SWD_KEY_LEN);
  quarzel::secure_wipe(c.mk.data(), SWD_KEY_LEN);
}

void drop_session_keys(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= SWD_MAX_SESSIONS) return;
  CachedKeys& c = g_keys[slot];
  // What the last check found stands as long as the stamp does: the
  // session's token is known without the keys.
  const bool watched = c.watched || c.file.kept();
  c.file.release();
  quarzel::secure_wipe(c.digest.data(), 32);
  c.len = 0;
  quarzel::secure_wipe(c.mac.data(), SWD_KEY_LEN);
  quarzel::secure_wipe(c.mk.data(), SWD_KEY_LEN);
  c.watched = watched && c.stamp.held();
}

uint64_t token_writes_now() { return g_local_writes.load(std::memory_order_acquire); }

void watch_session_token(int slot, StampSeen stamp, const struct stat& st, uint64_t writes) {
  if (slot < 0 || static_cast<size_t>(slot) >= SWD_MAX_SESSIONS || !stamp.held()) return;
  CachedKeys& c = g_keys[slot];
  c.watched = true;
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  note_change_time(c, st);
  c.checked_in = oxlu::this_call();
  c.writes_seen = writes;
  c.stamp = std::move(stamp);
}

void forget_parent_keys() {
  // Not forget_session_keys: a descriptor number the parent had closed just
  // before the fork may already name one of this process's own files.
  // Renewed copies are zero-filled.
  oxlu::renew(g_keys);
}

bool session_keys_held(int slot) {
  if (slot < 0 || static_cast<size_t>(slot) >= SWD_MAX_SESSIONS) return false;
  const SlotLock lock(slot);
  return g_keys[slot].file.kept();
}

}  // namespace swd

extern "C" void SWD_BeginCall(void) { oxlu::enter_call(); }

extern "C" void SWD_EndCall(void) {
  if (oxlu::leave_call()) {
    swd_blob::forget_last_mac();
    // The keys the call used went through the C library's copies, which
    // leave them in the vector registers.
    quarzel::clear_vector_registers();
  }
}
