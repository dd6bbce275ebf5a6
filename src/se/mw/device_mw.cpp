// Device middleware: HSM and token commands (class 0x86). PINs leave the host
// only as their SHA-256 digest.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "mw/mw_call.h"
#include "quarzel/hash.h"
#include "quarzel/secure.h"
#include "se/middleware.h"

using namespace se;
using se::mw::In;
using se::mw::Out;

namespace {

namespace dev = se::cmd::dev;
// Every function here answers malformed arguments with this code, and send passes it to mw::call
// as the code for a field list that does not fit the command's row.
constexpr mw::device_mw_error kBad = mw::MW_ERR_PARAMETER;

// Request fields go in the order of the command's row and reply fields are written through the Out
// pointers. An empty reply list suits commands that return only a status.
uint32_t send(const SeSite& where, const cmd::Command& c, std::initializer_list<In> in,
              std::initializer_list<Out> out = {}) {
  return mw::call(where, c, in, out, kBad);
}

// A command whose request is a handle and a PIN, sent as its digest.
uint32_t send_pin(const SeSite& where, const cmd::Command& c, uint32_t h, const uint8_t* pin, uint32_t pin_len,
                  std::initializer_list<Out> out = {}) {
  // A null PIN passes only with length 0, and then goes to the hash as empty input. Any other null
  // is refused before the hash runs.
  if (pin == nullptr && pin_len != 0) return kBad;
  quarzel::SecretArray<cmd::SE_PIN_DIGEST_LEN> digest;
  uint32_t digest_len = cmd::SE_PIN_DIGEST_LEN;
  const quarzel_ret_t rv = hash_onestep(HASH_TYPE_SHA2_256, pin_len, pin, &digest_len, digest.data());
  // A digest of any length other than SE_PIN_DIGEST_LEN counts as a hash failure, so a short
  // digest is never sent to the device.
  if (rv != 0 || digest_len != cmd::SE_PIN_DIGEST_LEN) {
    // These two lines go straight to standard error, not through se_line, so an SeHeldLines does
    // not hold or drop them.
    std::fprintf(stderr, "\033[1;32m[%s,%s,%d]\033[m ", "zeb_device_mw", where.func, where.line);
    std::fprintf(stderr, "hash_onestep failed, ret:%d\n\n", static_cast<int>(rv));
    return mw::MW_ERR_QUARZEL;
  }
  // The request is the handle and then the digest as an array field. The plain PIN bytes never
  // enter the request.
  return mw::call(where, c, {{&h}, {digest.data(), digest_len}}, out, kBad);
}

// Whether the device lists token `id` (true when it cannot tell): IDs are
// compared as the text up to their first zero byte.
bool device_lists(ZEB_DEVICE_HANDLE hHsm, const ZEB_DEVICE_TOKEN_ID* id) {
  ZEB_DEVICE_TKN_USER_LIST list{};
  // A failed listing answers true, so the caller keeps its held failure lines rather than hiding a
  // real error.
  if (FWD_ListTokens_mw(hHsm, &list) != 0) return true;
  const auto text = [](const ZEB_DEVICE_TOKEN_ID* p) {
    const auto* c = reinterpret_cast<const char*>(p);
    // strnlen caps the text at cmd::kTokenId bytes, so an ID with no zero byte compares as all of
    // its bytes.
    return std::string_view(c, strnlen(c, cmd::kTokenId));
  };
  // The device's count is capped at the array's size, so a count larger than the array never reads
  // past it.
  const size_t n = std::min<size_t>(list.TknNum, std::size(list.TknId));
  for (size_t i = 0; i < n; ++i) {
    if (text(list.TknId[i]) == text(id)) return true;
  }
  return false;
}

}  // namespace

