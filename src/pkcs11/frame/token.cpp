// Token initialisation and PINs. Each worker proves a PIN on a temporary core
// session of the token, which it always closes again.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "frame/frame_internal.h"

// The one rule for a change that stands though a step after its commit
// failed (the core's VRK_ERR_CHANGE_UNFINISHED: an initialisation, a PIN set
// or changed, an unlock, a token object created or destroyed): the module
// answers what stands, CKR_OK, since a caller told it failed would go on
// with what no longer holds (the old PIN, counted as a wrong one; a handle
// it never got, or one it would destroy again). The step that failed (a
// folder's sync, the change stamp's settling, a file's removal, a record's
// clearing) is named in the log, at the level errors are logged. See the
// README, "What a change that stands answers".
CK_RV zebp11::standing(const Site& site, VRK_RV rv) noexcept {
  if (rv != VRK_ERR_CHANGE_UNFINISHED) return static_cast<CK_RV>(rv);
  char why[512] = {};
  if (VRK_GetFileError(why, sizeof why) != VRK_OK || why[0] == '\0') {
    std::snprintf(why, sizeof why, "a step after its commit failed");
  }
  log_message(TARV_ERROR, site, "the change stands, but the disk did not confirm its write: %s", why);
  return CKR_OK;
}

namespace {

// A core session on one token for the length of one worker call.
class TempSession {
 public:
  TempSession() = default;
  TempSession(const TempSession&) = delete;
  TempSession& operator=(const TempSession&) = delete;
  ~TempSession() {
    if (handle != 0) (void)VRK_CloseTokenSession(handle);
  }
  VRK_HANDLE handle = 0;
};

// The new label conflicts with any listed label that begins with it (the
// token's own included); so the empty label always conflicts.
CK_RV check_token_label_conflict(const CK_UTF8CHAR* pLabel) noexcept {
  VRK_TKN_USER_LIST list{};
  (void)VRK_ListTokens(P11_GetHsmHandle(), &list);
  const size_t n = p11_text_len(pLabel, P11_LABEL_LEN);
  const size_t tokens = std::min<size_t>(list.TknNum, VRK_MAX_TOKENS);
  for (size_t i = 0; i < tokens; ++i) {
    if (std::memcmp(list.TknLabel[i], pLabel, n) == 0) return CKR_ARGUMENTS_BAD;
  }
  return CKR_OK;
}

CK_RV P11_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel,
                    CK_BBOOL reInitToken) noexcept {
  VRK_UCHAR tknId[P11_TOKEN_ID_LEN] = {};
  P11_TRY(P11_SlotIDtoVRKTokenID(slotID, tknId));
  P11_TRY(check_token_label_conflict(pLabel));
  const VRK_HANDLE hsm = P11_GetHsmHandle();
  const auto pinLen = static_cast<VRK_UINT32>(ulPinLen);
  const auto labelLen = static_cast<VRK_UINT32>(p11_text_len(pLabel, P11_LABEL_LEN));
  TempSession temp;
  if (reInitToken) {
    // The caller's PIN must be the current SO PIN; the core then wipes the
    // token's objects and sets the user PIN to the token's serial number,
    // with the label, as one change.
    P11_TRY(VRK_OpenTokenSession(hsm, tknId, &temp.handle));
    P11_TRY(VRK_LoginTokenSuperUserByPin(temp.handle, pPin, pinLen));
    P11_TRY_STANDING(VRK_InitToken(temp.handle, nullptr, 0, pLabel, labelLen));
  } else {
    // A token never initialised has the HSM's serial number as its SO PIN;
    // the caller's becomes it, with the label, as one change.
    VRK_HSM_INFO info{};
    P11_TRY(VRK_GetHsmInfo(hsm, &info));
    P11_TRY(VRK_OpenTokenSession(hsm, tknId, &temp.handle));
    P11_TRY(VRK_LoginTokenSuperUserByPin(temp.handle, info.HsmSn, sizeof info.HsmSn));
    P11_TRY_STANDING(VRK_InitToken(temp.handle, pPin, pinLen, pLabel, labelLen));
  }
  return CKR_OK;
}

// The new user PIN first: the software HSM's unlocks a locked user in the
// same change (a failure leaves the token as it was, locked). A device whose
// new user PIN leaves the user locked has it unlocked after.
CK_RV P11_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                  CK_BBOOL unlockNormalUser) noexcept {
  VRK_HANDLE hVRK = 0;
  P11_TRY(P11_GetVRKSessionHdle(hSession, &hVRK));
  P11_TRY_STANDING(VRK_SetTokenNormalUserPin(hVRK, pPin, static_cast<VRK_UINT32>(ulPinLen)));
  if (unlockNormalUser) {
    VRK_UCHAR tknId[P11_TOKEN_ID_LEN] = {};
    P11_TRY(P11_GetVRKTokenId(hSession, tknId));
    VRK_TOKEN_INFO info{};
    if (VRK_GetTokenInfo(P11_GetHsmHandle(), tknId, &info) == VRK_OK &&
        info.TknStatus == ZEB_DEVICE_TKN_NORMALUSER_LOCKED) {
      P11_TRY_STANDING(VRK_UnlockTokenNormalUser(hVRK, tknId));
    }
  }
  return CKR_OK;
}

// The two core sessions of a PIN change: a temporary session of the caller's
// token, on which the old PIN is proven, and the session on which the new PIN
// is set. That is the caller's core session, which carries its login; a
// read/write public session has no login of its own, so there it is the
// temporary session that proved the old PIN.
struct PinChange {
  TempSession temp;
  VRK_HANDLE target = 0;
};

