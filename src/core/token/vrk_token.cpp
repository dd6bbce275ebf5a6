// Token management: label, PINs and policy of a token, unlocking, reset,
// backup and restore, and key re-wrapping between token and session keys.
#include <cstring>
#include <memory>

#include "core_internal.h"
#include "quarzel/secure.h"
#include "zeb/swhsm_services.h"

using namespace zeb::core;

namespace {

// The image starts at offset 24: bytes 0 to 15 hold the IV and bytes 16 to 23 hold the salt.
constexpr uint32_t kBackupIvLen = 16;
constexpr uint32_t kBackupSaltLen = 8;
constexpr uint32_t kBackupHeaderLen = kBackupIvLen + kBackupSaltLen;

// The session (null when unknown) and whether its status has one of `bits`.
struct Checked {
  // Null whenever rv is not VRK_OK.
  VRK_SESSION_CTX* ctx;
  // VRK_OK, the caller's unknown_rv, or VRK_ERR_USER_NOT_LOGGED_IN.
  uint32_t rv;
};
// Each caller picks the code for an unknown handle. A known session passes only if its status has
// at least one bit of `bits`. For example, with kSuOrUser a session logged in as user or as super
// user passes, while with VRK_SESS_TOKENSUPERUSER_LOGIN a user-only session gets
// VRK_ERR_USER_NOT_LOGGED_IN.
Checked token_session(VRK_HANDLE h, uint32_t unknown_rv, uint32_t bits) {
  const SessionRef ctx(h);
  if (!ctx) return {nullptr, unknown_rv};
  if ((ctx->SessStatus & bits) == 0) return {nullptr, VRK_ERR_USER_NOT_LOGGED_IN};
  return {ctx, VRK_OK};
}

// Either kind of login is enough for calls that take this mask.
constexpr uint32_t kSuOrUser = VRK_SESS_TOKENSUPERUSER_LOGIN | VRK_SESS_TOKENUSER_LOGIN;

// A PIN change's answer: a PIN written whose sync then failed stands, and
// says so (a caller told it failed would go on with the old PIN); any other
// failure is the general one.
uint32_t pin_set(uint32_t rv) {
  // VRK_OK and VRK_ERR_CHANGE_UNFINISHED pass unchanged. Every other device code, whatever it is,
  // becomes VRK_ERR_FAILED.
  return rv == VRK_OK || rv == VRK_ERR_CHANGE_UNFINISHED ? rv : VRK_ERR_FAILED;
}

// The backup key: PBKDF2 over the backup PIN and the salt.
uint32_t backup_key(CryptoAdapterCtx* ca, uint8_t* pin, uint32_t pinLen, uint8_t* salt, uint8_t* key) {
  // Asks for exactly VRK_MK_LEN key bytes, so `key` needs that much room. The salt is always
  // kBackupSaltLen bytes long.
  uint32_t keyLen = VRK_MK_LEN;
  return static_cast<uint32_t>(CA_Pbkdf(ca, pin, pinLen, salt, kBackupSaltLen, key, &keyLen));
}

}  // namespace

extern "C" {

// The lock is held until return, and its destructor unlocks on every path. Each step below runs
// only if the one before left rv at VRK_OK, so the label reaches the device only after both the
// login and check_label pass.
VRK_RV VRK_SetTokenLabel(VRK_HANDLE hSession, VRK_UCHAR_PTR pTknLabel, VRK_UINT32 u32TknLabelLen) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_FAILED, kSuOrUser);
  if (rv == VRK_OK) rv = check_label(pTknLabel, u32TknLabelLen);
  if (rv == VRK_OK) rv = DA_SetTokenLabel(ctx->hSe, pTknLabel, u32TknLabelLen);
  return rv;
}

// Either login may change the normal user's PIN.
VRK_RV VRK_SetTokenNormalUserPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pNewPin, VRK_UINT32 u32NewPinLen) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_MUTEX_BAD, kSuOrUser);
  if (rv == VRK_OK) rv = check_new_pin(pNewPin, u32NewPinLen);
  if (rv != VRK_OK) return rv;
  // The PIN is only checked before it is sent. The device's answer is then narrowed by pin_set.
  return pin_set(DA_SetTokenPin(ctx->hSe, pNewPin, u32NewPinLen));
}

