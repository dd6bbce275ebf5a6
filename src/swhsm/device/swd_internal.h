// The software device's private declarations, one header for all its source
// files: its state, sessions and token keys, and its files, as the device's
// operations see them (their names, how each record is read, checked and
// written, the token list, and the record of a change under way). Every
// file of the device goes through here, so that the rules hold for each by
// construction:
//
// - A reader takes the line ends and blanks that editors leave (a CR before
//   a line feed; blanks after a name, serial number or path).
// - A record that lacks a line, stops short of its end or does not parse is
//   refused as damaged, naming the file and what is wrong; nothing writes
//   over it.
// - A change record settles only the state its own change left: what the
//   change found, or what it wrote. Anything else stays, at most named.
// - A token ID is never handed out over a token the list names, a folder
//   of that name, or a store folder that holds anything.
// - Every change of a token's file takes the file's writer lock before the
//   change stamp's: logins and PIN changes, creation, deletion, reset and
//   settling alike.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <sys/types.h>

#include "oxlu/file.h"
#include "oxlu/scan.h"
#include "quarzel/secure.h"
#include "swhsm/swd.h"

namespace swd {

using quarzel::Wiped;

// ---- State (swd_state.cpp) -------------------------------------------------

// Device state shared by the HSM, token and session operations and the file
// layer.
extern char g_hsmAdminPath[SWD_PATH_LEN + 1];
extern ZEB_DEVICE_HANDLE g_hHsm;
// The cached HSM information (guarded: an administrator's change of the
// record refreshes it while other threads open sessions).
ZEB_DEVICE_HSM_INFO hsm_info();

// The handle of the started device (never 0).
[[nodiscard]] bool hsm_handle_ok(ZEB_DEVICE_HANDLE h);

// Whether the tokens keep their objects in the software store
// (SWD_BindObjectStore): then a token's store is made with it and released
// with it.
[[nodiscard]] bool store_bound();
// Tells this thread's creator (SWD_SetTokenListedHook) that the list now
// names the token `id`.
void notify_token_listed(const char* id);

// ---- Small helpers (swd_util.cpp, swd_paths.cpp) ---------------------------

// snprintf into a path buffer of SWD_PATH_LEN bytes; 0x150 when it does not fit.
[[nodiscard]] uint32_t compose_path(char (&out)[SWD_PATH_LEN], const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Length of a text field: bytes up to the first zero, at most `width`.
inline size_t text_len(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return n;
}

// A token id usable as one directory name: 1 to 16 bytes (up to the first
// zero), no '/', not "." or "..".
[[nodiscard]] bool token_id_ok(const uint8_t* id);

// A PIN the files carry intact: at most 32 bytes with no 0x00, 0x0A or 0x0D.
// 0, or SWD_ERR_PIN_LEN_RANGE / SWD_ERR_PIN_INCORRECT (CKR_PIN_INVALID).
[[nodiscard]] uint32_t check_new_pin(const uint8_t* pin, uint32_t len);
// A label the files carry intact: at most 32 bytes, no line feed or carriage
// return, and zero bytes only as trailing padding. 0 or 7.
[[nodiscard]] uint32_t check_new_label(const uint8_t* label, uint32_t len);

// PIN comparison against a stored field (constant time over the field).
[[nodiscard]] bool pin_matches(const uint8_t* field, uint32_t stored_len, const uint8_t* pin, uint32_t len);

// Fresh OS random: digits for serial numbers, and key bytes (never 0x00,
// 0x0A or 0x0D). False when the OS source fails.
[[nodiscard]] bool random_digits(uint8_t* out, size_t n);
[[nodiscard]] bool random_key_bytes(uint8_t* out, size_t n);
// A non-zero 32-bit handle from the OS source, not in `taken` (count n).
[[nodiscard]] bool random_handle(uint32_t* out, const uint32_t* taken, size_t n);

// ---- Sessions (swd_session.cpp) --------------------------------------------

// Device session slot of a handle, or -1 (a snapshot: the session may be
// closed the moment after; hold a SessionPin to use its record).
[[nodiscard]] int session_slot(ZEB_DEVICE_HANDLE h);
// Session record of a slot; only under that slot's SessionPin.
ZEB_DEVICE_TOKEN_SESSION_INFO* session_info(int slot);

// A device session held for the length of one operation: its slot stays
// this session's, and a close in another thread waits until the holder is
// gone. Empty (false) for a handle that is not, or no longer, open. A thread
// may hold several pins of one session (nested operations).
class SessionPin {
 public:
  explicit SessionPin(ZEB_DEVICE_HANDLE h) noexcept;
  ~SessionPin();
  SessionPin(const SessionPin&) = delete;
  SessionPin& operator=(const SessionPin&) = delete;
  explicit operator bool() const noexcept { return slot_ >= 0; }
  [[nodiscard]] int slot() const noexcept { return slot_; }
  ZEB_DEVICE_TOKEN_SESSION_INFO& info() const noexcept { return *session_info(slot_); }

 private:
  int slot_ = -1;
};

// The mutex of a slot, held to look at the slot whatever session it holds.
class SlotLock {
 public:
  explicit SlotLock(int slot) noexcept;
  ~SlotLock();
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

 private:
  int slot_;
};

// Frees every device session slot (device finalisation).
void close_all_sessions();

// ---- A session's token keys (swd_keycache.cpp) -----------------------------

// The MAC key and wrapping key of a pinned session's token, from the
// session's copy while the token file is the one it came from and holds the
// same bytes, else from the file (its read's code on failure). Either output
// may be null. The caller checks the session's login first.
uint32_t session_token_keys(const SessionPin& pin, uint8_t* mac, uint8_t* mk);
// Wipes a slot's copy of its token's keys (the slot's record changed).
void forget_session_keys(int slot);
// Whether a slot holds such a copy (for the test seams).
bool session_keys_held(int slot);

// Raises this process's count of its own token file writes at both ends of
// a write: a copy checked while the write was under way is not used
// unchecked after it.
struct LocalTokenWrite {
  LocalTokenWrite() noexcept;
  ~LocalTokenWrite();
  LocalTokenWrite(const LocalTokenWrite&) = delete;
  LocalTokenWrite& operator=(const LocalTokenWrite&) = delete;
};

// ---- The change stamp of the token files (swd_stamp.cpp) -------------------

// A reader's record of a settled stamp, with the stamp file held open.
// Move-only; closes what it holds.
struct StampSeen {
  StampSeen() = default;
  StampSeen(StampSeen&& o) noexcept { *this = static_cast<StampSeen&&>(o); }
  StampSeen& operator=(StampSeen&& o) noexcept;
  ~StampSeen() { forget(); }
  void forget() noexcept;
  [[nodiscard]] bool held() const noexcept { return fd >= 0; }

  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
  int64_t verified_ns = 0;  // monotonic time before the path was last seen naming it
};
// The stamp as it stands: held when no write is under way, else empty.
[[nodiscard]] StampSeen stamp_look();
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
  // not be announced; nothing may be written.
  [[nodiscard]] uint32_t status() const noexcept { return ok_ ? 0 : SWD_ERR_TKN_CFG; }

 private:
  [[nodiscard]] static bool withdraw(const char* file);
  LocalTokenWrite local_;  // first in, last out
  oxlu::WriteLock lock_;
  uint64_t next_ = 0;
  bool ok_ = false;
};

// ---- Reading any file (swd_records.cpp) -------------------------------------

// Reads a whole file under a reader's lock into wiped memory: an OXLU_*
// result, or kNoMemory.
inline constexpr int kNoMemory = -1;
[[nodiscard]] int read_text_file(const char* path, quarzel::SecretBytes* out);
// A failure of read_text_file as the device reports it.
[[nodiscard]] uint32_t read_error(int rc, uint32_t file_code);
// The longest line a reader looks at; the rest of a longer one is skipped.
inline constexpr size_t kMaxLine = 8192;
// Calls fn(line) for every line of a file's text, without its line end.
template <class Fn>
void for_text_lines(const quarzel::SecretBytes& text, Fn&& fn) {
  quarzel::SecretArray<kMaxLine> line;
  oxlu::for_each_line(reinterpret_cast<const char*>(text.data()), text.size(), reinterpret_cast<char*>(line.data()),
                      line.size(), fn);
}

// ---- Names and paths (swd_paths.cpp) -----------------------------------------

// The files of the HSM's folder P "SwHsm/".
enum class HsmFile { admin, token_list, change, stamp };
// P "SwHsm/" and P "SwHsm/" name: 0 or 0x150.
[[nodiscard]] uint32_t hsm_dir(char (&out)[SWD_PATH_LEN]);
[[nodiscard]] uint32_t hsm_file(HsmFile f, char (&out)[SWD_PATH_LEN]);
// The name of one of those files in the folder ("TknUser.list").
[[nodiscard]] const char* hsm_file_name(HsmFile f);
// Whether `name` is one of those files (by its name in the folder).
[[nodiscard]] bool is_hsm_file_name(const char* name);
// P "SwHsm/" id, a token's folder: 0 or 0x150.
[[nodiscard]] uint32_t token_dir(const char* id, char (&out)[SWD_PATH_LEN]);
// The configuration file of a token id: 0 or the path's code (no check that
// the token exists).
uint32_t token_cfg_file(const char* id, char (&file)[SWD_PATH_LEN]);
// "Tkn%02d" of n, the form of every ID the device hands out.
void token_id_of(uint32_t n, char (&out)[17]);
// Whether `name` has that form ("Tkn" and digits).
[[nodiscard]] bool device_id_form(const char* name);
// Names, as this thread's file error, the HSM's folder or record when it is
// missing (then its serial number cannot be matched).
void note_missing_hsm_files();

// ---- Records (swd_records.cpp) ------------------------------------------------

// Reads a token's record whole, under a reader's lock: 0, or 0x520 (or 0x50
// for an unusable ID or a missing folder) with the file and the reason noted
// as this thread's file error (missing, unreadable, busy, damaged).
[[nodiscard]] uint32_t read_token_cfg(const char* id, TKN_USER_CFG* out);
// Parses the text of a token configuration file; false when no memory.
[[nodiscard]] bool parse_token_text(const uint8_t* text, size_t len, TKN_USER_CFG* out);

// A read-modify-write of HsmAdmin.cfg under its writer's lock, held from
// begin() until the edit is destroyed.
class AdminEdit {
 public:
  // Takes the lock and reads the record: 0, or 0x50 with the file and the
  // reason noted (missing, busy, damaged).
  [[nodiscard]] uint32_t begin();
  HSM_ADMIN_CFG& record() { return *rec_.get(); }
  // The SHA-256 of the file's bytes as begin() read them.
  [[nodiscard]] const uint8_t* digest() const { return digest_; }
  // Writes the record and refreshes the cached HSM information: 0 or 0x50.
  [[nodiscard]] uint32_t commit();
  // The same in two steps (oxlu::WriteLock::prepare, install): whatever can
  // fail for want of room fails in prepare().
  [[nodiscard]] uint32_t prepare();
  [[nodiscard]] uint32_t install();

