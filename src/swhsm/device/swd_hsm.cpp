// The HSM level of the software device: start and stop, HSM information,
// administrator login with failure counting, label, PIN and policy, logout
// and the listing of software HSMs. Token creation, deletion and the reset:
// swd_lifecycle.cpp.
#include <cerrno>
#include <cstring>

#include "oxlu/file.h"
#include "oxlu/folder.h"
#include "oxlu/notice.h"
#include "swd_change.h"
#include "swd_listed.h"
#include "swd_records.h"
#include "swd_stamp.h"

using namespace swd;

extern "C" uint32_t SWD_GetVersion(ZEB_DEVICE_HANDLE /*hHsm*/, ZEB_DEVICE_VERSION* pVersion) {
  if (pVersion == nullptr) return SWD_ERR_ARGUMENTS;
  *pVersion = ZEB_DEVICE_VERSION{0, 1, 0};
  return 0;
}

extern "C" uint32_t SWD_Initialize(ZEB_DEVICE_HSM_SN* Sn, ZEB_DEVICE_HANDLE_PTR phHsm) {
  uint8_t path[SWD_PATH_LEN];
  // A missing pointer file leaves "./"; one that is there and cannot be
  // read (busy, or not a regular file) names no folder we know: named.
  bool missing = false;
  uid_t namer = 0;
  const uint32_t loaded = load_device_path(path, &missing, &namer);
  if (loaded != 0 && !missing) return loaded;
  path[SWD_PATH_LEN - 1] = '\0';
  set_device_path(reinterpret_cast<const char*>(path), loaded == 0 ? &namer : nullptr);
  // Where another user's path file sends the HSM, before anything is
  // opened, made or changed there.
  if (judge_device_path() == OXLU_E_IO && errno == 0) return SWD_ERR_PATH_FILE;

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
  // A fresh start holds no folder: one moved meanwhile is judged anew.
  oxlu::forget_held_folders();
  forget_last_stamp();
  forget_listed();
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
  // A count written whose folder could not be synced fails the login as
  // the record's failure, named.
  if ((rc = update_admin(check)) != 0) return rc == SWD_ERR_CHANGE_UNFINISHED ? SWD_ERR_HSM_CFG : rc;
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
    if (u32NewPinLen != 0) quarzel::copy_secret(rec.Pin, pNewPin, u32NewPinLen);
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
    // But one this process could not open for want of descriptors lists
    // what it lists: the listing fails (named).
    return oxlu_file_error_out_of_descriptors() ? SWD_ERR_FAILED : 0;
  }
  for (uint8_t i = 0; i < count; ++i) {
    pHsmType[i] = list.hsminfo[i].hsm_type;
    std::memcpy(pHsmSnList + 16 * i, list.hsminfo[i].hsm_sn, 16);
    std::memcpy(pHsmLabelList + 32 * i, list.hsminfo[i].hsm_label, 32);
  }
  *pulCount = count;
  return 0;
}
