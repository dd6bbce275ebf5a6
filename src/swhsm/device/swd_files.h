// The software HSM's files, as the device's operations see them: their
// names, how each record is read, checked and written, the token list, and
// the record of a change under way. Every file of the device goes through
// here, so that the rules hold for each by construction:
//
// - A reader takes the line ends and blanks that editors leave (a CR before
//   a line feed; blanks after a name, serial number or path).
// - A record that lacks a line, stops short of its end or does not parse is
//   refused as damaged, naming the file and what is wrong; nothing writes
//   over it.
// - Start-up removes only what an interrupted change of this HSM provably
//   left: what the record of the change names. Anything else stays, at most
//   named.
// - A token ID is never handed out over a token the list names or whose
//   folder is there.
#pragma once

#include "oxlu/scan.h"
#include "swd_internal.h"

namespace swd {

// ---- Reading any of them (swd_records.cpp) -------------------------------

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

// ---- Names and paths (swd_paths.cpp) -------------------------------------

// The files of the HSM's folder P "SwHsm/".
enum class HsmFile { admin, token_list, change, stamp };
// P "SwHsm/" and P "SwHsm/" name: 0 or 0x150.
[[nodiscard]] uint32_t hsm_dir(char (&out)[SWD_PATH_LEN]);
[[nodiscard]] uint32_t hsm_file(HsmFile f, char (&out)[SWD_PATH_LEN]);
// Whether `name` is one of those files (by its name in the folder).
[[nodiscard]] bool hsm_file_name(const char* name);
// P "SwHsm/" id, a token's folder: 0 or 0x150.
[[nodiscard]] uint32_t token_dir(const char* id, char (&out)[SWD_PATH_LEN]);
// "Tkn%02d" of n, the form of every ID the device hands out.
void token_id_of(uint32_t n, char (&out)[17]);

// ---- Records (swd_records.cpp) -------------------------------------------

// Reads a token's record whole, under a reader's lock: 0, or 0x520 (or 0x50
// for an unusable ID or a missing folder) with the file and the reason noted
// as this thread's file error (missing, unreadable, busy, damaged).
[[nodiscard]] uint32_t read_token_cfg(const char* id, TKN_USER_CFG* out);

// A read-modify-write of HsmAdmin.cfg under its writer's lock, held from
// begin() until the edit is destroyed.
class AdminEdit {
 public:
  // Takes the lock and reads the record: 0, or 0x50 with the file and the
  // reason noted (missing, busy, damaged).
  [[nodiscard]] uint32_t begin();
  HSM_ADMIN_CFG& record() { return *rec_.get(); }
  // Writes the record and refreshes the cached HSM information: 0 or 0x50.
  [[nodiscard]] uint32_t commit();

 private:
  oxlu::WriteLock lock_;
  Wiped<HSM_ADMIN_CFG> rec_;
};

// The SHA-256 of a token record's text, as the writer writes it. False when
// the hash cannot be had.
[[nodiscard]] bool token_text_digest(const TKN_USER_CFG& cfg, uint8_t (&out)[32]);

// ---- The token list (swd_list.cpp) ---------------------------------------

// The list as read: the tokens it serves, in its order, and the sequence the
// next ID counts from (wider than the record's byte).
struct TokenList {
  ZEB_DEVICE_TKN_USER_LIST tokens{};
  uint32_t seq = 0;
  // What in the file a rewrite would lose (a duplicated or incomplete entry,
  // an entry too many, a line not understood), worded to follow the path:
  // "lists Tkn02 twice". Empty when nothing. Each is also noticed when read.
  char problem[160] = {};
  // Whether the list names `id` (16 bytes).
  [[nodiscard]] bool names(const uint8_t* id) const;
  // The number of tokens it serves.
  [[nodiscard]] uint8_t count() const;
};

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

// Adds a new token to the list under the next ID that the list does not name
// and no folder holds (from the larger of the count and the sequence on).
// 0, or 6 when the list is full.
[[nodiscard]] uint32_t add_token(TokenList* list, const uint8_t* sn, char (&id)[17]);

// ---- Changes under way (swd_change.cpp) ----------------------------------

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
};
// Writes the record: 0 or 0x520.
[[nodiscard]] uint32_t begin_change(const Change& c);
// Removes it once the change is over (or has left nothing behind).
void end_change();
// Finishes or undoes the change a killed process left, if any, against the
// list as it stands (the caller holds its lock and no other of the HSM's),
// and removes its record. 0; or 6 with the record named when it does not
// hold together; or the code of a file that stays busy. Either way the
// record is then left as it is, and no change may start.
[[nodiscard]] uint32_t settle_change(const TokenList& list);
// Sets the HSM record as a reset leaves it: no tokens, the default maxima,
// uninitialised, the administrator PIN the HSM's serial number.
void reset_record(HSM_ADMIN_CFG& rec);
// Removes a token's files (its record, lock companion and the temporary
// files of killed writers) and its folder; a folder holding anything else
// stays, named on standard error. The caller announces the change. True when
// the token's record is gone (false: busy, so a later try must finish it).
[[nodiscard]] bool remove_token_files(const char* id);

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