CK_RV open_pin_change(CK_SESSION_HANDLE hSession, PinChange& change) noexcept {
  VRK_HANDLE hVRK = 0;
  P11_TRY(P11_GetVRKSessionHdle(hSession, &hVRK));
  CK_SESSION_INFO info{};
  P11_TRY(P11_GetSessionInfo(hSession, &info));
  VRK_UCHAR tknId[P11_TOKEN_ID_LEN] = {};
  P11_TRY(P11_SlotIDtoVRKTokenID(info.slotID, tknId));
  P11_TRY(VRK_OpenTokenSession(P11_GetHsmHandle(), tknId, &change.temp.handle));
  change.target = info.state == CKS_RW_PUBLIC_SESSION ? change.temp.handle : hVRK;
  return CKR_OK;
}

// The proof of the old PIN of a change: a wrong one (the software HSM's
// CKR_PIN_INVALID, counted as any failed login) is the caller's wrong PIN,
// CKR_PIN_INCORRECT as C_Login answers it; CKR_PIN_INVALID and
// CKR_PIN_LEN_RANGE stay for a new PIN the token cannot take.
CK_RV old_pin_proof(VRK_RV rv) noexcept {
  const auto code = static_cast<CK_RV>(static_cast<uint32_t>(rv));
  return code == CKR_PIN_INVALID || code == CKR_PIN_LEN_RANGE ? CKR_PIN_INCORRECT : code;
}

CK_RV P11_ChangeSOPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
                      CK_ULONG ulNewLen) noexcept {
  PinChange change;
  P11_TRY(open_pin_change(hSession, change));
  const auto oldLen = static_cast<VRK_UINT32>(ulOldLen);
  P11_TRY(old_pin_proof(VRK_LoginTokenSuperUserByPin(change.temp.handle, pOldPin, oldLen)));
  P11_TRY_STANDING(VRK_SetTokenSuperUserPin(change.target, pNewPin, static_cast<VRK_UINT32>(ulNewLen)));
  return CKR_OK;
}

CK_RV P11_ChangeUserPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                        CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) noexcept {
  PinChange change;
  P11_TRY(open_pin_change(hSession, change));
  const auto oldLen = static_cast<VRK_UINT32>(ulOldLen);
  P11_TRY(old_pin_proof(VRK_LoginTokenNormalUserByPin(change.temp.handle, pOldPin, oldLen)));
  P11_TRY_STANDING(VRK_SetTokenNormalUserPin(change.target, pNewPin, static_cast<VRK_UINT32>(ulNewLen)));
  return CKR_OK;
}

}  // namespace

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) try {
  P11_ENTRY_CHECKS(.required = {pPin, pLabel});
  // A PIN of a length the token does not take is none it holds or can hold
  // as its SO PIN.
  if (!zebp11::pin_length_ok(ulPinLen)) return CKR_PIN_INCORRECT;
  P11_TRY(P11_CheckSlotIDValid(slotID));
  CK_TOKEN_INFO info{};
  P11_TRY(P11_GetTokenInfo(slotID, &info));
  if (info.ulSessionCount != 0) return CKR_SESSION_EXISTS;
  const CK_BBOOL reInit = (info.flags & CKF_TOKEN_INITIALIZED) ? CK_TRUE : CK_FALSE;
  P11_TRY(P11_InitToken(slotID, pPin, ulPinLen, pLabel, reInit));
  return CKR_OK;
}
P11_CATCH_ALL

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) try {
  P11_ENTRY_CHECKS(.required = {pPin});
  if (!zebp11::pin_length_ok(ulPinLen)) return CKR_PIN_LEN_RANGE;
  P11_TRY(P11_CheckSessionExists(hSession));
  CK_SESSION_INFO session{};
  P11_TRY(P11_GetSessionInfo(hSession, &session));
  if (session.state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
  CK_TOKEN_INFO info{};
  P11_TRY(P11_GetTokenInfo(session.slotID, &info));
  const CK_BBOOL unlock = (info.flags & CKF_USER_PIN_LOCKED) ? CK_TRUE : CK_FALSE;
  P11_TRY(P11_InitPIN(hSession, pPin, ulPinLen, unlock));
  return CKR_OK;
}
P11_CATCH_ALL

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR_PTR pNewPin,
               CK_ULONG ulNewLen) try {
  P11_ENTRY_CHECKS(.required = {pOldPin, pNewPin});
  // No PIN of a length the token does not take is its old PIN (as at
  // C_Login); a new one of such a length is out of range.
  if (!zebp11::pin_length_ok(ulOldLen)) return CKR_PIN_INCORRECT;
  if (!zebp11::pin_length_ok(ulNewLen)) return CKR_PIN_LEN_RANGE;
  P11_TRY(P11_CheckSessionExists(hSession));
  CK_SESSION_INFO session{};
  P11_TRY(P11_GetSessionInfo(hSession, &session));
  switch (session.state) {
    case CKS_RW_SO_FUNCTIONS:
      P11_TRY(P11_ChangeSOPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen));
      return CKR_OK;
    case CKS_RW_PUBLIC_SESSION:
    case CKS_RW_USER_FUNCTIONS:
      P11_TRY(P11_ChangeUserPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen));
      return CKR_OK;
    default:
      return CKR_SESSION_READ_ONLY;
  }
}
P11_CATCH_ALL