 private:
  oxlu::WriteLock lock_;
  Wiped<HSM_ADMIN_CFG> rec_;
  uint8_t digest_[32] = {};
};

// The SHA-256 of a record's text, as the writer writes it. False when the
// hash cannot be had.
[[nodiscard]] bool token_text_digest(const TKN_USER_CFG& cfg, uint8_t (&out)[32]);
[[nodiscard]] bool admin_text_digest(const HSM_ADMIN_CFG& rec, uint8_t (&out)[32]);

// In a child process (SWD_ForgetParentState): the parent's copies of token
// keys are wiped and let go of, their descriptors left open; the parent's
// started device and its cached HSM information are forgotten, with a new
// lock.
void forget_parent_keys();
void forget_parent_device();

// Read-modify-write of a record under its file's writer lock, so that no
// other process's or thread's update falls between the read and the write
// (a failed login counted elsewhere, a PIN changed elsewhere). `edit` gets
// the record as it stands and sets *write when it changed it; its result is
// returned, or the write's code when the write fails. Busy or unreadable:
// the reader's code (0x520 for a token, 0x50 for the HSM record).
template <class T>
using CfgEdit = uint32_t (*)(void* ctx, T& cfg, bool* write);
[[nodiscard]] uint32_t update_token_cfg(const char* id, CfgEdit<TKN_USER_CFG> edit, void* ctx);
[[nodiscard]] uint32_t update_admin_cfg(CfgEdit<HSM_ADMIN_CFG> edit, void* ctx);

// The same with a callable `fn(T&, bool* write) -> uint32_t`.
template <class Fn>
[[nodiscard]] uint32_t update_token(const char* id, Fn& fn) {
  return update_token_cfg(
      id, [](void* c, TKN_USER_CFG& cfg, bool* w) -> uint32_t { return (*static_cast<Fn*>(c))(cfg, w); }, &fn);
}
template <class Fn>
[[nodiscard]] uint32_t update_admin(Fn& fn) {
  return update_admin_cfg(
      [](void* c, HSM_ADMIN_CFG& cfg, bool* w) -> uint32_t { return (*static_cast<Fn*>(c))(cfg, w); }, &fn);
}

// ---- The token list (swd_list.cpp) -----------------------------------------

// The list as read: the tokens it serves, in its order, and the sequence the
// next ID counts from (wider than the record's byte).
struct TokenList {
  ZEB_DEVICE_TKN_USER_LIST tokens{};
  uint32_t seq = 0;
  // What in the file a rewrite would lose (a duplicated or incomplete entry,
  // an entry too many, a line not understood, an emptied file beside
  // tokens), worded to follow the path: "lists Tkn02 twice". Empty when
  // nothing. Each is also noticed when read.
  char problem[160] = {};
  // Whether the file was there, and the SHA-256 of its bytes (as a change
  // under the list's lock read it).
  bool exists = false;
  uint8_t digest[32] = {};
  // Whether the list names `id` (16 bytes).
  [[nodiscard]] bool names(const uint8_t* id) const;
  // The number of tokens it serves.
  [[nodiscard]] uint8_t count() const;
};

// The SHA-256 of the text a commit of `list` writes. False when none can be had.
[[nodiscard]] bool list_text_digest(const TokenList& list, uint8_t (&out)[32]);

// Token list read that tells a missing list from a busy or unreadable one.
enum class ListRead { ok, missing, failed };
ListRead read_token_list(TokenList* out, uint32_t* code);

// Whether to wait for the list's lock or only try it.
enum class Wait { bounded, no };

// A read-modify-write of the token list under the list's writer lock, held
// from begin() until the edit is destroyed, so that two processes or threads
// changing tokens at once never lose one's entry (nor, as every creator and
// deleter holds it, the HSM's token count). The list's own reads and writes
// meanwhile go through this object only.
class TokenListEdit {
 public:
  // Takes the lock and reads the list (empty when missing); code as
  // read_token_list's. With Wait::no a held lock fails at once (busy).
  [[nodiscard]] ListRead begin(uint32_t* code, Wait wait = Wait::bounded);
  TokenList& list() { return list_; }
  // 0, or 6 with the list named when a rewrite would lose what its problem
  // says: every writer asks before it changes anything.
  [[nodiscard]] uint32_t require_whole() const;
  // Writes the list: 0 or the write's code.
  [[nodiscard]] uint32_t commit();
  // Reads the list again as it stands on disk (after a failed commit, whose
  // write may or may not have gone through).
  [[nodiscard]] ListRead reread(uint32_t* code);

