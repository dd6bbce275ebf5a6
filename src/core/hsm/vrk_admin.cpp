// HSM administration: label, PIN and policy of the HSM, token creation and
// deletion, HSM reset, token listing and information.
#include <cstring>
#include <memory>
#include <optional>

#include "core_internal.h"
#include "oxlu/file.h"
#include "zeb/swhsm_services.h"

using namespace zeb::core;

namespace {

// Who this thread's token creations tell (VRK_SetTokenListedCallback).
thread_local VRK_TOKEN_LISTED_CALLBACK t_listed = nullptr;
thread_local VRK_VOID_PTR t_listed_ctx = nullptr;

// One creation's telling: at once as the software device lists the token
// (just before its list's rename), else when the device returns it.
struct ListedTelling {
  VRK_TOKEN_LISTED_CALLBACK fn = t_listed;
  VRK_VOID_PTR ctx = t_listed_ctx;
  bool told = false;
  void tell(const uint8_t* id) {
    told = true;
    if (fn != nullptr) fn(id, ctx);
  }
};

// CKR_TOKEN_NOT_PRESENT, as the devices answer when they hold no token list.
constexpr uint32_t kNoSuchToken = 0x0E0;

// The second step of a reset whose first is done (`released`: 0, or a
// token's files left, named): the default token, listed and given its
// store (and with `layout`, the store's default layout). On a software HSM
// a failure here leaves the reset standing, said as
// VRK_ERR_CHANGE_UNFINISHED with the first failure kept as the thread's
// file error; the steps after a default token the HSM lists all the same (a
// write of it that failed after its rename) go on. A secure element's
// failure is its own code, as it gave it. Else `released`, with what was
// left still named.
uint32_t default_token(ZEB_DEVICE_HANDLE dev, ZEB_DEVICE_HANDLE hsm, VRK_HSM_SN* sn, uint32_t released, bool layout) {
  const DA_Functions_t* table = DA_GetFunctionList();
  const bool software = table != nullptr && table->func_type == SWD_FUNCTIONS;
  std::optional<oxlu::KeepFileError> first;  // made at a failure: the first one is said
  std::optional<oxlu::KeepFileError> left;   // what the first step left, said unless a failure follows
  if (released == VRK_ERR_FILES_LEFT) left.emplace();
  uint8_t tokenId[VRK_ID_LEN] = {};
  uint8_t tokenSn[VRK_SN_LEN] = {};
  uint32_t rv = DA_CreateDefaultToken(dev, tokenId, tokenSn);
  if (rv != VRK_OK) {
    if (!software) return rv;
    first.emplace();
  }
  ZEB_DEVICE_TKN_USER_LIST list{};
  rv = DA_ListTokens(hsm, &list);
  if (rv != VRK_OK && !software) return rv;
  if (rv != VRK_OK || (first && list.TknNum == 0)) {
    if (!first) first.emplace();
    return VRK_ERR_CHANGE_UNFINISHED;
  }
  PERSISTENCY_INPUT input;
  SwStore_SetStoInput(dev, sn, list.TknId[0], &input);
  STO_LAYOUT out{};
  rv = SA_CreateTokenStorage(&input);
  if (rv == VRK_OK && layout) rv = SA_SetLayout(&input, nullptr, &out);
  if (rv != VRK_OK && !software) return rv;
  if (rv != VRK_OK && !first) first.emplace();
  return first ? VRK_ERR_CHANGE_UNFINISHED : released;
}

// Opening checks of the operations that need the administrator: the session
// and its login. 0 when the caller may go on, else the code to return.
uint32_t admin_session(VRK_HANDLE h, VRK_SESSION_CTX** out) {
  const SessionRef ctx(h);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  const uint32_t rv = SwSess_checkHSMAdminLoggedIn(ctx->SessStatus);
  if (rv != VRK_OK) return rv;
  *out = ctx;
  return VRK_OK;
}

}  // namespace

