// A token's initialisation as one change (SWD_InitToken): its label, and its
// SO PIN (a token never initialised) or, made anew, its keys, its user PIN
// and its objects. The list's lock first, then the token file's, the change
// stamp's and last the store's; everything the change writes is written
// beside its file, and every descriptor it wants had, before its first
// commit; the commits are renames, in the order the objects' list, the token
// file, the token list, each later one's failure putting the earlier back.
// So a failure leaves the token as it was, and out of descriptors nothing
// past the first commit can fail. The steps are named for the tests' kills:
// "token init prepared", "token file written".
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
  ZEB_DEVICE_TKN_USER_LIST& list = list_edit.list().tokens;
  for (size_t i = 0; i < SWD_MAX_TOKENS; ++i) {
    if (std::memcmp(list.TknId[i], info.TknId, 16) == 0) std::memcpy(list.TknLabel[i], label, sizeof label);
  }
  if ((rc = list_edit.prepare()) != 0) return rc;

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
  if ((rc = token.prepare()) != 0) return rc;
  TokenFileChange change;
  if ((rc = change.status()) != 0) return rc;

  // The objects of a token made anew, all deleted as one change of its store.
  sto::Wipe wipe;
  if (anew && store_bound() && (rc = wipe.prepare(*pAnew)) != 0) return rc;
  swhsm::step("token init prepared");

  // The commits. A failure of one puts back those before it; what cannot be
  // put back stands, said (the thread's file error names the first failure).
  // The token file's change stays announced until the last.
  if ((rc = wipe.commit()) != 0) return rc;
  const uint32_t written = token.install();
  if (written == SWD_ERR_TKN_CFG) {
    const oxlu::KeepFileError first;
    return wipe.take_back() == 0 ? written : SWD_ERR_CHANGE_UNFINISHED;
  }
  swhsm::step("token file written");
  const uint32_t listed = list_edit.install();
  if (listed != 0 && !list_edit.stands()) {
    const oxlu::KeepFileError first;
    return token.restore() == 0 && wipe.take_back() == 0 ? listed : SWD_ERR_CHANGE_UNFINISHED;
  }
  const bool unsynced = written != 0 || listed != 0 || change.finish() != 0;
  wipe.finish();
  // The initialising session stands on the token as it now is (one that
  // cannot be noted so is refused at its next use); every other session of
  // a token made anew ends (SWD_CheckTokenSession).
  if (anew) (void)note_session_token(pin.slot(), cfg.MacK, cfg.MK);
  char lab[33] = {};
  std::memcpy(lab, label, sizeof label);
  (void)_swdev_SetTokenSessInfo(static_cast<uint8_t>(pin.slot()), info.SessStatus, id, lab);  // a held slot
  return unsynced ? SWD_ERR_CHANGE_UNFINISHED : 0;
}
