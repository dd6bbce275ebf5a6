// The changes of the token list: token creation and deletion, and the reset
// of the HSM. Each takes the list's writer lock first and holds it to the
// end, settles what a killed change left, prepares everything it writes,
// records what it is about to do (TknUser.pending), and commits by saving
// the list; a failure before the commit is undone at once, a kill at the
// next settling. The steps between the writes are named for the tests'
// kills: "change recorded", "token file written", "token store made",
// "token list prepared", "token list saved", "HSM record reset", "files
// removed", "count saved".
#include <cstring>
#include <optional>

#include "oxlu/file.h"
#include "oxlu/notice.h"
#include "steps.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swd_stamp.h"
#include "swhsm/sto.h"

namespace swd {
namespace {

// The PIN a token created by PIN gets for both its users.
struct NewTokenPin {
  const uint8_t* pin;
  uint32_t len;
};

// Whether one more token fits, from the record and the listed count: 0, or
// the creating operation's code (with the reason noted).
using CountRule = uint32_t (*)(const HSM_ADMIN_CFG& rec, uint8_t listed);

// One more token, up to the record's maximum.
uint32_t one_more_token(const HSM_ADMIN_CFG& rec, uint8_t listed) {
  if (listed + 1 <= rec.MaxTokenCount) return 0;
  oxlu_note_problem("the HSM holds its maximum of %d tokens", rec.MaxTokenCount);
  return SWD_ERR_FAILED;
}

// The software store of a new token, made before the list names it: a
// listed token always has its store.
uint32_t make_token_store(const uint8_t* hsm_sn, const char* id) {
  PERSISTENCY_INPUT in{};
  std::memcpy(in.HsmSn, hsm_sn, sizeof in.HsmSn);
  std::memcpy(in.TknId, id, strnlen(id, sizeof in.TknId));
  return Sto_CreateTokenStorage(&in);
}

// Token creation shared by the three creating operations; `pin` null gives
// the defaults of a plain creation.
uint32_t create_token(CountRule count_rule, const NewTokenPin* pin, uint8_t* pTknId, uint8_t* token_sn) {
  // The list's lock first, held to the end: another creator's entry and
  // count go in before or after this one's, never in between.
  TokenListEdit edit;
  ListRead read;
  uint32_t rc = open_list_change(edit, &read);
  if (rc != 0) return rc;
  TokenList& list = edit.list();
  const TokenList found = list;
  Wiped<HSM_ADMIN_CFG> rec;
  if ((rc = GetHsmAdminCFG(rec.get())) != 0) return rc;
  if ((rc = count_rule(*rec.get(), list.count())) != 0) return rc;

  // Everything is prepared before anything is written, so that a refusal
  // leaves every file as it was.
  uint8_t sn[16];
  if (!random_digits(sn, sizeof sn)) return SWD_ERR_FAILED;
  char id[17];
  if ((rc = add_token(&list, edit.folder(), sn, id)) != 0) return rc;
  Wiped<TKN_USER_CFG> cfg;
  if ((rc = _swdev_setup_token_user_cfg(cfg.get(), sn, rec.HsmSn)) != 0) return rc;
  if (pin != nullptr) {
    std::memset(cfg.SuperUserPin, 0, 32);
    std::memset(cfg.NormalUserPin, 0, 32);
    if (pin->len != 0) {
      quarzel::copy_secret(cfg.SuperUserPin, pin->pin, pin->len);
      quarzel::copy_secret(cfg.NormalUserPin, pin->pin, pin->len);
    }
    cfg.u32SuperUserPinLen = pin->len;
    cfg.u32NormalUserPinLen = pin->len;
    cfg.TknStatus = ZEB_DEVICE_TKN_NORMALUSER_INIT;
  }
  Change change;
  if (!change_of(ChangeKind::create, id, found, list, &change) || !token_text_digest(*cfg.get(), change.made)) {
    return SWD_ERR_FAILED;
  }

  // The record of the change, the token's whole file (with its PINs), its
  // store, the list that makes it exist, the count: a kill or failure
  // anywhere leaves the whole token, or, once settled, none.
  // A record renamed in place whose folder could not be synced is settled
  // back at once, as every failure before the commit is.
  if ((rc = begin_change(change)) != 0) return settle_after_failure(edit, rc);
  swhsm::step("change recorded");
  if ((rc = _swdev_SetTokenUserCFG(id, cfg.get())) != 0) return settle_after_failure(edit, rc);
  swhsm::step("token file written");
  if (store_bound() && (rc = make_token_store(rec.HsmSn, id)) != 0) return settle_after_failure(edit, rc);
  swhsm::step("token store made");
  if ((rc = edit.prepare()) != 0) return settle_after_failure(edit, rc);
  // The ID is told before the rename that lists the token (install() renames,
  // then syncs the folder): a kill after the rename, in the sync say, leaves
  // no listed token whose ID was not told; one before it at most an ID told
  // of a creation that is then undone.
  notify_token_listed(id);
  swhsm::step("token list prepared");
  // A list renamed in place whose folder could not be synced stands (its
  // record is settled forward), and so does an HSM record whose count was
  // renamed in place, but the creation says the failure: the rename may not
  // outlive a crash. Its ID is given all the same, for the caller to
  // account for the token.
  bool unsynced = false;
  if ((rc = edit.install()) != 0) {
    if ((rc = settle_after_failure(edit, rc)) != 0) return rc;
    unsynced = true;
  }
  swhsm::step("token list saved");
  {
    std::optional<oxlu::KeepFileError> first;  // a sync's failure stays the one reported
    if (unsynced) first.emplace();
    unsynced = store_token_count(list.count()) == SWD_ERR_CHANGE_UNFINISHED || unsynced;
  }
  swhsm::step("count saved");
  end_change();
  std::memset(pTknId, 0, 16);
  std::memcpy(pTknId, id, std::strlen(id));
  if (token_sn != nullptr) std::memcpy(token_sn, sn, 16);
  return unsynced ? SWD_ERR_CHANGE_UNFINISHED : 0;
}

// Whether a commit whose write failed went through all the same: the disk
// holds the list the change wrote (the rename was done, a later step of the
// write failed), and it is not also the list the change found.
bool commit_stands(TokenListEdit& edit, const Change& c) {
  const oxlu::KeepFileError first;  // what failed is what is reported
  uint32_t code = 0;
  if (edit.reread(&code) != ListRead::ok) return false;
  const bool same_as_found = c.list_found && std::memcmp(c.list_before, c.list_after, sizeof c.list_after) == 0;
  return std::memcmp(edit.list().digest, c.list_after, sizeof c.list_after) == 0 && !same_as_found;
}

// The commit of a deletion or reset (`c`, whose list `edit` holds as it
// writes it), one sequence for both. Every lock is taken, every file read
// and a reset's HSM record prepared before anything changes (the HSM
// record's lock, the released tokens' files' locks, then the change
// stamp's), so that a refusal (a file held elsewhere or damaged, a full
// disk) changes nothing. Then the record of the change, the list's save (the
// commit), a reset's HSM record (put in place only after the commit, so that
// the record of the change tells a committed reset from one that never was,
// whatever the list was before), the tokens' files and their stores, the
// count. A failure before the commit is undone at once. One after it (or a
// commit whose write failed after its rename) leaves the change recorded, for
// the next start-up to finish: SWD_ERR_CHANGE_UNFINISHED, with the first
// failure kept as this thread's file error. A token's file or store that is
// not the HSM's to remove (behind a link, or a store holding a record that
// cannot be settled) stays, named, and the change, done, answers
// SWD_ERR_FILES_LEFT.
uint32_t commit_release(TokenListEdit& edit, Change& c) {
  const bool reset = c.kind == ChangeKind::reset;
  std::optional<oxlu::KeepFileError> first;  // made at the failure, kept through the clean-up
  const auto unfinished = [&first] {
    first.emplace();
    return SWD_ERR_CHANGE_UNFINISHED;
  };
  // What was left as it is for the operator (named), kept unless a failure
  // follows.
  std::optional<oxlu::KeepFileError> left;
  uint32_t rc = 0;
  bool committed = false;
  {
    AdminEdit rec;
    if (reset) {
      if ((rc = rec.begin()) != 0) return rc;
      std::memcpy(c.hsm_before, rec.digest(), sizeof c.hsm_before);
      reset_record(rec.record());
      if (!admin_text_digest(rec.record(), c.hsm_after)) return SWD_ERR_FAILED;
    }
    HeldTokenFiles held;
    if ((rc = held.take_all(c.ids, c.n)) != 0) return rc;
    TokenFileChange announce;
    if ((rc = announce.status()) != 0) return rc;
    if (reset && (rc = rec.prepare()) != 0) return rc;
    // A record renamed in place whose folder could not be synced is settled
    // back (below, the locks let go), as every failure before the commit is.
    if ((rc = begin_change(c)) == 0) {
      swhsm::step("change recorded");
      rc = edit.commit();
      committed = rc == 0;
      if (!committed && commit_stands(edit, c)) return unfinished();
    }
    if (committed) {
      swhsm::step("token list saved");
      if (reset) {
        if (rec.install() != 0) return unfinished();
        swhsm::step("HSM record reset");
      }
      if (!held.remove_all()) return unfinished();
      if (held.left()) left.emplace();
      if (announce.finish() != 0) return unfinished();
    }
  }
  if (!committed) return settle_after_failure(edit, rc);
  bool store_left = false;
  if (release_stores(c.ids, c.n, &store_left) != 0) return unfinished();
  if (store_left && !left) left.emplace();
  swhsm::step("files removed");
  if (!reset) {
    if (store_token_count(edit.list().count()) == SWD_ERR_CHANGE_UNFINISHED) return unfinished();
    swhsm::step("count saved");
  }
  end_change();
  return left ? SWD_ERR_FILES_LEFT : 0;
}

}  // namespace
}  // namespace swd

