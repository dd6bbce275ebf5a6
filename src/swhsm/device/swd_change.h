// The record of a token creation, deletion, initialisation or HSM reset
// under way, and the start-up housekeeping of the HSM's folder.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "oxlu/folder.h"
#include "quarzel/secure.h"
#include "swd_list.h"

namespace swd {

// ---- Changes under way (swd_change.cpp) ------------------------------------

// What a token creation, deletion, initialisation or HSM reset is about to
// do, recorded in P "SwHsm/" "TknUser.pending" before the list changes (the
// list's save is the change's commit) and removed when it is over. The
// caller holds the list's writer lock throughout.
enum class ChangeKind { create, remove, reset, init };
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
  // An initialisation's (swd_init_record.cpp): the SHA-256 of the token file
  // as found and as written, and of the token's object list as found and as
  // its wipe writes it (`wipes` false: no object goes).
  uint8_t cfg_before[32] = {};
  uint8_t cfg_after[32] = {};
  bool wipes = false;
  uint8_t obj_before[32] = {};
  uint8_t obj_after[32] = {};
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
// Removes it once the change is over (or has left nothing behind): false
// when it stays (it then settles, to the same end, at the next look).
bool end_change();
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
// A look at the token files (a session's check that found the change stamp
// unsettled, a token's information, the list): a record an initialisation
// left (killed, or its put-back refused) is settled first, so that the look
// finds the token as it was or initialised, never between. Only when the
// list's lock is free at once (a change under way settles it itself), and
// only an initialisation's record: the others wait for the next change or
// start-up. One look (fstatat) when there is no record. True when a record
// was settled.
bool settle_init_at_look();
// ---- The gate of a token's reads and writes (swd_init_gate.cpp) ---------------

// Whether the record of an initialisation of token `id` waits
// (TknUser.pending, Change=init, naming it, the HSM's own): one look
// (lstat) when there is no record; read and parsed only when there is one.
// `unknown`: there is one that cannot be read now (busy, no descriptor
// left). A look only, safe under any lock: under the token file's reader or
// writer lock, `none` means no initialisation of that token is left
// unsettled (a killed one writes its record before its first rename, under
// that file's writer lock).
enum class InitWait { none, waits, unknown };
[[nodiscard]] InitWait init_waiting(const char* id);
// The gate of every read of token `id`'s PINs or keys from its file, and of
// every write of it, called while this thread holds no lock of the token
// file's, the change stamp's or the store's: where an initialisation's
// record waits for the token, it is settled here, the list's lock waited
// for as every change waits (Wait::bounded). 0 once none waits; else
// SWD_ERR_FAILED, with one line naming the record and that the
// initialisation of the token waits to be settled (also this thread's file
// error), and nothing read, counted or written.
[[nodiscard]] uint32_t settle_init_of(const char* id);
// Names, as the gate does, the record of `id`'s initialisation that waits
// (`why`: what keeps it from being settled): SWD_ERR_FAILED.
uint32_t init_waits_failure(const char* id, const char* why);
// The gate's settling (swd_settle.cpp): the list's writer lock waited for
// (bounded), then a record an initialisation left settled as a look settles
// it. False, with what stopped it in `why`, when the lock could not be had
// or the record stays.
inline constexpr size_t kInitWhyLen = 4 * SWD_PATH_LEN;
[[nodiscard]] bool settle_waiting_init(char (&why)[kInitWhyLen]);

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

// ---- A token's initialisation (swd_init_record.cpp) --------------------------

// The name, in the token's folder, under which an initialisation keeps the
// token file it found (a hard link) until it is over: what its record
// settles back from.
inline constexpr char kFoundTokenFile[] = "TknUser.cfg.found";
// The token file an initialisation found, kept under that name from before
// its first rename until it is over, by the change itself: the link it made
// is known by its device and inode, so that nothing past the commit wants a
// descriptor, and nothing put at that name since is touched.
class FoundTokenFile {
 public:
  // Links the token file `id` (as read under its writer's lock held,
  // SHA-256 `found`): 0, or 0x520 named (a file of another in the way).
  [[nodiscard]] uint32_t keep(const char* id, const uint8_t (&found)[32]);
  // Renames the link back over the token file and syncs the folder: true
  // once it is in place.
  [[nodiscard]] bool put_back();
  // Removes the link (the change is over): true once it is gone.
  [[nodiscard]] bool drop();

 private:
  oxlu::FolderRef folder_;
  struct stat made_ {};
  char id_[17] = {};
  bool kept_ = false;
};
// Settles an initialisation's record against the list as it stands (its
// lock held): see swd_init_record.cpp. As settle_change.
[[nodiscard]] uint32_t settle_init(const char* path, const TokenList& list, const Change& c, Settled* how);
// Names a record at `path` that stays, and why: 6.
uint32_t leave_record(const char* path, const char* why);

// Start-up housekeeping of the HSM's folder, done only when nobody is
// changing the token list (never waited for): the temporary files of killed
// writers, a change a killed process left, and the record's token count
// (`count`, as just read) set to the list's.
void tidy_hsm_folder(uint8_t count);

// Writes the list's token count into the HSM record, under its writer lock.
// A failure leaves the old count, which the next start-up puts right:
// nothing relies on it. 0, the record's code, or SWD_ERR_CHANGE_UNFINISHED
// when the record was renamed in place but its folder could not be synced
// (named): a change that wrote it then fails, said as standing.
[[nodiscard]] uint32_t store_token_count(uint8_t count);

}  // namespace swd