extern "C" {

uint32_t FWD_GetVersion_mw(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_VERSION* pVersion) {
  return send(SE_HERE, dev::GetVersion, {{&hHsm}}, {{pVersion}});
}

// The device is opened by the device adapter around these two; the HSM
// handle later commands carry is the one the device answers to.
uint32_t FWD_Initialize_mw(ZEB_DEVICE_HSM_SN* /*pSn*/, ZEB_DEVICE_HANDLE_PTR phHsm) {
  // Only the handle pointer is checked. The serial number is not read.
  if (phHsm == nullptr) return kBad;
  *phHsm = cmd::SE_HSM_HANDLE;
  return mw::MW_ERR_OK;
}

// Nothing is sent and there is nothing to release here, so this always succeeds.
uint32_t FWD_Finalize_mw(ZEB_DEVICE_HANDLE /*hHsm*/) { return mw::MW_ERR_OK; }

uint32_t FWD_GetHsmInfo_mw(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_HSM_INFO* pInfo) {
  return send(SE_HERE, dev::GetHsmInfo, {{&hHsm}}, {{pInfo}});
}

uint32_t FWD_LoginHsmByPin_mw(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pPin, uint32_t u32PinLen) {
  return send_pin(SE_HERE, dev::LoginHsmByPin, hHsmSession, pPin, u32PinLen);
}

uint32_t FWD_SetHsmLabel_mw(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pLabel, uint32_t u32LabelLen) {
  // The label goes as an array field. A length above 0xFFFF, which the 16-bit count cannot carry,
  // is refused by mw::call with SE_ERR_SERIALIZER.
  return send(SE_HERE, dev::SetHsmLabel, {{&hHsmSession}, {pLabel, u32LabelLen}});
}

uint32_t FWD_SetHsmPin_mw(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pNewPin, uint32_t u32PinLen) {
  return send_pin(SE_HERE, dev::SetHsmPin, hHsmSession, pNewPin, u32PinLen);
}

uint32_t FWD_GetHsmPolicy_mw(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_HSM_POLICY* pPolicy) {
  return send(SE_HERE, dev::GetHsmPolicy, {{&hHsmSession}}, {{pPolicy}});
}

uint32_t FWD_SetHsmPolicy_mw(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_HSM_POLICY* pPolicy) {
  return send(SE_HERE, dev::SetHsmPolicy, {{&hHsmSession}, {pPolicy}});
}

uint32_t FWD_CreateDefaultToken_mw(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_TOKEN_ID* pTknId,
                                   ZEB_DEVICE_TOKEN_SN* pTknSn) {
  return send(SE_HERE, dev::CreateDefaultToken, {{&hHsmSession}}, {{pTknId}, {pTknSn}});
}

uint32_t FWD_CreateToken_mw(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_TOKEN_ID* pTknId, ZEB_DEVICE_TOKEN_SN* pTknSn) {
  return send(SE_HERE, dev::CreateToken, {{&hHsmSession}}, {{pTknId}, {pTknSn}});
}

uint32_t FWD_CreateTokenByPin_mw(ZEB_DEVICE_HANDLE hHsmSession, uint8_t* pTknPin, uint32_t u32PinLen,
                                 ZEB_DEVICE_TOKEN_ID* pTknId) {
  // The token ID output is checked before the PIN is hashed, so a missing output buffer fails
  // without any hash work.
  if (pTknId == nullptr) return kBad;
  return send_pin(SE_HERE, dev::CreateTokenByPin, hHsmSession, pTknPin, u32PinLen, {{pTknId}});
}

uint32_t FWD_DeleteToken_mw(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_TOKEN_ID* pTknId) {
  return send(SE_HERE, dev::DeleteToken, {{&hHsmSession}, {pTknId}});
}

uint32_t FWD_UnlockToken_mw(ZEB_DEVICE_HANDLE hHsmSession, ZEB_DEVICE_TOKEN_ID* pTknId) {
  return send(SE_HERE, dev::UnlockToken, {{&hHsmSession}, {pTknId}});
}

uint32_t FWD_ResetVrk_mw(ZEB_DEVICE_HANDLE hHsmSession) { return send(SE_HERE, dev::ResetVrk, {{&hHsmSession}}); }

uint32_t FWD_ResetVrkBySn_mw(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_HSM_SN* pSn) {
  return send(SE_HERE, dev::ResetVrkBySn, {{&hHsm}, {pSn}});
}

uint32_t FWD_LogoutHsm_mw(ZEB_DEVICE_HANDLE hHsmSession) { return send(SE_HERE, dev::LogoutHsm, {{&hHsmSession}}); }

uint32_t FWD_ListTokens_mw(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_TKN_USER_LIST* pList) {
  return send(SE_HERE, dev::ListTokens, {{&hHsm}}, {{pList}});
}

uint32_t FWD_GetTokenStatus_mw(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_TOKEN_ID* pTknId, uint8_t* pStatus) {
  return send(SE_HERE, dev::GetTokenStatus, {{&hHsm}, {pTknId}}, {{pStatus}});
}

uint32_t FWD_GetTokenInfo_mw(ZEB_DEVICE_HANDLE hHsm, ZEB_DEVICE_TOKEN_ID* pTknId, ZEB_DEVICE_TOKEN_INFO* pInfo) {
  // The ID must be non-null here because device_lists reads it after a failure, outside mw::call's
  // own argument checks.
  if (pTknId == nullptr) return kBad;
  // The device refuses a token that another process deleted since the
  // caller listed it: no failure of the host's, and told by none of its
  // lines, which are held until the device says whether it lists the token.
  SeHeldLines lines;
  const uint32_t rv = send(SE_HERE, dev::GetTokenInfo, {{&hHsm}, {pTknId}}, {{pInfo}});
  // The lines are dropped only when the device answered with a listing and the token is not in it.
  // If the listing itself fails, the lines stay, and they are written when `lines` ends at return.
  if (rv != 0 && !device_lists(hHsm, pTknId)) lines.drop();
  return rv;
}

uint32_t FWD_LoginTokenByPin_mw(ZEB_DEVICE_HANDLE hSession, uint8_t* pPin, uint32_t u32PinLen) {
  return send_pin(SE_HERE, dev::LoginTokenByPin, hSession, pPin, u32PinLen);
}

uint32_t FWD_LoginTokenSuperUserByPin_mw(ZEB_DEVICE_HANDLE hSession, uint8_t* pPin, uint32_t u32PinLen) {
  return send_pin(SE_HERE, dev::LoginTokenSuperUserByPin, hSession, pPin, u32PinLen);
}

uint32_t FWD_SetTokenLabel_mw(ZEB_DEVICE_HANDLE hSession, uint8_t* pLabel, uint32_t u32LabelLen) {
  return send(SE_HERE, dev::SetTokenLabel, {{&hSession}, {pLabel, u32LabelLen}});
}

uint32_t FWD_SetTokenPin_mw(ZEB_DEVICE_HANDLE hSession, uint8_t* pPin, uint32_t u32PinLen) {
  return send_pin(SE_HERE, dev::SetTokenPin, hSession, pPin, u32PinLen);
}

uint32_t FWD_SetTokenSuperUserPin_mw(ZEB_DEVICE_HANDLE hSession, uint8_t* pPin, uint32_t u32PinLen) {
  return send_pin(SE_HERE, dev::SetTokenSuperUserPin, hSession, pPin, u32PinLen);
}

uint32_t FWD_GetTokenSn_mw(ZEB_DEVICE_HANDLE hSession, ZEB_DEVICE_TOKEN_SN* pTknSn) {
  return send(SE_HERE, dev::GetTokenSn, {{&hSession}}, {{pTknSn}});
}

uint32_t FWD_GetTokenPolicy_mw(ZEB_DEVICE_HANDLE hSession, ZEB_DEVICE_TOKEN_POLICY* pPolicy) {
  return send(SE_HERE, dev::GetTokenPolicy, {{&hSession}}, {{pPolicy}});
}

uint32_t FWD_SetTokenPolicy_mw(ZEB_DEVICE_HANDLE hSession, ZEB_DEVICE_TOKEN_POLICY* pPolicy) {
  return send(SE_HERE, dev::SetTokenPolicy, {{&hSession}, {pPolicy}});
}

// The backup's verify PIN goes out as given: the device checks it itself.
uint32_t FWD_BackupToken_mw(ZEB_DEVICE_HANDLE hSession, uint8_t* pVerifyPin, uint32_t u32PinLen, uint8_t* pData,
                            uint32_t* pu32DataLen) {
  // *pu32DataLen serves both ways: it is read as the capacity of pData, and on success mw::call
  // overwrites it with the received byte count. A reply longer than the capacity fails with
  // SE_ERR_SERIALIZER.
  if (pu32DataLen == nullptr) return kBad;
  return send(SE_HERE, dev::BackupToken, {{&hSession}, {pVerifyPin, u32PinLen}},
              {{pData, *pu32DataLen, pu32DataLen}});
}

uint32_t FWD_RestoreToken_mw(ZEB_DEVICE_HANDLE hSession, uint8_t* pVerifyPin, uint32_t u32PinLen, uint8_t* pData,
                             uint32_t u32DataLen) {
  // Both arrays, together with the handle and their 16-bit counts, must fit one request of at most
  // SE_REQ_MAX bytes, or the serializer refuses the command.
  return send(SE_HERE, dev::RestoreToken, {{&hSession}, {pVerifyPin, u32PinLen}, {pData, u32DataLen}});
}

uint32_t FWD_LogoutToken_mw(ZEB_DEVICE_HANDLE hSession) { return send(SE_HERE, dev::LogoutToken, {{&hSession}}); }

uint32_t FWD_LogoutTokenSuperUser_mw(ZEB_DEVICE_HANDLE hSession) {
  return send(SE_HERE, dev::LogoutTokenSuperUser, {{&hSession}});
}

}  // extern "C"