VRK_RV VRK_SetTokenSuperUserPin(VRK_HANDLE hSession, VRK_UCHAR_PTR pNewPin, VRK_UINT32 u32NewPinLen) {
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  // Only a super-user login may change the super-user PIN.
  auto [ctx, rv] = token_session(hSession, VRK_ERR_MUTEX_BAD, VRK_SESS_TOKENSUPERUSER_LOGIN);
  if (rv == VRK_OK) rv = check_new_pin(pNewPin, u32NewPinLen);
  if (rv != VRK_OK) return rv;
  return pin_set(DA_SetTokenSuperUserPin(ctx->hSe, pNewPin, u32NewPinLen));
}

VRK_RV VRK_GetTokenPolicy(VRK_HANDLE hSession, VRK_TOKEN_POLICY_PTR pTknPolicy) {
  // A null policy is refused before the mutex is taken.
  if (pTknPolicy == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_FAILED, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  // Any device failure is reported as VRK_ERR_FAILED, and its own code is dropped.
  return DA_GetTokenPolicy(ctx->hSe, pTknPolicy) == VRK_OK ? VRK_OK : VRK_ERR_FAILED;
}

VRK_RV VRK_SetTokenPolicy(VRK_HANDLE hSession, VRK_TOKEN_POLICY_PTR pTknPolicy) {
  if (pTknPolicy == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_FAILED, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  return DA_SetTokenPolicy(ctx->hSe, pTknPolicy) == VRK_OK ? VRK_OK : VRK_ERR_FAILED;
}

VRK_RV VRK_UnlockTokenNormalUser(VRK_HANDLE hSession, VRK_TOKEN_ID* pTknId) {
  if (pTknId == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  // Unlike most calls here, this returns the mutex's own failure code instead of
  // VRK_ERR_MUTEX_BAD.
  if (!lock.ok()) return lock.error();
  auto [ctx, rv] = token_session(hSession, VRK_ERR_SESSION_HANDLE, VRK_SESS_TOKENSUPERUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  return DA_UnlockTokenNormalUser(ctx->hSe, pTknId);
}

// Needs a super-user login. Without a new SO PIN it wipes the token's stored objects and sets the
// user PIN to the token serial. With one it only sets the SO PIN and the label.
VRK_RV VRK_InitToken(VRK_HANDLE hSession, VRK_UCHAR_PTR pNewSoPin, VRK_UINT32 u32NewSoPinLen, VRK_UCHAR_PTR pTknLabel,
                     VRK_UINT32 u32TknLabelLen) {
  HsmLock lock;
  if (!lock.ok()) return lock.error();
  auto [ctx, rv] = token_session(hSession, VRK_ERR_SESSION_HANDLE, VRK_SESS_TOKENSUPERUSER_LOGIN);
  if (rv == VRK_OK) rv = check_label(pTknLabel, u32TknLabelLen);
  // A null SO PIN skips the PIN check and selects the wiping path below.
  if (rv == VRK_OK && pNewSoPin != nullptr) rv = check_new_pin(pNewSoPin, u32NewSoPinLen);
  if (rv != VRK_OK) return rv;
  PERSISTENCY_INPUT input;
  // Addresses the token's storage for the store calls. SWD_InitToken is given it only when there
  // is no new SO PIN.
  SwStore_SetStoInput(hSession, ctx->HsmSn, ctx->TknId, &input);
  // The software device changes the token as one (SWD_InitToken).
  if (DA_GetFunctionList() == &swd_functions) {
    return file_failure(SWD_InitToken(ctx->hSe, pNewSoPin, u32NewSoPinLen, pTknLabel, u32TknLabelLen,
                                      pNewSoPin == nullptr ? &input : nullptr));
  }
  // A secure element, step by step: the commands its device offers.
  if (pNewSoPin != nullptr) {
    // With a new SO PIN, stored objects are left untouched. The label is set only after the PIN
    // was accepted or left unfinished.
    if ((rv = pin_set(DA_SetTokenSuperUserPin(ctx->hSe, pNewSoPin, u32NewSoPinLen))) != VRK_OK) return rv;
    return DA_SetTokenLabel(ctx->hSe, pTknLabel, u32TknLabelLen);
  }
  // The object list is allocated without throwing, so a failed allocation becomes
  // VRK_ERR_HOST_MEMORY.
  auto list = quarzel::make_unique_nothrow<STO_SEOBJ_LIST>();
  if (!list) return VRK_ERR_HOST_MEMORY;
  if ((rv = SA_LoadObjectList(&input, list.get())) != VRK_OK) return rv;
  // Every used entry from the last to the first: once objects have been
  // deleted the used entries need not be the first ObjNum ones.
  for (uint32_t i = STO_MAX_OBJECTS; i-- > 0;) {
    const STO_SEOBJ& e = list->seobj_array[i];
    // An entry with index 0 and an empty id is treated as unused.
    if (e.ObjIndex == 0 && e.ObjId[0] == 0) continue;
    // The first failing delete stops the wipe, and objects already deleted stay deleted.
    if ((rv = SA_DeleteObject(&input, e.ObjIndex)) != VRK_OK) return rv;
  }
  // The list itself is removed only after every listed object has gone.
  if ((rv = SA_DeleteObjList(&input)) != VRK_OK) return rv;
  uint8_t sn[VRK_SN_LEN] = {};
  if ((rv = DA_GetTokenSn(ctx->hSe, sn)) != VRK_OK) return rv;
  // The new user PIN is the token serial, all VRK_SN_LEN bytes of it.
  if ((rv = DA_SetTokenPin(ctx->hSe, sn, sizeof sn)) != VRK_OK) return rv;
  return DA_SetTokenLabel(ctx->hSe, pTknLabel, u32TknLabelLen);
}

// Backup image: 16-byte IV field, 8-byte salt, then the device's image
// encrypted under PBKDF2(PIN, salt) with the key-blob cipher.
VRK_RV VRK_BackupToken(VRK_HANDLE hSession, VRK_UCHAR_PTR pBackupPin, VRK_UINT32 u32BackupPinLen,
                       VRK_UCHAR_PTR pBackupData, VRK_UINT32_PTR pu32BackupDataLen) {
  // The backup PIN is not checked here. It goes to the device and into PBKDF2 as given.
  if (pBackupData == nullptr || pu32BackupDataLen == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_FAILED, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  // The device writes behind the header, into exactly the room left there.
  if (*pu32BackupDataLen < kBackupHeaderLen) return VRK_ERR_BUFFER_TOO_SMALL;
  uint8_t* image = pBackupData + kBackupHeaderLen;
  // For example, a 1024-byte buffer leaves 1000 bytes of room for the device's image.
  uint32_t imageLen = *pu32BackupDataLen - kBackupHeaderLen;
  if (DA_BackupToken(ctx->hSe, pBackupPin, u32BackupPinLen, image, &imageLen) != VRK_OK) return VRK_ERR_FAILED;
  // A length beyond the room given is treated as a failure instead of being trusted.
  if (imageLen > *pu32BackupDataLen - kBackupHeaderLen) return VRK_ERR_FAILED;

  uint8_t iv[kBackupIvLen];
  uint8_t salt[kBackupSaltLen];
  // Every backup gets a fresh IV and salt from the DRNG, so backing up twice with the same PIN
  // gives different keys and ciphertexts.
  if ((rv = static_cast<uint32_t>(CA_Drng(&ctx->CaCtx, iv, sizeof iv))) != VRK_OK) return rv;
  if ((rv = static_cast<uint32_t>(CA_Drng(&ctx->CaCtx, salt, sizeof salt))) != VRK_OK) return rv;
  quarzel::SecretArray<VRK_MK_LEN> key;
  if ((rv = backup_key(&ctx->CaCtx, pBackupPin, u32BackupPinLen, salt, key.data())) != VRK_OK) return rv;
  uint32_t outLen = 0;
  // The image is encrypted in place, so the ciphertext stays right behind the header.
  if ((rv = _AES_Encrypt(key.data(), VRK_MK_LEN, image, imageLen, iv, image, &outLen)) != VRK_OK) return rv;
  // The header is written last, into the first 24 bytes, which the device never wrote.
  std::memcpy(pBackupData, iv, kBackupIvLen);
  std::memcpy(pBackupData + kBackupIvLen, salt, kBackupSaltLen);
  *pu32BackupDataLen = imageLen + kBackupHeaderLen;
  return VRK_OK;
}

VRK_RV VRK_RestoreToken(VRK_HANDLE hSession, VRK_UCHAR_PTR pBackupPin, VRK_UINT32 u32BackupPinLen,
                        VRK_UCHAR_PTR pBackupData, VRK_UINT32 u32BackupDataLen) {
  // A buffer shorter than the 24-byte header is refused. Exactly 24 bytes leaves an empty image.
  if (pBackupData == nullptr || u32BackupDataLen < kBackupHeaderLen) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_FAILED, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  uint8_t iv[kBackupIvLen];
  // The IV and salt are read back from the same offsets VRK_BackupToken wrote them to.
  std::memcpy(iv, pBackupData, kBackupIvLen);
  uint8_t salt[kBackupSaltLen];
  std::memcpy(salt, pBackupData + kBackupIvLen, kBackupSaltLen);
  quarzel::SecretArray<VRK_MK_LEN> key;
  // The derivation matches the backup, so the same PIN and salt give the same key. A wrong PIN
  // yields a different key, not an early error.
  if ((rv = backup_key(&ctx->CaCtx, pBackupPin, u32BackupPinLen, salt, key.data())) != VRK_OK) return rv;
  // Decrypt into a private buffer: the caller's backup stays intact for a
  // retry (after a wrong PIN, for example).
  const uint32_t n = u32BackupDataLen - kBackupHeaderLen;
  quarzel::SecretBytes image;
  // The ciphertext is copied into the secret buffer, and a failed copy becomes
  // VRK_ERR_HOST_MEMORY.
  if (!quarzel::try_assign(image, pBackupData + kBackupHeaderLen, pBackupData + u32BackupDataLen)) {
    return VRK_ERR_HOST_MEMORY;
  }
  uint32_t outLen = 0;
  // The copy is decrypted in place. The device then receives n bytes of it.
  if ((rv = _AES_Decrypt(key.data(), VRK_MK_LEN, image.data(), n, iv, image.data(), &outLen)) != VRK_OK) return rv;
  return DA_RestoreToken(ctx->hSe, pBackupPin, u32BackupPinLen, image.data(), n);
}

// The device rewraps the key, and any device failure is reported as VRK_ERR_FAILED.
VRK_RV VRK_SetTknKey2Sw(VRK_HANDLE hSession, VRK_UCHAR_PTR pTknKey, VRK_UINT32 u32TknKeyLen, VRK_UCHAR_PTR pSwKey,
                        VRK_UINT32_PTR pu32SwKeyLen) {
  if (pTknKey == nullptr || pSwKey == nullptr || pu32SwKeyLen == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_SESSION_HANDLE, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  return DA_SetTknKey2Sw(ctx->hSe, pTknKey, u32TknKeyLen, pSwKey, pu32SwKeyLen) == VRK_OK ? VRK_OK : VRK_ERR_FAILED;
}

VRK_RV VRK_SetSwKey2Tkn(VRK_HANDLE hSession, VRK_UCHAR_PTR pSwKey, VRK_UINT32 u32SwKeyLen, VRK_UCHAR_PTR pTknKey,
                        VRK_UINT32_PTR pu32TknKeyLen) {
  if (pSwKey == nullptr || pTknKey == nullptr || pu32TknKeyLen == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_SESSION_HANDLE, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  return DA_SetSwKey2Tkn(ctx->hSe, pSwKey, u32SwKeyLen, pTknKey, pu32TknKeyLen) == VRK_OK ? VRK_OK : VRK_ERR_FAILED;
}

// The software token does the work, addressed by session handle. The session lookup here serves
// only to require a user login.
VRK_RV VRK_SetPlainKey2Sw(VRK_HANDLE hSession, VRK_UCHAR_PTR pPlainKey, VRK_UINT32 u32PlainKeyLen,
                          VRK_UCHAR_PTR pSwKey, VRK_UINT32_PTR pu32SwKeyLen) {
  if (pPlainKey == nullptr || pSwKey == nullptr || pu32SwKeyLen == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_SESSION_HANDLE, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  return SwTkn_PlainKey2Sw(hSession, pPlainKey, u32PlainKeyLen, pSwKey, pu32SwKeyLen) == VRK_OK ? VRK_OK
                                                                                               : VRK_ERR_FAILED;
}

VRK_RV VRK_SetSwKey2Plain(VRK_HANDLE hSession, VRK_UCHAR_PTR pSwKey, VRK_UINT32 u32SwKeyLen,
                          VRK_UCHAR_PTR pPlainKey, VRK_UINT32_PTR pu32PlainKeyLen) {
  if (pSwKey == nullptr || pPlainKey == nullptr || pu32PlainKeyLen == nullptr) return VRK_ERR_ARGUMENTS;
  HsmLock lock;
  if (!lock.ok()) return VRK_ERR_MUTEX_BAD;
  auto [ctx, rv] = token_session(hSession, VRK_ERR_SESSION_HANDLE, VRK_SESS_TOKENUSER_LOGIN);
  if (rv != VRK_OK) return rv;
  // Unlike SetPlainKey2Sw, the software token's code is returned unchanged.
  return SwTkn_SwKey2Plain(hSession, pSwKey, u32SwKeyLen, pPlainKey, pu32PlainKeyLen);
}

}  // extern "C"
