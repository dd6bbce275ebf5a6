// The HSM level of the software device: start and stop, HSM information,
// administrator login with failure counting, label, PIN and policy, token
// creation and deletion, reset, logout and the listing of software HSMs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "oxlu/file.h"
#include "oxlu/notice.h"
#include "steps.h"
#include "swd_files.h"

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

// After a change failed between its record and its end: settles it against
// the list as the disk now holds it (a write that failed may or may not have
// gone through), so that what failed is undone, or finished when it had
// committed. The caller holds the list's lock and no other lock of the HSM.
void settle_after_failure(TokenListEdit& edit) {
  uint32_t rc = 0;
  if (edit.reread(&rc) != ListRead::failed) (void)settle_change(edit.list());  // else the next start-up does
}

// Opens a change of the token list: its lock, a change a killed process
// left settled, and a list a rewrite would lose nothing of. 0 or the code.
uint32_t open_list_change(TokenListEdit& edit, ListRead* read) {
  uint32_t rc = 0;
  *read = edit.begin(&rc);
  if (*read == ListRead::failed) return rc;
  if ((rc = settle_change(edit.list())) != 0) return rc;
  return edit.require_whole();
}

Change change_of(ChangeKind kind, const char* id) {
  Change c;
  c.kind = kind;
  std::memcpy(c.ids[0], id, strnlen(id, 16));
  c.n = 1;
  return c;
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
  Wiped<HSM_ADMIN_CFG> rec;
  if ((rc = GetHsmAdminCFG(rec.get())) != 0) return rc;
  if ((rc = count_rule(*rec.get(), list.count())) != 0) return rc;

  // Everything is prepared before anything is written, so that a refusal
  // leaves every file as it was.
  uint8_t sn[16];
  if (!random_digits(sn, sizeof sn)) return SWD_ERR_FAILED;
  char id[17];
  if ((rc = add_token(&list, sn, id)) != 0) return rc;
  Wiped<TKN_USER_CFG> cfg;
  if ((rc = _swdev_setup_token_user_cfg(cfg.get(), sn, rec.HsmSn)) != 0) return rc;
  if (pin != nullptr) {
    std::memset(cfg.SuperUserPin, 0, 32);
    std::memset(cfg.NormalUserPin, 0, 32);
    if (pin->len != 0) {
      std::memcpy(cfg.SuperUserPin, pin->pin, pin->len);
      std::memcpy(cfg.NormalUserPin, pin->pin, pin->len);
    }
    cfg.u32SuperUserPinLen = pin->len;
    cfg.u32NormalUserPinLen = pin->len;
    cfg.TknStatus = ZEB_DEVICE_TKN_NORMALUSER_INIT;
  }

  // The record of the change, the token's whole file (with its PINs), the
  // list that makes it exist, the count: a kill or failure anywhere leaves
  // the whole token, or, once settled, none.
  Change change = change_of(ChangeKind::create, id);
  if (!token_text_digest(*cfg.get(), change.made)) return SWD_ERR_FAILED;
  if ((rc = begin_change(change)) != 0) return rc;
  swhsm::step("change recorded");
  if ((rc = _swdev_SetTokenUserCFG(id, cfg.get())) != 0) {
    settle_after_failure(edit);
    return rc;
  }
  swhsm::step("token file written");
  if ((rc = edit.commit()) != 0) {
    settle_after_failure(edit);
    return rc;
  }
  swhsm::step("token list saved");
  store_token_count(list.count());
  swhsm::step("count saved");
  end_change();
  std::memset(pTknId, 0, 16);
  std::memcpy(pTknId, id, std::strlen(id));
  if (token_sn != nullptr) std::memcpy(token_sn, sn, 16);
  return 0;
}

}  // namespace
}  // namespace swd

using namespace swd;

extern "C" uint32_t SWD_GetVersion(ZEB_DEVICE_HANDLE /*hHsm*/, ZEB_DEVICE_VERSION* pVersion) {
  if (pVersion == nullptr) return SWD_ERR_ARGUMENTS;
  *pVersion = ZEB_DEVICE_VERSION{0, 1, 0};
  return 0;
}

