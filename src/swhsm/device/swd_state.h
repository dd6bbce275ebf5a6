// The software device's state, its small helpers, its sessions and the
// token keys a session keeps: private to the device.
#pragma once

#include <sys/stat.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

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
// Tells this thread's creator (SWD_SetTokenListedHook) that the list naming
// the token `id` is about to be renamed into place.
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

// Takes a slot's mutex only when no thread holds it, this one included: for
// a sweep that must neither wait for a session in a call nor touch the one
// its own thread is in. True when taken (leave it with the other).
[[nodiscard]] bool try_slot_of_another(int slot) noexcept;
void leave_slot_of_another(int slot) noexcept;

// Frees every device session slot (device finalisation).
void close_all_sessions();

// ---- Which token a session stands on (swd_identity.cpp) --------------------
// A token made anew under an ID (a reset's default token, one deleted and
// created again, one re-initialised) is told from the token the ID named
// before by its keys, which only such a making changes. Each token session
// keeps a digest of the keys its token had when it was opened. All of these
// only under the slot's mutex.

// Makes the token of `mac` and `mk` the slot's (an open, or the session's
// own renewal of the keys); false when the digest cannot be had.
[[nodiscard]] bool note_session_token(int slot, const uint8_t* mac, const uint8_t* mk);
// The slot no longer holds a token session (close, an HSM session).
void forget_session_token(int slot);
// 0 when the keys are those of the slot's token (or the slot holds no token
// session), SWD_ERR_SESSION_HANDLE when they are another token's.
[[nodiscard]] uint32_t same_session_token(int slot, const uint8_t* mac, const uint8_t* mk);
[[nodiscard]] bool holds_session_token(int slot);
// In a child process: the parent's digests are forgotten.
void forget_parent_tokens();

// ---- A session's token keys (swd_keycache.cpp) -----------------------------

// The MAC key and wrapping key of a pinned session's token, from the
// session's copy while the token file is the one it came from and holds the
// same bytes, else from the file (its read's code on failure). Either output
// may be null. SWD_ERR_SESSION_HANDLE, with nothing given, once the file
// holds another token (or none). The caller checks the session's login
// first.
uint32_t session_token_keys(const SessionPin& pin, uint8_t* mac, uint8_t* mk);
// Whether a pinned session still stands on its token: 0, or
// SWD_ERR_SESSION_HANDLE when the token's file is gone or holds another
// token. Costs what a use of the session's keys costs: nothing while the
// change stamp stands as at the last check. A file it cannot read (busy,
// damaged) tells nothing: 0, and the next check reads it again.
[[nodiscard]] uint32_t session_token_check(const SessionPin& pin);
// No file stands at the token's path (its folder included): the token is
// gone, deleted or never made.
[[nodiscard]] bool token_file_gone(const char* id);
// Wipes a slot's copy of its token's keys (the slot's record changed).
void forget_session_keys(int slot);
// Wipes a slot's copy of its token's keys and keeps what its last check
// found of its token (the session's login changed, not its token).
void drop_session_keys(int slot);
// This process's count of its own token file writes, taken before a look at
// a token file.
[[nodiscard]] uint64_t token_writes_now();
struct StampSeen;  // swd_stamp.h
// Notes for a held slot that its token file stood, as `st` (looked at after
// the stamp `stamp`, before the file was read), holding the session's token:
// its next checks cost nothing while the stamp stands.
void watch_session_token(int slot, StampSeen stamp, const struct stat& st, uint64_t writes);
// Whether a slot holds such a copy (for the test seams).
bool session_keys_held(int slot);
// The session's keys taken from its token file again, whatever the copy
// says (the store's guard, once the file it came from was replaced): 0
// when they are still its token's; else as session_token_keys.
[[nodiscard]] uint32_t session_token_keys_again(const SessionPin& pin);

// ---- The store's guard of a write (swd_write_guard.cpp) ---------------------

// Notes, on this thread, for the store's look under its lock, the token
// file whose keys were just handed out to slot `slot` (of token `tkn_id`):
// its device and inode, and its change time and size, as found when it was
// read; `kept` when the slot keeps it open.
void note_keys_handed(int slot, const uint8_t* tkn_id, dev_t dev, ino_t ino, const timespec& ctime, off_t size,
                      bool kept);
// Gives the store the device's guard of its writes, or takes it back.
void bind_write_guard(bool bound);

// Raises this process's count of its own token file writes at both ends of
// a write: a copy checked while the write was under way is not used
// unchecked after it.
struct LocalTokenWrite {
  LocalTokenWrite() noexcept;
  ~LocalTokenWrite();
  LocalTokenWrite(const LocalTokenWrite&) = delete;
  LocalTokenWrite& operator=(const LocalTokenWrite&) = delete;
};

// In a child process (SWD_ForgetParentState): the parent's copies of token
// keys are wiped and let go of, their descriptors left open; the parent's
// started device and its cached HSM information are forgotten, with a new
// lock.
void forget_parent_keys();
void forget_parent_device();

}  // namespace swd
