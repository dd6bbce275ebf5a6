// The token list, and the token files a change of it holds and releases.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "quarzel/secure.h"
#include "swhsm/swd.h"

namespace swd {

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
  // The HSM's folder the list is in, held since begin().
  [[nodiscard]] const oxlu::FolderRef& folder() const { return hsm_; }
  // 0, or 6 with the list named when a rewrite would lose what its problem
  // says: every writer asks before it changes anything.
  [[nodiscard]] uint32_t require_whole() const;
  // Writes the list: 0 or the write's code.
  [[nodiscard]] uint32_t commit();
  // The same in two steps (oxlu::WriteLock::prepare, install): the new list
  // written and synced beside the list, then renamed over it. Whatever can
  // fail for want of room fails in prepare(); install() is the commit.
  [[nodiscard]] uint32_t prepare();
  [[nodiscard]] uint32_t install();
  // Reads the list again as it stands on disk (after a failed commit, whose
  // write may or may not have gone through).
  [[nodiscard]] ListRead reread(uint32_t* code);
  // After a failed install(): whether the disk holds the list this edit
  // wrote (renamed in place, its folder not synced), read again.
  [[nodiscard]] bool stands();
  // After a failed install(): whether the list's name no longer leads to
  // the file the edit read (a rename went through, its folder not synced).
  // A look at the name alone (fstatat): no descriptor wanted.
  [[nodiscard]] bool replaced() const;

 private:
  [[nodiscard]] ListRead read(uint32_t* code);
  oxlu::FolderRef hsm_;
  oxlu::WriteLock lock_;
  TokenList list_;
  struct stat found_ {};  // the list's file as read (st_ino 0: none)
};

// Adds a new token to the list under the next ID that the list does not
// name, no folder holds and, with the store bound, whose store folder
// holds nothing (from the larger of the count and the sequence on). 0, or 6
// when the list is full.
[[nodiscard]] uint32_t add_token(TokenList* list, const oxlu::FolderRef& hsm, const uint8_t* sn, char (&id)[17]);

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
  // The file held for `id` (taken), read whole: an OXLU_* result. What it
  // found (that very file, or none) is what remove_all() may remove of it.
  [[nodiscard]] int read(const char* id, quarzel::SecretBytes* out);
  // Removes the files of the tokens held (their records, lock companions
  // and dead writers' temporary files) and then their folders; a folder
  // holding anything else stays, named. A record read() found goes only
  // while its name still names that very file: one put in its place since
  // (or where none was found) stays, named. The caller has announced the
  // change (TokenFileChange). True when every record is gone, but for those
  // left().
  [[nodiscard]] bool remove_all();
  // Whether remove_all() left a token's record as it is, named as the
  // thread's file error: its folder is a link, and the file behind it (and
  // the link) not the HSM's to remove.
  [[nodiscard]] bool left() const;

 private:
  struct Held;
  std::unique_ptr<Held> held_;
};

// Removes what the software store holds of tokens the HSM released (their
// store folders), with the store bound: 0, or the code of a store that
// stays busy or cannot be removed (a later settling tries again). A store
// left as it is for the operator (its objects and all, named as the
// thread's file error) sets *left and counts as released.
[[nodiscard]] uint32_t release_stores(const uint8_t (&ids)[SWD_MAX_TOKENS][16], size_t n, bool* left);

}  // namespace swd