extern "C" {

VRK_RV VRK_SetHsmLabel(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pHsmLabel, VRK_UINT32 u32HsmLabelLen) {
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  VRK_SESSION_CTX* ctx = nullptr;
  uint32_t rv = admin_session(hHsmSession, &ctx);
  if (rv == VRK_OK) rv = check_label(pHsmLabel, u32HsmLabelLen);
  if (rv == VRK_OK) rv = DA_SetHsmLabel(ctx->hSe, pHsmLabel, u32HsmLabelLen);
  return rv;
}

VRK_RV VRK_SetHsmPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pNewPin, VRK_UINT32 u32NewPinLen) {
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  VRK_SESSION_CTX* ctx = nullptr;
  uint32_t rv = admin_session(hHsmSession, &ctx);
  if (rv == VRK_OK) rv = check_new_pin(pNewPin, u32NewPinLen);
  if (rv == VRK_OK) rv = DA_SetHsmPin(ctx->hSe, pNewPin, u32NewPinLen);
  return rv;
}

VRK_RV VRK_GetHsmPolicy(VRK_HANDLE hHsm, VRK_HSM_POLICY_PTR pHsmPolicy) {
  if (pHsmPolicy == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  return DA_GetHsmPolicy(hHsm, reinterpret_cast<ZEB_DEVICE_HSM_POLICY*>(pHsmPolicy));
}

VRK_RV VRK_SetHsmPolicy(VRK_HANDLE hHsmSession, VRK_HSM_POLICY_PTR pHsmPolicy) {
  if (pHsmPolicy == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  VRK_SESSION_CTX* ctx = nullptr;
  const uint32_t rv = admin_session(hHsmSession, &ctx);
  if (rv != VRK_OK) return rv;
  return DA_SetHsmPolicy(ctx->hSe, reinterpret_cast<ZEB_DEVICE_HSM_POLICY*>(pHsmPolicy)) == VRK_OK
             ? VRK_OK
             : VRK_ERR_FAILED;
}

VRK_RV VRK_CreateTknByPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pTknPin, VRK_UINT32 u32TknPinLen,
                          VRK_TOKEN_ID* pTknId) {
  if (pTknId == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  VRK_SESSION_CTX* ctx = nullptr;
  uint32_t rv = admin_session(hHsmSession, &ctx);
  if (rv == VRK_OK) rv = check_new_pin(pTknPin, u32TknPinLen);
  if (rv != VRK_OK) return rv;
  ListedTelling listed;
  SWD_SetTokenListedHook([](const uint8_t* id, void* c) { static_cast<ListedTelling*>(c)->tell(id); }, &listed);
  rv = DA_CreateTokenByPin(ctx->hSe, pTknPin, u32TknPinLen, pTknId);
  SWD_SetTokenListedHook(nullptr, nullptr);
  if (rv != VRK_OK) return rv;
  if (!listed.told) listed.tell(pTknId);
  PERSISTENCY_INPUT input;
  SwStore_SetStoInput(ctx->hSe, ctx->HsmSn, pTknId, &input);
  if ((rv = SA_CreateTokenStorage(&input)) != VRK_OK) {
    // A refusal leaves nothing half made: the token goes again. What is
    // reported is the store's failure, whatever the take-back meets; a
    // token that cannot be taken back stays listed, and its ID was told.
    const oxlu::KeepFileError first;
    (void)DA_DeleteToken(ctx->hSe, pTknId);
  }
  return rv;
}

void VRK_SetTokenListedCallback(VRK_TOKEN_LISTED_CALLBACK fn, VRK_VOID_PTR pCtx) {
  t_listed = fn;
  t_listed_ctx = pCtx;
}

VRK_RV VRK_DeleteToken(VRK_HANDLE hHsmSession, VRK_TOKEN_ID* pTknId) {
  if (pTknId == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  VRK_SESSION_CTX* ctx = nullptr;
  uint32_t rv = admin_session(hHsmSession, &ctx);
  if (rv != VRK_OK) return rv;
  // The devices answer success for a token they do not hold: a token that is
  // not listed is refused here, whatever else the HSM holds. The device lists
  // tokens by its HSM handle, not by the administrator's session.
  ZEB_DEVICE_TKN_USER_LIST list{};
  rv = DA_ListTokens(ctx->hHsm, &list);
  if (rv != VRK_OK) return rv;
  static constexpr uint8_t kEmpty[VRK_ID_LEN] = {};
  bool listed = false;
  for (const auto& id : list.TknId) {
    listed = listed || (std::memcmp(id, kEmpty, VRK_ID_LEN) != 0 && std::memcmp(pTknId, id, VRK_ID_LEN) == 0);
  }
  if (!listed) return kNoSuchToken;
  // A secure element's first token cannot be deleted.
  const DA_Functions_t* table = DA_GetFunctionList();
  if (table != nullptr && table->func_type == FWD_FUNCTIONS && std::memcmp(pTknId, list.TknId[0], VRK_ID_LEN) == 0) {
    return VRK_ERR_FIRST_TOKEN;
  }
  return DA_DeleteToken(ctx->hSe, pTknId);
}

VRK_RV VRK_ResetVrk(VRK_HANDLE hHsmSession) {
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  VRK_SESSION_CTX* ctx = nullptr;
  uint32_t rv = admin_session(hHsmSession, &ctx);
  if (rv != VRK_OK) return rv;
  const uint32_t released = DA_ResetVrk(ctx->hSe);
  if (released != VRK_OK && released != VRK_ERR_FILES_LEFT) return released;
  const uint32_t made = default_token(ctx->hSe, ctx->hHsm, ctx->HsmSn, released, false);
  if (made != VRK_OK && made != VRK_ERR_FILES_LEFT && made != VRK_ERR_CHANGE_UNFINISHED) return made;
  if ((rv = DA_LogoutHsm(ctx->hSe)) != VRK_OK) return rv;
  ctx->SessStatus = VRK_SESS_IDLE;
  if ((rv = DA_CloseHsmSession(ctx->hSe)) != VRK_OK) return rv;
  // The reset ends the calling session.
  release_slot(ctx);
  return made;
}

VRK_RV VRK_ResetVrkBySn(VRK_HANDLE hHsm, VRK_HSM_SN* Sn) {
  if (Sn == nullptr) return VRK_ERR_ARGUMENTS;
  ZEB_DEVICE_HSM_INFO info{};
  uint32_t rv = DA_GetHsmInfo(hHsm, &info);
  if (rv != VRK_OK) return rv;
  if (info.HsmStatus == VRK_HSM_FACTORY) return VRK_OK;
  rv = DA_ResetVrkBySn(hHsm, Sn);
  if (rv != VRK_OK && rv != VRK_ERR_FILES_LEFT) return rv;
  return default_token(hHsm, hHsm, Sn, rv, true);
}

VRK_RV VRK_ListTokens(VRK_HANDLE hHsm, VRK_TKN_USER_LIST_PTR ptkn_user_list) {
  if (ptkn_user_list == nullptr) return VRK_ERR_ARGUMENTS;
  oxlu_clear_file_error();  // what a failure names is this listing's
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  ZEB_DEVICE_TKN_USER_LIST list{};
  if (DA_ListTokens(hHsm, &list) != VRK_OK) return VRK_ERR_FAILED;
  *ptkn_user_list = list;
  return VRK_OK;
}

VRK_RV VRK_GetTokenInfo(VRK_HANDLE hHsm, VRK_TOKEN_ID* pTokenID, VRK_TOKEN_INFO_PTR pTokenInfo) {
  if (pTokenID == nullptr || pTokenInfo == nullptr) return VRK_ERR_ARGUMENTS;
  oxlu_clear_file_error();  // what a failure names is this token's
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  return DA_GetTokenInfo(hHsm, pTokenID, pTokenInfo) == VRK_OK ? VRK_OK : VRK_ERR_FAILED;
}

VRK_RV VRK_GetMechanismList(VRK_UINT32_PTR pMechanismList, VRK_UINT32_PTR pu32Count) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  return static_cast<VRK_RV>(CA_GetMechanismList(pMechanismList, pu32Count));
}

VRK_RV VRK_GetMechanismInfo(VRK_UINT32 ulType, VRK_VOID_PTR pInfo) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  return static_cast<VRK_RV>(CA_GetMechanismInfo(ulType, pInfo));
}

}  // extern "C"