extern "C" uint32_t SWD_Initialize(ZEB_DEVICE_HSM_SN* Sn, ZEB_DEVICE_HANDLE_PTR phHsm) {
  uint8_t path[SWD_PATH_LEN];
  (void)SWD_LoadHsmAdminFilePathConfig(path);  // a missing pointer file leaves "./"
  std::memcpy(g_hsmAdminPath, path, SWD_PATH_LEN);
  g_hsmAdminPath[SWD_PATH_LEN] = '\0';

  oxlu_forget_notices();  // each start-up says each thing once
  note_missing_hsm_files();
  // A record that cannot be read (missing, busy, damaged: named as this
  // thread's file error) matches no serial number.
  Wiped<HSM_ADMIN_CFG> rec;
  if (GetHsmAdminCFG(rec.get()) != 0) std::memset(rec.get(), 0, sizeof(HSM_ADMIN_CFG));
  (void)_swdev_SetHsmInfo(rec.get());  // fills the cache; cannot fail
  if (Sn == nullptr) return SWD_ERR_NULL;
  if (std::memcmp(Sn, rec.HsmSn, 16) != 0) return SWD_ERR_SN_MISMATCH;
  tidy_hsm_folder(rec.TokenCount);
  uint32_t h = 0;
  if (!random_handle(&h, &g_hHsm, 1)) return SWD_ERR_FAILED;
  g_hHsm = h;
  if (phHsm == nullptr) return SWD_ERR_NULL;
  *phHsm = h;
  return 0;
}

extern "C" uint32_t SWD_Finalize(ZEB_DEVICE_HANDLE hHsm) {
  if (!hsm_handle_ok(hHsm)) return SWD_ERR_SESSION_HANDLE;
  g_hHsm = 0;
  close_all_sessions();
  const HSM_ADMIN_CFG none{};
  (void)_swdev_SetHsmInfo(&none);  // clears the cache; cannot fail
  return 0;
}

extern "C" uint32_t SWD_GetHsmInfo(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_HSM_INFO* pHSMInfo) {
  if (!hsm_handle_ok(hHsm)) return SWD_ERR_SESSION_HANDLE;
  if (pHSMInfo == nullptr) return SWD_ERR_ARGUMENTS;
  *pHSMInfo = hsm_info();
  return 0;
}

extern "C" uint32_t SWD_LoginHsmByPin(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pPin, uint32_t u32PinLen) {
  const SessionPin pin(hHsmSession);
  if (!pin) return SWD_ERR_SESSION_HANDLE;
  uint32_t rc = _swdev_checkSessionIdle(hHsmSession);
  if (rc != 0) return rc;
  if (pPin == nullptr && u32PinLen != 0) return SWD_ERR_ARGUMENTS;
  // The failure count is read, raised and written under the record's writer
  // lock: a failed login elsewhere at the same moment is never lost.
  uint8_t sn[16], label[32];
  auto check = [&](HSM_ADMIN_CFG& rec, bool* write) -> uint32_t {
    if (rec.HsmStatus == ZEB_DEVICE_HSM_TAMPERED) return SWD_ERR_PIN_LOCKED;
    if (!pin_matches(rec.Pin, rec.u32PinLen, pPin, u32PinLen)) {
      rec.LoginFailCount = static_cast<uint8_t>(rec.LoginFailCount + 1);
      if (rec.LoginFailCount >= rec.MaxLoginFailCount) rec.HsmStatus = ZEB_DEVICE_HSM_TAMPERED;
      *write = true;
      return SWD_ERR_PIN_INCORRECT;
    }
    *write = rec.LoginFailCount != 0;  // else the record is unchanged: no rewrite
    rec.LoginFailCount = 0;
    std::memcpy(sn, rec.HsmSn, sizeof sn);
    std::memcpy(label, rec.HsmLabel, sizeof label);
    return 0;
  };
  if ((rc = update_admin(check)) != 0) return rc;
  const auto slot = static_cast<uint8_t>(pin.slot());
  if ((rc = _swdev_SetHsmSessInfo(slot, ZEB_DEVICE_SESS_HSMADMIN_LOGIN, sn, label)) != 0) return rc;
  return _swdev_SetHsmSessInfo(slot, ZEB_DEVICE_SESS_TOKENSUPERUSER_LOGIN, sn, label);
}