using namespace swd;

extern "C" uint32_t SWD_CreateToken(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_TOKEN_ID* pTknId,
                                    ZEB_DEVICE_TOKEN_SN* token_sn) {
  uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  if (pTknId == nullptr) return SWD_ERR_ARGUMENTS;
  return create_token(one_more_token, nullptr, pTknId, token_sn);
}

extern "C" uint32_t SWD_CreateDefaultToken(ZEB_DEVICE_HANDLE /*hHsmSession*/, ZEB_DEVICE_TOKEN_ID* pTknId,
                                           ZEB_DEVICE_TOKEN_SN* token_sn) {
  if (pTknId == nullptr) return SWD_ERR_ARGUMENTS;
  // Only on an HSM without tokens.
  auto rule = [](const HSM_ADMIN_CFG&, uint8_t listed) -> uint32_t { return listed != 0 ? SWD_ERR_HSM_CFG : 0; };
  return create_token(rule, nullptr, pTknId, token_sn);
}

extern "C" uint32_t SWD_CreateTokenByPin(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pTknPin, uint32_t u32TknPinLen,
                                         ZEB_DEVICE_TOKEN_ID* pTknId) {
  uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  if ((rc = check_new_pin(pTknPin, u32TknPinLen)) != 0) return rc;  // before anything is created
  if (pTknId == nullptr) return SWD_ERR_ARGUMENTS;
  // The PINs go into the token's first file: the token is never listed with
  // the default PINs (the super user's would be the HSM's serial number).
  const NewTokenPin pin{pTknPin, u32TknPinLen};
  return create_token(one_more_token, &pin, pTknId, nullptr);
}

