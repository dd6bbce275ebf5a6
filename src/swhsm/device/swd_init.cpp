// A token's initialisation as one recorded change (SWD_InitToken): its
// label, and its SO PIN (a token never initialised) or, made anew, its keys,
// its user PIN and its objects. The list's lock first, then the token
// file's, the change stamp's and last the store's; everything the change
// writes is written beside its file, and every descriptor it wants had,
// before its first rename. Then its record (TknUser.pending, Change=init:
// the states of the list, the token file and the object list, as found and
// as written) and a link to the token file as found (TknUser.cfg.found), so
// that a kill anywhere, or a put-back refused, settles at the next look of
// any process (swd_init_record.cpp). The renames: the token file, the token
// list (the commit point; where its text does not change, the token file's
// rename is), then the emptied object list. A failure before the commit
// puts the token file back and fails; what cannot be put back stays
// recorded, and the change stamp stays announced, so that the next look
// settles it back before it reads the token. After the commit the change
// stands, and what cannot be finished now the record finishes. The steps
// are named for the tests' kills: "init recorded", "token init prepared",
// "token file written", "init list saved".
#include <cstring>

#include "oxlu/file.h"
#include "steps.h"
#include "swd_change.h"
#include "swd_records.h"
#include "swd_stamp.h"
#include "swhsm/sto.h"

namespace swd {
namespace {

void id_of(const uint8_t* id16, char (&out)[17]) {
  std::memset(out, 0, sizeof out);
  std::memcpy(out, id16, text_len(id16, 16));
}

// The token file as the initialisation leaves it.
void initialise(TKN_USER_CFG& cfg, const uint8_t* so_pin, uint32_t so_len, const uint8_t (&label)[32],
                uint32_t label_len, bool anew) {
  std::memcpy(cfg.Label, label, sizeof cfg.Label);
  cfg.u32LabelLen = label_len;
  if (anew) {
    // A token made anew: its user PIN its serial number, as a reset's.
    std::memset(cfg.NormalUserPin, 0, sizeof cfg.NormalUserPin);
    quarzel::copy_secret(cfg.NormalUserPin, cfg.Sn, sizeof cfg.Sn);
    cfg.u32NormalUserPinLen = sizeof cfg.Sn;
    if (cfg.TknStatus == ZEB_DEVICE_TKN_SUPERUSER_INIT) cfg.TknStatus = ZEB_DEVICE_TKN_NORMALUSER_INIT;
    return;
  }
  std::memset(cfg.SuperUserPin, 0, sizeof cfg.SuperUserPin);
  if (so_len != 0) quarzel::copy_secret(cfg.SuperUserPin, so_pin, so_len);
  cfg.u32SuperUserPinLen = so_len;
  if (cfg.TknStatus == ZEB_DEVICE_TKN_UNINIT) cfg.TknStatus = ZEB_DEVICE_TKN_SUPERUSER_INIT;
}

}  // namespace
}  // namespace swd

using namespace swd;