extern "C" uint32_t SWD_SetHsmLabel(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pHsmLabel, uint32_t u32HsmLabelLen) {
  uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  if ((rc = check_new_label(pHsmLabel, u32HsmLabelLen)) != 0) return rc;
  auto edit = [&](HSM_ADMIN_CFG& rec, bool* write) -> uint32_t {
    std::memset(rec.HsmLabel, 0, sizeof rec.HsmLabel);
    if (u32HsmLabelLen != 0) std::memcpy(rec.HsmLabel, pHsmLabel, u32HsmLabelLen);
    rec.u32LabelLen = u32HsmLabelLen;
    *write = true;
    return 0;
  };
  return update_admin(edit);
}

extern "C" uint32_t SWD_SetHsmPin(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pNewPin, uint32_t u32NewPinLen) {
  uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  if ((rc = check_new_pin(pNewPin, u32NewPinLen)) != 0) return rc;
  auto edit = [&](HSM_ADMIN_CFG& rec, bool* write) -> uint32_t {
    std::memset(rec.Pin, 0, sizeof rec.Pin);
    if (u32NewPinLen != 0) std::memcpy(rec.Pin, pNewPin, u32NewPinLen);
    rec.u32PinLen = u32NewPinLen;
    if (rec.HsmStatus == ZEB_DEVICE_HSM_UNINIT) rec.HsmStatus = ZEB_DEVICE_HSM_INITED;
    *write = true;
    return 0;
  };
  return update_admin(edit);
}

extern "C" uint32_t SWD_GetHsmPolicy(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_HSM_POLICY* pHsmPolicy) {
  if (!hsm_handle_ok(hHsm)) return SWD_ERR_SESSION_HANDLE;
  if (pHsmPolicy == nullptr) return SWD_ERR_ARGUMENTS;
  Wiped<HSM_ADMIN_CFG> rec;
  if (GetHsmAdminCFG(rec.get()) != 0) std::memset(rec.get(), 0, sizeof(HSM_ADMIN_CFG));
  pHsmPolicy->LoginFailCount = rec.LoginFailCount;
  pHsmPolicy->MaxLoginFailCount = rec.MaxLoginFailCount;
  pHsmPolicy->fipsMode = rec.fipsMode;
  return 0;
}

extern "C" uint32_t SWD_SetHsmPolicy(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_HSM_POLICY* pHsmPolicy) {
  uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  if (pHsmPolicy == nullptr) return SWD_ERR_ARGUMENTS;
  auto edit = [&](HSM_ADMIN_CFG& rec, bool* write) -> uint32_t {
    if (rec.fipsMode == 0) rec.fipsMode = pHsmPolicy->fipsMode;  // not stored: no lasting effect
    if (pHsmPolicy->MaxLoginFailCount != 0) rec.MaxLoginFailCount = pHsmPolicy->MaxLoginFailCount;
    *write = true;
    return 0;
  };
  return update_admin(edit);
}

namespace {

// One more token, up to the record's maximum.
uint32_t one_more_token(const HSM_ADMIN_CFG& rec, uint8_t listed) {
  if (listed + 1 <= rec.MaxTokenCount) return 0;
  oxlu_note_problem("the HSM holds its maximum of %d tokens", rec.MaxTokenCount);
  return SWD_ERR_FAILED;
}

}  // namespace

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
  {
    // Every lock before anything changes: a busy stamp fails the whole
    // deletion with nothing changed.
    const TokenFileChange announce;
    if ((rc = announce.status()) != 0) return rc;
    if ((rc = begin_change(change_of(ChangeKind::remove, id))) != 0) return rc;
    swhsm::step("change recorded");
    for (size_t i = 0; i < SWD_MAX_TOKENS; ++i) {
      if (std::memcmp(list.tokens.TknId[i], TknId, 16) != 0) continue;
      std::memset(list.tokens.TknId[i], 0, 16);
      std::memset(list.tokens.TknLabel[i], 0, 32);
      list.tokens.TknNum = static_cast<uint8_t>(list.tokens.TknNum - 1);
    }
    // The list without the token is the commit: a kill after it leaves its
    // files to the record, which the next start-up finishes.
    rc = edit.commit();
    if (rc == 0) {
      swhsm::step("token list saved");
      store_token_count(list.count());
      swhsm::step("count saved");
      if (!remove_token_files(id)) return 0;  // the record stays: the next start-up removes what is left
      swhsm::step("files removed");
    }
  }
  if (rc != 0) {
    settle_after_failure(edit);
    return rc;
  }
  end_change();
  return 0;
}

