// HSM and token sessions, logins and logouts. Every operation here holds the
// HSM mutex for its whole run.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "core_internal.h"
#include "quarzel/port.h"
#include "quarzel/secure.h"
#include "zeb/swhsm_services.h"

using namespace zeb::core;

namespace {

// The administrator login shared by the by-PIN and the stored-PIN forms.
uint32_t login_admin(VRK_SESSION_CTX* ctx, uint8_t* pin, uint32_t len) {
  // Already administrator: nothing to prove again.
  if (ctx->SessStatus & VRK_SESS_HSMADMIN_LOGIN) return VRK_OK;
  // Any other state must prove the PIN; a wrong one leaves the state as it was.
  const uint32_t rv = DA_LoginHsmByPin(ctx->hSe, pin, len);
  if (rv != VRK_OK) return rv;
  ctx->SessStatus = VRK_SESS_HSMADMIN_LOGIN | VRK_SESS_TOKENSUPERUSER_LOGIN;
  return VRK_OK;
}

// Token user login after the device accepted the PIN: install the session key
// and prove the token's store readable. On failure the device is logged out
// again, so that device and core agree that nobody is logged in.
// Whether a login proves the token's store readable (a login by PIN does; a
// login with the PIN stored in HSM.cfg does not).
enum class StoreProof { read_list, none };

uint32_t finish_user_login(VRK_SESSION_CTX* ctx, StoreProof proof) {
  quarzel::SecretArray<VRK_MK_LEN> key;
  uint32_t keyLen = VRK_MK_LEN;
  uint32_t rv = DA_GenSwKey(ctx->hSe, key.data(), &keyLen);
  if (rv == VRK_OK) rv = static_cast<uint32_t>(CA_SetMK(&ctx->CaCtx, key.data(), keyLen));
  if (rv == VRK_OK && proof == StoreProof::read_list) {
    PERSISTENCY_INPUT input;
    SwStore_SetStoInput(ctx->hSe, ctx->HsmSn, ctx->TknId, &input);
    auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
    rv = list ? SA_LoadObjectList(&input, list.get()) : VRK_ERR_HOST_MEMORY;
  }
  if (rv != VRK_OK) {
    // Undo of a failed login: the login's own failure is the one reported.
    (void)CA_ClearMK(&ctx->CaCtx);
    (void)DA_LogoutToken(ctx->hSe);
    return rv;
  }
  ctx->SessStatus = VRK_SESS_TOKENUSER_LOGIN;
  return VRK_OK;
}

// The PINs "HSM.cfg" may hold.
enum class StoredPin { admin, token_user };

// Reads "HSM.cfg" and hands back one of its PIN fields.
uint32_t stored_pin(StoredPin which, uint8_t (&pin)[VRK_PIN_LEN], uint32_t* len) {
  HSM_LOGIN_CONFIG cfg{};
  const uint32_t rv = SwHsm_LoadConfig(&cfg);
  if (rv == VRK_OK) {
    quarzel::copy_secret(pin, which == StoredPin::admin ? cfg.Pin : cfg.TknPin, VRK_PIN_LEN);
    *len = static_cast<uint32_t>(field_len(pin, VRK_PIN_LEN));
  }
  quarzel::secure_wipe(&cfg, sizeof cfg);
  return rv;
}

}  // namespace