 private:
  [[nodiscard]] ListRead read(uint32_t* code);
  oxlu::WriteLock lock_;
  TokenList list_;
};

// Adds a new token to the list under the next ID that the list does not
// name, no folder holds and, with the store bound, whose store folder
// holds nothing (from the larger of the count and the sequence on). 0, or 6
// when the list is full.
[[nodiscard]] uint32_t add_token(TokenList* list, const uint8_t* sn, char (&id)[17]);

// ---- Token files held and released (swd_release.cpp) ---------------------------

// The writer's locks of some tokens' configuration files, taken before the
// change stamp's (the one order of every token file change), so that a
// session's write to one (a login counted, a PIN changed) is never cut off
// mid-write and never waits on a deletion that waits on it.
class HeldTokenFiles {
 public:
  HeldTokenFiles();
  ~HeldTokenFiles();
  HeldTokenFiles(const HeldTokenFiles&) = delete;
  HeldTokenFiles& operator=(const HeldTokenFiles&) = delete;
  // Takes the lock of token `id`'s file (none when its folder is gone): 0,
  // or the busy or failing file's code with it named.
  [[nodiscard]] uint32_t take(const char* id);
  // take() for each of the `n` tokens of a change record's `ids`.
  [[nodiscard]] uint32_t take_all(const uint8_t (&ids)[SWD_MAX_TOKENS][16], size_t n);
  // The file held for `id` (taken), read whole: an OXLU_* result.
  [[nodiscard]] int read(const char* id, quarzel::SecretBytes* out) const;
  // Removes the files of the tokens held (their records, lock companions
  // and dead writers' temporary files) and then their folders; a folder
  // holding anything else stays, named. The caller has announced the change
  // (TokenFileChange). True when every record is gone.
  [[nodiscard]] bool remove_all();

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Removes what the software store holds of tokens the HSM released (their
// store folders), with the store bound: 0, or the code of a store that
// stays busy or cannot be removed (a later settling tries again).
[[nodiscard]] uint32_t release_stores(const uint8_t (&ids)[SWD_MAX_TOKENS][16], size_t n);

// ---- Changes under way (swd_change.cpp) ------------------------------------

// What a token creation, deletion or HSM reset is about to do, recorded in
// P "SwHsm/" "TknUser.pending" before the list changes (the list's save is
// the change's commit) and removed when it is over. The caller holds the
// list's writer lock throughout.
enum class ChangeKind { create, remove, reset };
struct Change {
  ChangeKind kind = ChangeKind::create;
  uint8_t ids[SWD_MAX_TOKENS][16] = {};  // the tokens it makes or releases
  size_t n = 0;
  // A creation's: the SHA-256 of the token file it writes, so that undoing
  // it removes that file and no other one found in its place.
  uint8_t made[32] = {};
  // The states it recognises: the SHA-256 of the token list as the change
  // found it (`list_found` false: there was none) and as it writes it; for
  // a reset, of the HSM record too. A record of an earlier version has none
  // (`states` false).
  bool states = false;
  bool list_found = false;
  uint8_t list_before[32] = {};
  uint8_t list_after[32] = {};
  uint8_t hsm_before[32] = {};
  uint8_t hsm_after[32] = {};
};
// The change of `kind` of token `id` against `list` (as found; `after` as
// the change writes it): its states filled. False when a digest cannot be had.
[[nodiscard]] bool change_of(ChangeKind kind, const char* id, const TokenList& found, const TokenList& after,
                             Change* out);
// Parses a record's text; false with what is wrong in `why` when it does not
// hold together (cut short, edited, or not one at all).
[[nodiscard]] bool parse_change(const quarzel::SecretBytes& text, Change* out, char (&why)[96]);
// Writes the record (owner-only): 0 or 0x520.
[[nodiscard]] uint32_t begin_change(const Change& c);
// Removes it once the change is over (or has left nothing behind).
void end_change();
// How a record was settled.
enum class Settled { none, forward, back };
// Finishes or undoes the change a killed process left, if any, against the
// list as it stands (the caller holds its lock and no other of the HSM's),
// and removes its record. Forward only when the disk holds the state the
// change wrote, back only when it holds the state it found. 0; or 6 with the
// record named when it does not hold together or the disk holds neither
// state; or the code of a file that stays busy. Either way the record is
// then left as it is, and no change may start.
[[nodiscard]] uint32_t settle_change(const TokenList& list, Settled* how = nullptr);
// After a change failed between its record and its end: settles it against
// the list as the disk now holds it (a write that failed may or may not have
// gone through), keeping the first failure as this thread's file error.
// `rc` when the change is undone (or its record stays for later), 0 when the
// disk shows it done.
[[nodiscard]] uint32_t settle_after_failure(TokenListEdit& edit, uint32_t rc);
// Opens a change of the token list: its lock, a change a killed process
// left settled, and a list a rewrite would lose nothing of. 0 or the code.
[[nodiscard]] uint32_t open_list_change(TokenListEdit& edit, ListRead* read);
// Sets the HSM record as a reset leaves it: no tokens, the default maxima,
// uninitialised, the administrator PIN the HSM's serial number.
void reset_record(HSM_ADMIN_CFG& rec);

// Start-up housekeeping of the HSM's folder, done only when nobody is
// changing the token list (never waited for): the temporary files of killed
// writers, a change a killed process left, and the record's token count
// (`count`, as just read) set to the list's.
void tidy_hsm_folder(uint8_t count);

// Writes the list's token count into the HSM record, under its writer lock.
// A failure leaves the old count, which the next start-up puts right:
// nothing relies on it.
void store_token_count(uint8_t count);

}  // namespace swd