extern "C" uint32_t SWD_ResetVrk(ZEB_DEVICE_HANDLE hHsmSession) {
  const uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  return SWD_ResetVrkBySn(0, nullptr);
}

extern "C" uint32_t SWD_ResetVrkBySn(ZEB_DEVICE_HANDLE /*hHsm*/, ZEB_DEVICE_HSM_SN* /*sn*/) {
  // The list is emptied in place under its writer lock, not removed: a
  // removal takes the lock companion along. Every lock is taken and every
  // file read before anything changes, so a refusal (a list or record held
  // elsewhere, or damaged) changes nothing; the list's save is the commit,
  // after which the record of the change lets the next start-up finish what
  // a kill or failure left: the HSM record reset and the released tokens'
  // files gone.
  TokenListEdit edit;
  ListRead read;
  uint32_t rc = open_list_change(edit, &read);
  if (rc != 0) return rc;
  Change c;
  c.kind = ChangeKind::reset;
  for (size_t i = 0; i < edit.list().count(); ++i) std::memcpy(c.ids[c.n++], edit.list().tokens.TknId[i], 16);
  bool committed = false;
  {
    AdminEdit rec;
    if ((rc = rec.begin()) != 0) return rc;
    const TokenFileChange announce;
    if ((rc = announce.status()) != 0) return rc;
    if ((rc = begin_change(c)) != 0) return rc;
    swhsm::step("change recorded");
    edit.list() = TokenList{};
    rc = edit.commit();
    committed = rc == 0;
    if (committed) {
      swhsm::step("token list saved");
      reset_record(rec.record());
      if ((rc = rec.commit()) != 0) return rc;  // the record stays: the next start-up finishes the reset
      swhsm::step("HSM record reset");
      for (size_t i = 0; i < c.n; ++i) {
        char id[17] = {};
        std::memcpy(id, c.ids[i], 16);
        if (!remove_token_files(id)) return 0;  // the record stays: the next start-up removes what is left
      }
      swhsm::step("files removed");
    }
  }
  if (!committed) {
    settle_after_failure(edit);
    return rc;
  }
  end_change();
  return 0;
}

extern "C" uint32_t SWD_LogoutHsm(ZEB_DEVICE_HANDLE hHsmSession) {
  const SessionPin pin(hHsmSession);
  if (!pin) return SWD_ERR_SESSION_HANDLE;
  const uint32_t rc = _swdev_checkHSMAdminLoggedIn(hHsmSession);
  if (rc != 0) return rc;
  const ZEB_DEVICE_TOKEN_SESSION_INFO info = pin.info();
  return _swdev_SetHsmSessInfo(static_cast<uint8_t>(pin.slot()), ZEB_DEVICE_SESS_IDLE, info.HsmSn, info.HsmLabel);
}

extern "C" uint32_t SWD_ListHSMs(uint8_t* pHsmType, uint8_t* pHsmSnList, uint8_t* pHsmLabelList,
                                 uint32_t* pulCount) {
  if (pHsmType == nullptr || pHsmSnList == nullptr || pHsmLabelList == nullptr || pulCount == nullptr) {
    return SWD_ERR_ARGUMENTS;
  }
  SW_HSM_LIST list{};
  uint8_t count = 0;
  if (_swdev_LoadHsmSNList(&list, &count) != 0) {
    *pulCount = 0;  // an unreadable or refused list lists nothing
    return 0;
  }
  for (uint8_t i = 0; i < count; ++i) {
    pHsmType[i] = list.hsminfo[i].hsm_type;
    std::memcpy(pHsmSnList + 16 * i, list.hsminfo[i].hsm_sn, 16);
    std::memcpy(pHsmLabelList + 32 * i, list.hsminfo[i].hsm_label, 32);
  }
  *pulCount = count;
  return 0;
}