extern "C" uint32_t SWD_DeleteToken(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_TOKEN_ID* TknId) {
  uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  if (TknId == nullptr) return SWD_ERR_ARGUMENTS;
  TokenListEdit edit;
  ListRead read;
  if ((rc = open_list_change(edit, &read)) != 0) return rc;
  if (read == ListRead::missing) return SWD_ERR_TKN_LIST;
  TokenList& list = edit.list();
  // No such token: nothing to delete, and the token count must not drop.
  if (!list.names(TknId)) return 0;
  char id[17] = {};
  std::memcpy(id, TknId, 16);
  if (!token_id_ok(TknId)) return SWD_ERR_ARGUMENTS;  // never a path outside the HSM's folder
  const TokenList found = list;
  for (size_t i = 0; i < SWD_MAX_TOKENS; ++i) {
    if (std::memcmp(list.tokens.TknId[i], TknId, 16) != 0) continue;
    std::memset(list.tokens.TknId[i], 0, 16);
    std::memset(list.tokens.TknLabel[i], 0, 32);
    list.tokens.TknNum = static_cast<uint8_t>(list.tokens.TknNum - 1);
  }
  Change c;
  if (!change_of(ChangeKind::remove, id, found, list, &c)) return SWD_ERR_FAILED;
  return commit_release(edit, c);
}

extern "C" uint32_t SWD_ResetVrk(ZEB_DEVICE_HANDLE hHsmSession) {
  const uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  return SWD_ResetVrkBySn(0, nullptr);
}

extern "C" uint32_t SWD_ResetVrkBySn(ZEB_DEVICE_HANDLE /*hHsm*/, ZEB_DEVICE_HSM_SN* /*sn*/) {
  // The list is emptied in place under its writer lock, not removed: a
  // removal takes the lock companion along.
  TokenListEdit edit;
  ListRead read;
  const uint32_t rc = open_list_change(edit, &read);
  if (rc != 0) return rc;
  const TokenList found = edit.list();
  edit.list() = TokenList{};
  Change c;
  if (!change_of(ChangeKind::reset, nullptr, found, edit.list(), &c)) return SWD_ERR_FAILED;
  for (size_t i = 0; i < found.count(); ++i) std::memcpy(c.ids[c.n++], found.tokens.TknId[i], 16);
  return commit_release(edit, c);
}