extern "C" uint32_t SWD_InitToken(ZEB_DEVICE_HANDLE hSession, const uint8_t* pSoPin, uint32_t u32SoPinLen,
                                  const uint8_t* pLabel, uint32_t u32LabelLen, const PERSISTENCY_INPUT* pAnew) {
  const SessionPin pin(hSession);
  if (!pin) return SWD_ERR_SESSION_HANDLE;
  if ((pin.info().SessStatus & ZEB_DEVICE_SESS_TOKENSUPERUSER_LOGIN) == 0) return SWD_ERR_NOT_LOGGED_IN;
  uint32_t rc = check_new_label(pLabel, u32LabelLen);
  if (rc == 0 && pAnew == nullptr) rc = check_new_pin(pSoPin, u32SoPinLen);
  if (rc != 0) return rc;
  const ZEB_DEVICE_TOKEN_SESSION_INFO info = pin.info();
  char id[17];
  id_of(info.TknId, id);
  uint8_t label[32] = {};
  if (u32LabelLen != 0) std::memcpy(label, pLabel, u32LabelLen);

  // The list, relabelled, beside itself; a change a killed process left is
  // settled first (a list rewritten under it would leave it neither state it
  // knows), and one a rewrite would damage refuses the change.
  TokenListEdit list_edit;
  ListRead read;
  if ((rc = open_list_change(list_edit, &read)) != 0) return rc;
  if (read != ListRead::ok) return SWD_ERR_TKN_LIST;
  Change c;
  c.kind = ChangeKind::init;
  std::memcpy(c.ids[0], info.TknId, 16);
  c.n = 1;
  c.states = true;
  c.list_found = true;
  std::memcpy(c.list_before, list_edit.list().digest, sizeof c.list_before);
  ZEB_DEVICE_TKN_USER_LIST& list = list_edit.list().tokens;
  for (size_t i = 0; i < SWD_MAX_TOKENS; ++i) {
    if (std::memcmp(list.TknId[i], info.TknId, 16) == 0) std::memcpy(list.TknLabel[i], label, sizeof label);
  }
  if (!list_text_digest(list_edit.list(), c.list_after)) return SWD_ERR_FAILED;
  // A list whose text stays as it is is not written: the token file's
  // rename is then the commit.
  const bool relists = std::memcmp(c.list_before, c.list_after, sizeof c.list_after) != 0;
  if (relists && (rc = list_edit.prepare()) != 0) return rc;

  // The token file, initialised, beside itself: on the token the session
  // stands on, not one made anew under its ID meanwhile.
  TokenEdit token;
  if ((rc = token.begin(id)) != 0) return token_file_gone(id) ? SWD_ERR_SESSION_HANDLE : rc;
  TKN_USER_CFG& cfg = token.record();
  if ((rc = same_session_token(pin.slot(), cfg.MacK, cfg.MK)) != 0) return rc;
  const bool anew = pAnew != nullptr;
  if (anew && (!random_key_bytes(cfg.MacK, SWD_KEY_LEN) || !random_key_bytes(cfg.MK, SWD_KEY_LEN))) {
    return SWD_ERR_FAILED;
  }
  initialise(cfg, pSoPin, u32SoPinLen, label, u32LabelLen, anew);
  std::memcpy(c.cfg_before, token.found_digest(), sizeof c.cfg_before);
  if (!token_text_digest(cfg, c.cfg_after)) return SWD_ERR_FAILED;
  const bool rewrites = std::memcmp(c.cfg_before, c.cfg_after, sizeof c.cfg_after) != 0;
  if (!relists && !rewrites) return 0;  // the token is as the initialisation leaves it
  if ((rc = token.prepare()) != 0) return rc;
  TokenFileChange change;
  if ((rc = change.status()) != 0) return rc;

  // The objects of a token made anew, all deleted as one change of its store.
  sto::Wipe wipe;
  if (anew && store_bound() && (rc = wipe.prepare(*pAnew)) != 0) return rc;
  c.wipes = wipe.wipes();
  if (c.wipes) {
    std::memcpy(c.obj_before, wipe.found_digest(), sizeof c.obj_before);
    std::memcpy(c.obj_after, wipe.wrote_digest(), sizeof c.obj_after);
  }

  // The record, then the token file as found kept beside it. Neither
  // failing has changed anything.
  if ((rc = begin_change(c)) != 0) return rc;
  swhsm::step("init recorded");
  FoundTokenFile kept;
  if ((rc = kept.keep(id, c.cfg_before)) != 0) {
    const oxlu::KeepFileError first;
    (void)end_change();  // one that stays settles back: nothing changed
    return rc;
  }
  swhsm::step("token init prepared");

  // Before the commit a failure takes the change back (the token file
  // found renamed back over the one written); what cannot be put back stays
  // recorded, with the stamp announced, for the next look to settle back.
  const auto take_back = [&](uint32_t failed, bool renamed) -> uint32_t {
    const oxlu::KeepFileError first;
    if ((renamed && !kept.put_back()) || !kept.drop() || !end_change()) change.leave_announced();
    return failed;
  };
  // Whether a failed rename went through is told by the name alone (no
  // descriptor wanted): what stands at it is the file found, or not.
  const uint32_t written = token.install();
  if (written != 0 && !token.replaced()) return take_back(SWD_ERR_TKN_CFG, false);
  swhsm::step("token file written");
  uint32_t listed = 0;
  if (relists) {
    // The token file's folder not synced: not yet committed, taken back.
    if (written != 0) return take_back(SWD_ERR_TKN_CFG, true);
    listed = list_edit.install();
    if (listed != 0 && !list_edit.replaced()) return take_back(listed, true);
    swhsm::step("init list saved");
  }

  // Committed: the change stands. What cannot be finished now (the wipe
  // not renamed in place, the link or record not removed) the record
  // finishes at the next look, the stamp left announced for it; a wipe's
  // files or record not removed, its store's next opening. Each is said.
  bool unsynced = written != 0 || listed != 0;
  bool recorded = c.wipes && wipe.commit() != 0;
  if (!recorded) {
    unsynced = !wipe.finish() || unsynced;
    recorded = !kept.drop() || !end_change();
  }
  if (recorded) {
    change.leave_announced();
  } else if (change.finish() != 0 || !change.settled()) {
    unsynced = true;
  }
  // The initialising session stands on the token as it now is (one that
  // cannot be noted so is refused at its next use); every other session of
  // a token made anew ends (SWD_CheckTokenSession).
  if (anew) (void)note_session_token(pin.slot(), cfg.MacK, cfg.MK);
  char lab[33] = {};
  std::memcpy(lab, label, sizeof label);
  (void)_swdev_SetTokenSessInfo(static_cast<uint8_t>(pin.slot()), info.SessStatus, id, lab);  // a held slot
  return unsynced || recorded ? SWD_ERR_CHANGE_UNFINISHED : 0;
}
