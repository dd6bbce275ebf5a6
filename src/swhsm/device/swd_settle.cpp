// Settling the record a killed or failed token change left
// (TknUser.pending), and the start-up housekeeping of the HSM's folder.
//
// A change writes its record before the token list changes and removes it
// when it is over; the list's save is its commit. Whoever next holds the
// list's writer lock finds a record only when its writer died or failed,
// and settles it by the states the record names as its own:
//   forward, when the disk holds the state the change wrote (the list it
//     wrote; for a reset, the HSM record as found or as reset): a deletion
//     or reset releases its tokens' files and store folders, a reset's HSM
//     record is reset;
//   back, when the disk holds the state the change found (the list as it
//     was): a creation's token file (only the one it wrote) and new store
//     go, anything else was never changed.
// In any other state (a list or HSM record put back from a backup, edited,
// or written by another hand since) the record is named with the reason and
// left: it blocks every token change until an operator removes it. A
// record of an earlier version, which names no state, is settled only where
// that removes and resets nothing; otherwise it is named and left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "digest.h"
#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "oxlu/kept.h"
#include "oxlu/notice.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swd_stamp.h"
#include "swhsm/sto.h"

namespace swd {
namespace {

uint32_t change_path(char (&path)[SWD_PATH_LEN]) { return hsm_file(HsmFile::change, path); }

bool same(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 32) == 0; }

// A look's settling (settle_init_at_look) names nothing: what it cannot
// settle is named at the next change or start-up. The gate's
// (settle_waiting_init) keeps why, for the failure it names.
thread_local bool t_look = false;
thread_local char* t_look_why = nullptr;

uint32_t leave(const char* path, const char* why) { return leave_record(path, why); }

// Whether the list names any of the change's tokens.
bool names_any(const TokenList& list, const Change& c) {
  for (size_t i = 0; i < c.n; ++i) {
    if (list.names(c.ids[i])) return true;
  }
  return false;
}

// Why a record's claim on the list `list_file` (`found`: it is the one its
// change found; `wrote`: the one it wrote) is none a change of its kind
// makes, in `why`; false when there is none. A creation names one token,
// which the list it found leaves out and the list it wrote names; a
// deletion names one, which the list it found names and the list it wrote
// leaves out; a reset releases the tokens its list found and writes a list
// of none. A record that claims otherwise (one put there by hand, naming a
// listed token beside a digest of the list as it stands) is no change's of
// this HSM, and settling it would remove a live token.
bool beyond_its_change(const char* list_file, const TokenList& list, const Change& c, bool found, bool wrote,
                       char (&why)[2 * SWD_PATH_LEN]) {
  const bool create = c.kind == ChangeKind::create;
  if (c.kind != ChangeKind::reset && c.n != 1) {
    std::snprintf(why, sizeof why, "it names %zu tokens, where a %s names one", c.n, create ? "creation" : "deletion");
    return true;
  }
  for (size_t i = 0; i < c.n; ++i) {
    // A creation's token is listed once it is made; a deletion's or a
    // reset's until it is released.
    const bool listed = list.names(c.ids[i]);
    const char* state = found && listed == create ? "found" : wrote && listed != create ? "wrote" : nullptr;
    if (state == nullptr) continue;
    std::snprintf(why, sizeof why, "%s is the list its change %s, yet it %s %.16s, which the change %s", list_file,
                  state, listed ? "names" : "does not name", reinterpret_cast<const char*>(c.ids[i]),
                  create ? "made" : "released");
    return true;
  }
  if (wrote && c.kind == ChangeKind::reset && list.count() != 0) {
    std::snprintf(why, sizeof why, "%s is the list its reset wrote, yet it names %u tokens", list_file, list.count());
    return true;
  }
  return false;
}

// Whether the record that stands at `path` (`st`, as an lstat found it) is
// one the HSM may act on: its folder's owner's or the running user's (a
// record root writes in another user's folder is that user's). Anyone else
// (a user who may only add files to a folder open to all) wrote no change of
// this HSM: false, with who it belongs to in `why`.
bool record_of_ours(const oxlu::Folder& hsm, const struct stat& st, char (&why)[2 * SWD_PATH_LEN]) {
  if (st.st_uid == hsm.uid() || st.st_uid == ::geteuid()) return true;
  char dir[SWD_PATH_LEN];
  if (hsm_dir(dir) != 0) dir[0] = '\0';
  std::snprintf(why, sizeof why,
                "it belongs to uid %u, not to uid %u who owns %s nor to uid %u who runs this: no change of this HSM "
                "wrote it",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(hsm.uid()), dir,
                static_cast<unsigned>(::geteuid()));
  return false;
}

// Whether token `id`'s record is there, in the HSM's folder held.
bool token_file_there(const oxlu::Folder& hsm, const char* id) {
  char record[40];
  struct stat st {};
  return std::snprintf(record, sizeof record, "%.16s/TknUser.cfg", id) > 0 &&
         ::fstatat(hsm.fd(), record, &st, 0) == 0;
}

// Whether any of the change's tokens still has its record on disk.
bool any_token_file(const oxlu::Folder& hsm, const Change& c) {
  for (size_t i = 0; i < c.n; ++i) {
    char id[17] = {};
    std::memcpy(id, c.ids[i], 16);
    if (token_id_ok(c.ids[i]) && token_file_there(hsm, id)) return true;
  }
  return false;
}

// Undoes a creation: its token file goes when it is the one the creation
// wrote (one found in its place, put there by hand since, stays, named),
// and so does the store it made, when it holds nothing else. 0 once nothing
// of the creation is left to undo, else the code of what stays busy.
uint32_t undo_creation(const Change& c) {
  char id[17] = {}, file[SWD_PATH_LEN];
  std::memcpy(id, c.ids[0], 16);
  if (token_cfg_file(id, file) != 0) return 0;  // no such file can exist
  HeldTokenFiles held;
  if (const uint32_t rc = held.take(id); rc != 0) return rc;
  quarzel::SecretBytes text;
  const int rf = held.read(id, &text);
  if (rf != OXLU_OK && rf != OXLU_E_NOENT) return read_error(rf, SWD_ERR_TKN_CFG);
  uint8_t now[32];
  if (rf == OXLU_OK && (!swhsm::sha256(text.data(), text.size(), now) || !quarzel::ct_equal(now, c.made, sizeof now))) {
    oxlu_notice("%s is not the file the creation of %s wrote: it is left as it is", file, id);
  } else {
    // Announced like any token file change: a process still holding a
    // session on it finds it gone at its next use.
    TokenFileChange announce;
    if (announce.status() != 0) return announce.status();
    if (!held.remove_all()) return SWD_ERR_TKN_CFG;
    if (announce.finish() != 0) return SWD_ERR_TKN_CFG;
  }
  if (!store_bound()) return 0;
  // A store left as it is holds objects: not the creation's.
  const uint32_t rc = sto::withdraw_new_token_store(hsm_info().HsmSn, id);
  return rc == STO_ERR_LEFT ? 0 : rc;
}

// Finishes a deletion or reset: the files and store folders of the tokens
// it released go (what is not the HSM's to remove stays, named). 0, or the
// code of what stays (busy), for a later try.
uint32_t release_tokens(const Change& c) {
  HeldTokenFiles held;
  if (const uint32_t rc = held.take_all(c.ids, c.n); rc != 0) return rc;
  {
    TokenFileChange announce;
    if (announce.status() != 0) return announce.status();
    if (!held.remove_all()) return SWD_ERR_TKN_CFG;
    if (announce.finish() != 0) return SWD_ERR_TKN_CFG;
  }
  bool left = false;
  return release_stores(c.ids, c.n, &left);
}

// A record of an earlier version: settled only where nothing is removed or
// reset (a creation the list names, or whose file is gone; a deletion or
// reset whose tokens the list still names, or whose files are all gone).
uint32_t settle_earlier(const oxlu::Folder& hsm, const char* path, const TokenList& list, const Change& c,
                        Settled* how) {
  const bool named = names_any(list, c);
  const bool nothing_left = c.kind == ChangeKind::create ? named || !any_token_file(hsm, c)
                                                         : named || (c.n != 0 && !any_token_file(hsm, c));
  if (!nothing_left) {
    return leave(path, "it is of an earlier form, which cannot tell the token list its change found from one put "
                       "back since");
  }
  *how = named == (c.kind == ChangeKind::create) ? Settled::forward : Settled::back;
  end_change();
  return 0;
}

}  // namespace