extern "C" {

VRK_RV VRK_OpenHsmSession(VRK_HANDLE hHsm, VRK_HANDLE_PTR phHsmSession) {
  if (phHsmSession == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  ClaimedSlot ctx;
  if (!ctx) return VRK_ERR_FAILED;
  // The device's refusal as it gave it (a full session table is its own
  // code, which the tool names).
  if (const uint32_t rv = DA_OpenHsmSession(hHsm, &ctx->hSe); rv != VRK_OK) return static_cast<int>(rv);
  ZEB_DEVICE_HSM_INFO info{};
  const VRK_HANDLE h = DA_GetHsmInfo(hHsm, &info) == VRK_OK ? new_session_handle() : 0;
  if (h == 0) {
    (void)DA_CloseHsmSession(ctx->hSe);  // undo; the open's failure is reported
    return VRK_ERR_FAILED;
  }
  std::memcpy(ctx->HsmSn, info.HsmSn, sizeof ctx->HsmSn);
  ctx->hHsm = hHsm;
  ctx->SessStatus = VRK_SESS_IDLE;
  ctx.publish(h);
  *phHsmSession = h;
  return lock.release() == VRK_OK ? VRK_OK : VRK_ERR_MUTEX_BAD;
}

VRK_RV VRK_CloseHsmSession(VRK_HANDLE hHsmSession) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  const SessionRef ctx(hHsmSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  if (DA_CloseHsmSession(ctx->hSe) != VRK_OK) return VRK_ERR_FAILED;
  release_slot(ctx.get());
  return VRK_OK;
}

VRK_RV VRK_GetHsmSessionInfo(VRK_HANDLE hHsmSession, VRK_SESSION_INFO_PTR pHsmSessionInfo) {
  if (pHsmSessionInfo == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  const SessionRef ctx(hHsmSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  const uint32_t rv = DA_GetHsmSessInfo(ctx->hSe, pHsmSessionInfo);
  if (rv != VRK_OK) return rv;
  return lock.release();
}

VRK_RV VRK_OpenTokenSession(VRK_HANDLE hHsm, VRK_TOKEN_ID* pTokenID, VRK_HANDLE_PTR phSession) {
  if (pTokenID == nullptr || phSession == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  ClaimedSlot ctx;
  if (!ctx) return VRK_ERR_FAILED;
  uint32_t rv = DA_OpenTokenSession(hHsm, pTokenID, &ctx->hSe);
  if (rv != VRK_OK) {
    if (ctx->hSe != 0) (void)DA_CloseTokenSession(ctx->hSe);  // undo; the open's failure is reported
    return rv;
  }
  ctx->hHsm = hHsm;
  ctx->SessStatus = VRK_SESS_IDLE;
  const VRK_HANDLE h = new_session_handle();
  ZEB_DEVICE_HSM_INFO info{};
  rv = h == 0 ? VRK_ERR_FAILED : DA_GetHsmInfo(hHsm, &info);
  if (rv == VRK_OK) {
    std::memcpy(ctx->HsmSn, info.HsmSn, sizeof ctx->HsmSn);
    std::memcpy(ctx->TknId, pTokenID, field_len(pTokenID, VRK_ID_LEN));
    ctx->CaCtx.Hsm_Type = info.HsmType;
    ctx->CaCtx.hSE = ctx->hSe;
    rv = static_cast<uint32_t>(CA_OpenSession(&ctx->CaCtx, &ctx->CaCtx.hSW, &ctx->CaCtx.hSE));
  }
  if (rv != VRK_OK) {
    // Undo of a failed open: the open's failure is the one reported.
    if (ctx->CaCtx.hSW != 0) (void)CA_CloseSession(&ctx->CaCtx, &ctx->CaCtx.hSW, &ctx->CaCtx.hSE);
    (void)DA_CloseTokenSession(ctx->hSe);
    return rv;
  }
  ctx.publish(h);
  *phSession = h;
  return VRK_OK;
}

VRK_RV VRK_CloseTokenSession(VRK_HANDLE hSession) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  // Held: a call of another thread on this session finishes first, and one
  // that comes after finds the handle gone.
  const SessionRef ctx(hSession);
  if (!ctx) return VRK_ERR_FAILED;
  if (ctx.refused()) {
    // Its device may no longer know its sessions (a secure element drops
    // those of a token it deletes): it goes whatever the device answers.
    (void)SwSess_DeleteSessionObjects(hSession);
    if (ctx->CaCtx.hSW != 0) (void)CA_CloseSession(&ctx->CaCtx, &ctx->CaCtx.hSW, &ctx->CaCtx.hSE);
    (void)DA_CloseTokenSession(ctx->hSe);
    release_slot(ctx.get());
    return VRK_OK;
  }
  uint32_t rv = SwSess_DeleteSessionObjects(hSession);
  // The crypto session stands on the device session (on a secure element its
  // handle is the device session's): it is closed first.
  if (rv == VRK_OK) rv = static_cast<uint32_t>(CA_CloseSession(&ctx->CaCtx, &ctx->CaCtx.hSW, &ctx->CaCtx.hSE));
  if (rv == VRK_OK) rv = DA_CloseTokenSession(ctx->hSe);
  if (rv != VRK_OK) return rv;
  release_slot(ctx.get());
  return VRK_OK;
}

VRK_RV VRK_CheckTokenSession(VRK_HANDLE hSession) {
  // No HSM mutex: the check runs at every call of the module, beside the
  // other threads' calls.
  const SessionRef ctx(hSession);
  if (!ctx || ctx.refused()) return VRK_ERR_SESSION_HANDLE;
  const bool token = std::any_of(std::begin(ctx->TknId), std::end(ctx->TknId), [](uint8_t b) { return b != 0; });
  if (!token) return VRK_OK;
  if (DA_GetFunctionList() == &swd_functions) {
    const uint32_t rc = SWD_CheckTokenSession(ctx->hSe);
    // An initialisation of its token waits to be settled: this call fails,
    // the session stays.
    if (rc == VRK_ERR_FAILED) return VRK_ERR_FAILED;
    if (rc != VRK_ERR_SESSION_HANDLE) return VRK_OK;
    ctx.refuse();
    return VRK_ERR_SESSION_HANDLE;
  }
  // A secure element keeps its tokens' keys inside: nothing the host could
  // look at tells a token made anew, and the device's refusal of the session
  // is what counts. It is asked once per kDeviceCheckTrustNs of use (the
  // clock read before the question, so that the period never outlasts a
  // change's wait); any other answer (no link) tells nothing, and the
  // session's own commands meet the device's refusal then.
  const int64_t asked = monotonic_ns();
  if (ctx.device_vouched(asked)) return VRK_OK;
  ZEB_DEVICE_TOKEN_SESSION_INFO info{};
  const uint32_t rv = DA_GetTokenSessionInfo(ctx->hSe, &info);
  if (rv == VRK_ERR_SESSION_HANDLE) {
    ctx.refuse();
    return VRK_ERR_SESSION_HANDLE;
  }
  if (rv == VRK_OK) ctx.note_device_vouched(asked);
  return VRK_OK;
}

VRK_RV VRK_GetTokenSessionInfo(VRK_HANDLE hSession, VRK_SESSION_INFO_PTR pSessionInfo) {
  if (pSessionInfo == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  const SessionRef ctx(hSession);
  if (!ctx) return VRK_ERR_FAILED;
  return DA_GetTokenSessionInfo(ctx->hSe, pSessionInfo) == VRK_OK ? VRK_OK : VRK_ERR_FAILED;
}

VRK_RV VRK_LoginHsmByPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen) {
  if (pPin == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  const SessionRef ctx(hHsmSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  const uint32_t rv = login_admin(ctx.get(), pPin, u32PinLen);
  if (rv != VRK_OK) return rv;
  return lock.release();
}

VRK_RV VRK_LoginHsmAdminByPin(VRK_HANDLE hHsmSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen) {
  return VRK_LoginHsmByPin(hHsmSession, pPin, u32PinLen);
}

VRK_RV VRK_LoginHsm(VRK_HANDLE hHsmSession) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  uint8_t pin[VRK_PIN_LEN];
  uint32_t len = 0;
  uint32_t rv = stored_pin(StoredPin::admin, pin, &len);
  if (rv == VRK_OK) {
    const SessionRef ctx(hHsmSession);
    rv = !ctx ? VRK_ERR_SESSION_HANDLE : login_admin(ctx.get(), pin, len);
  }
  quarzel::secure_wipe(pin, sizeof pin);
  if (rv != VRK_OK) return rv;
  return lock.release();
}

VRK_RV VRK_LoginTokenNormalUserByPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen) {
  if (pPin == nullptr) return VRK_ERR_FAILED;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  const SessionRef ctx(hSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  const uint32_t rv = DA_LoginTokenByPin(ctx->hSe, pPin, u32PinLen);
  if (rv != VRK_OK) return rv;
  return finish_user_login(ctx.get(), StoreProof::read_list);
}

VRK_RV VRK_Login(VRK_HANDLE hSession) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  uint8_t pin[VRK_PIN_LEN];
  uint32_t len = 0;
  uint32_t rv = stored_pin(StoredPin::token_user, pin, &len);
  if (rv == VRK_OK) {
    const SessionRef ctx(hSession);
    if (!ctx) {
      rv = VRK_ERR_FAILED;
    } else {
      rv = DA_LoginTokenByPin(ctx->hSe, pin, len);
      if (rv == VRK_OK) rv = finish_user_login(ctx.get(), StoreProof::none);
    }
  }
  quarzel::secure_wipe(pin, sizeof pin);
  return rv;
}

VRK_RV VRK_LoginTokenSuperUserByPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pPin, VRK_UINT32 u32PinLen) {
  if (pPin == nullptr) return VRK_ERR_FAILED;
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  const SessionRef ctx(hSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  const uint32_t rv = DA_LoginTokenSuperUserByPin(ctx->hSe, pPin, u32PinLen);
  if (rv != VRK_OK) return rv;
  // A token's super user administers that token only, never the HSM.
  ctx->SessStatus = VRK_SESS_TOKENSUPERUSER_LOGIN;
  return VRK_OK;
}

VRK_RV VRK_LogoutHsm(VRK_HANDLE hHsmSession) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  const SessionRef ctx(hHsmSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  if (!(ctx->SessStatus & VRK_SESS_HSMADMIN_LOGIN)) return VRK_OK;
  const uint32_t rv = DA_LogoutHsm(ctx->hSe);
  if (rv != VRK_OK) return rv;
  ctx->SessStatus = VRK_SESS_IDLE;
  return VRK_OK;
}

VRK_RV VRK_LogoutTokenNormalUser(VRK_HANDLE hSession) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  const SessionRef ctx(hSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  uint32_t rv = SwSess_checkTokenUserLoggedIn(ctx->SessStatus);
  if (rv == VRK_OK) rv = DA_LogoutToken(ctx->hSe);
  if (rv == VRK_OK) rv = static_cast<uint32_t>(CA_ClearMK(&ctx->CaCtx));
  if (rv != VRK_OK) return rv;
  ctx->SessStatus = VRK_SESS_IDLE;
  return VRK_OK;
}

VRK_RV VRK_LogoutTokenSuperUser(VRK_HANDLE hSession) {
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  const SessionRef ctx(hSession);
  if (!ctx) return VRK_ERR_SESSION_HANDLE;
  uint32_t rv = SwSess_checkTokenSuperUserLoggedIn(ctx->SessStatus);
  if (rv == VRK_OK) rv = DA_LogoutTokenSuperUser(ctx->hSe);
  if (rv != VRK_OK) return rv;
  ctx->SessStatus = VRK_SESS_IDLE;
  return VRK_OK;
}

VRK_RV VRK_GetMutexState(VRK_UINT32_PTR pMtxState) {
  if (pMtxState == nullptr) return VRK_ERR_ARGUMENTS;
  return Sync_GetState_Mtx(g_pHsmMutex, pMtxState) == VRK_OK ? VRK_OK : VRK_ERR_MUTEX_BAD;
}

}  // extern "C"