uint32_t leave_record(const char* path, const char* why) {
  if (t_look && t_look_why != nullptr) std::snprintf(t_look_why, kInitWhyLen, "%s cannot be settled: %s", path, why);
  if (t_look) return SWD_ERR_FAILED;
  oxlu_notice("%s cannot be settled: %s; it is left as it is", path, why);
  oxlu_note_problem(
      "%s cannot be settled: %s; no token is created, deleted, relabelled or reset until an operator removes it",
      path, why);
  return SWD_ERR_FAILED;
}

uint32_t settle_change(const TokenList& list, Settled* how) {
  Settled ignored = Settled::none;
  if (how == nullptr) how = &ignored;
  *how = Settled::none;
  char path[SWD_PATH_LEN];
  if (change_path(path) != 0) return 0;
  oxlu::FolderRef hsm;
  if (const int held = hsm_folder(&hsm); held != OXLU_OK) return held == OXLU_E_NOENT ? 0 : SWD_ERR_TKN_LIST;
  const char* name = hsm_file_name(HsmFile::change);
  // Whose it is, before it is read and after (the same file): a record that
  // is not the HSM's own is never acted on, nor removed.
  struct stat before {}, after {};
  char whose[2 * SWD_PATH_LEN];
  if (::fstatat(hsm->fd(), name, &before, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return 0;  // none
  if (S_ISREG(before.st_mode) && !record_of_ours(*hsm, before, whose)) return leave(path, whose);
  quarzel::SecretBytes text;
  const int rf = read_own_file(oxlu::At{hsm, name}, &text);
  if (rf == OXLU_E_NOENT) return 0;
  if (rf == OXLU_OK && (::fstatat(hsm->fd(), name, &after, AT_SYMLINK_NOFOLLOW) != 0 ||
                        after.st_dev != before.st_dev || after.st_ino != before.st_ino)) {
    return leave(path, "it was replaced while it was read");
  }
  if (rf != OXLU_OK) {
    if (t_look) return SWD_ERR_FAILED;
    // Said at start-up too, where nothing else would: no change goes on
    // until the record can be read.
    char why[SWD_PATH_LEN + 128];
    if (oxlu_file_error(why, sizeof why) != 0) oxlu_notice("%s", why);
    return read_error(rf, SWD_ERR_FAILED);
  }
  Change c;
  char why[96];
  if (!parse_change(text, &c, why)) {
    if (t_look) return SWD_ERR_FAILED;
    oxlu_notice("%s is damaged: %s; it is left as it is", path, why);
    oxlu_note_problem("%s is damaged: %s; no token is created, deleted or reset until it is mended or removed",
                      path, why);
    return SWD_ERR_FAILED;
  }
  if (c.kind == ChangeKind::init) return settle_init(path, list, c, how);
  if (t_look) return 0;  // another kind's record waits for the next change
  if (!c.states) return settle_earlier(*hsm, path, list, c, how);

  char list_file[SWD_PATH_LEN], admin_file[SWD_PATH_LEN], reason[2 * SWD_PATH_LEN];
  if (hsm_file(HsmFile::token_list, list_file) != 0 || hsm_file(HsmFile::admin, admin_file) != 0) return 0;
  const bool found = list.exists ? c.list_found && same(list.digest, c.list_before) : !c.list_found;
  const bool wrote = list.exists && same(list.digest, c.list_after);
  if (!found && !wrote) {
    std::snprintf(reason, sizeof reason, "%s is neither the list its change found nor the one it wrote", list_file);
    return leave(path, reason);
  }
  if (beyond_its_change(list_file, list, c, found, wrote, reason)) return leave(path, reason);
  // A list the commit left as it was (a reset of an HSM that had no token)
  // cannot tell: the HSM record, which a reset writes only once committed,
  // does. So does it whether a committed reset's record is its own.
  Settled way = found ? Settled::back : Settled::forward;
  if (c.kind == ChangeKind::reset && wrote) {
    AdminEdit rec;
    if (const uint32_t rc = rec.begin(); rc != 0) return rc;  // the record stays for a later try
    const bool hsm_found = same(rec.digest(), c.hsm_before);
    const bool hsm_wrote = same(rec.digest(), c.hsm_after);
    if (found) way = hsm_wrote && !hsm_found ? Settled::forward : Settled::back;
    if (way == Settled::forward && !hsm_found && !hsm_wrote) {
      std::snprintf(reason, sizeof reason, "%s is neither the HSM record its reset found nor the one it wrote",
                    admin_file);
      return leave(path, reason);
    }
    if (way == Settled::forward && !hsm_wrote) {
      reset_record(rec.record());
      if (const uint32_t rc = rec.commit(); rc != 0) return rc;
    }
  }
  // Until it is settled the record stays, and no other change may write
  // its own over it.
  uint32_t rc = 0;
  if (way == Settled::forward && c.kind != ChangeKind::create) rc = release_tokens(c);
  if (way == Settled::back && c.kind == ChangeKind::create) rc = undo_creation(c);
  if (rc != 0) return rc;
  *how = way;
  end_change();
  return 0;
}

bool settle_init_at_look() {
  if (t_look) return false;  // not within a look's own settling
  oxlu::FolderRef hsm;
  if (hsm_folder(&hsm) != OXLU_OK) return false;
  struct stat st {};
  if (::fstatat(hsm->fd(), hsm_file_name(HsmFile::change), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // What the look itself meets is what it says.
  const oxlu::KeepFileError keep;
  TokenListEdit edit;
  uint32_t code = 0;
  if (edit.begin(&code, Wait::no) == ListRead::failed) return false;
  t_look = true;
  Settled how = Settled::none;
  (void)settle_change(edit.list(), &how);
  t_look = false;
  return how != Settled::none;
}

bool settle_waiting_init(char (&why)[kInitWhyLen]) {
  if (t_look) return false;  // not within a look's own settling
  // What stops it is kept as the reason; the thread's file error is the
  // caller's again after.
  const oxlu::KeepFileError keep;
  oxlu_clear_file_error();
  TokenListEdit edit;
  uint32_t code = 0;
  if (edit.begin(&code, Wait::bounded) == ListRead::failed) {
    if (oxlu_file_error(why, sizeof why) == 0) std::snprintf(why, sizeof why, "the token list cannot be had");
    return false;
  }
  t_look = true;
  t_look_why = why;
  Settled how = Settled::none;
  const uint32_t rc = settle_change(edit.list(), &how);
  t_look = false;
  t_look_why = nullptr;
  if (how != Settled::none) return true;
  if (rc != 0 && why[0] == '\0' && oxlu_file_error(why, sizeof why) == 0) {
    std::snprintf(why, sizeof why, "it could not be settled (0x%x)", static_cast<unsigned>(rc));
  }
  return rc == 0;
}

uint32_t settle_after_failure(TokenListEdit& edit, uint32_t rc) {
  const oxlu::KeepFileError first;  // what failed is what is reported
  uint32_t code = 0;
  if (edit.reread(&code) == ListRead::failed) return rc;  // the record stays: the next change settles it
  Settled how = Settled::none;
  (void)settle_change(edit.list(), &how);
  return how == Settled::forward ? 0 : rc;
}

uint32_t open_list_change(TokenListEdit& edit, ListRead* read) {
  uint32_t rc = 0;
  *read = edit.begin(&rc);
  if (*read == ListRead::failed) return rc;
  if ((rc = settle_change(edit.list())) != 0) return rc;
  return edit.require_whole();
}

void reset_record(HSM_ADMIN_CFG& rec) {
  rec.TokenCount = 0;
  rec.MaxTokenCount = SWD_MAX_TOKENS;
  rec.LoginFailCount = 0;
  rec.MaxLoginFailCount = SWD_DEFAULT_MAX_FAILS;
  rec.HsmStatus = ZEB_DEVICE_HSM_UNINIT;
  std::memset(rec.Pin, 0, sizeof rec.Pin);
  std::memcpy(rec.Pin, rec.HsmSn, 16);
  rec.u32PinLen = 16;
}

uint32_t store_token_count(uint8_t count) {
  auto edit = [count](HSM_ADMIN_CFG& rec, bool* write) -> uint32_t {
    *write = rec.TokenCount != count;
    rec.TokenCount = count;
    return 0;
  };
  return update_admin(edit);
}

namespace {

// Names, once per start-up, the folders of the device's ID form that hold a
// token record the list does not name (a list put back from an older
// backup, say): they stay as they are, and their IDs are never handed out.
void name_unlisted_tokens(const oxlu::Folder& hsm, const TokenList& list) {
  char list_file[SWD_PATH_LEN];
  if (hsm_file(HsmFile::token_list, list_file) != 0) return;
  const int dfd = oxlu::open_with_room([&] { return ::openat(hsm.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (d == nullptr) {
    if (dfd >= 0) ::close(dfd);
    return;
  }
  while (const dirent* e = readdir(d)) {
    if (!device_id_form(e->d_name) || std::strlen(e->d_name) > 16) continue;
    uint8_t id[16] = {};
    std::memcpy(id, e->d_name, std::strlen(e->d_name));
    char file[SWD_PATH_LEN];
    if (list.names(id) || token_cfg_file(e->d_name, file) != 0 || !token_file_there(hsm, e->d_name)) continue;
    oxlu_notice("%s holds a token that %s does not name: it is left as it is", file, list_file);
  }
  closedir(d);
}

}  // namespace

void tidy_hsm_folder(uint8_t count) {
  oxlu::FolderRef hsm;
  if (hsm_folder(&hsm) != OXLU_OK) return;
  (void)oxlu::remove_dead_temps(hsm, is_hsm_file_name);
  TokenListEdit edit;
  uint32_t rc = 0;
  if (edit.begin(&rc, Wait::no) == ListRead::failed) return;
  const TokenList& list = edit.list();
  if (settle_change(list) != 0) return;
  if (count != list.count()) (void)store_token_count(list.count());  // refreshes the cache; nothing relies on it
  for (const auto& listed : list.tokens.TknId) {  // every slot: an emptied one may come before a token's
    char id[17] = {};
    std::memcpy(id, listed, 16);
    if (id[0] == '\0') continue;
    // A token folder the HSM may not use is named when the token is.
    const oxlu::KeepFileError keep;
    // Walked from the HSM's folder held, and let go of after: a start-up
    // keeps no token's folder it did not use.
    oxlu::FolderRef folder;
    if (token_id_ok(listed) && oxlu::open_folder_in(hsm, id, &folder) == OXLU_OK) {
      (void)oxlu::remove_dead_temps_of(oxlu::At{folder, "TknUser.cfg"});
    }
  }
  name_unlisted_tokens(*hsm, list);
}

}  // namespace swd
