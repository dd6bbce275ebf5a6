#include "mt_api.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace velm {
namespace {

constexpr VRK_RV kArgumentsBad = 0x07;     // CKR_ARGUMENTS_BAD
constexpr VRK_RV kTokenNotPresent = 0xE0;  // CKR_TOKEN_NOT_PRESENT
constexpr VRK_RV kFunctionFailed = 0x06;   // CKR_FUNCTION_FAILED

// See mt_failure_reason.
const char* g_failure_reason = nullptr;
char g_first_failure[512];

// A token ID from the command line, copied into a zeroed 16-byte field. A
// longer one is refused in the user's own terms: going on with a cut or
// all-zero ID would address a token nobody named.
[[nodiscard]] VRK_RV copy_token_id(const VRK_UCHAR* src, uint32_t len, VRK_TOKEN_ID (&dst)[VRK_ID_LEN]) {
  std::memset(dst, 0, sizeof dst);
  if (len > sizeof dst) {
    std::snprintf(g_first_failure, sizeof g_first_failure,
                  "a token ID has at most %zu characters, and the one given has %u", sizeof dst, len);
    g_failure_reason = g_first_failure;
    return kArgumentsBad;
  }
  std::memcpy(dst, src, len);
  return 0;
}

VRK_UCHAR* u(const VRK_UCHAR* p) { return const_cast<VRK_UCHAR*>(p); }

// Finalises the core service; its failure replaces the result.
VRK_RV finish(VRK_HANDLE hsm, VRK_RV rv) {
  const VRK_RV fin = VRK_Finalize(hsm);
  return fin != 0 ? fin : rv;
}

// A token ID the HSM does not list is CKR_TOKEN_NOT_PRESENT before any other
// work: the back ends would only fail on its missing files or records, with a
// code that says nothing of the cause.
[[nodiscard]] VRK_RV require_listed_token(VRK_HANDLE hsm, const VRK_TOKEN_ID (&id)[VRK_ID_LEN]) {
  VRK_TKN_USER_LIST tokens{};
  if (const VRK_RV rv = VRK_ListTokens(hsm, &tokens); rv != 0) return rv;
  const size_t n = std::min<size_t>(tokens.TknNum, std::size(tokens.TknId));
  for (size_t i = 0; i < n; ++i) {
    if (std::memcmp(tokens.TknId[i], id, VRK_ID_LEN) == 0) return 0;
  }
  return kTokenNotPresent;
}

// Keeps the reason the core gave for the failure just met, before later
// calls (a listing, a close) replace or clear it.
void keep_first_failure() {
  if (VRK_GetFileError(g_first_failure, sizeof g_first_failure) == 0 && g_first_failure[0] != '\0') {
    g_failure_reason = g_first_failure;
  }
}

// Whether the HSM lists the token.
bool listed_token(VRK_HANDLE hsm, const VRK_TOKEN_ID (&id)[VRK_ID_LEN]) {
  VRK_TKN_USER_LIST tokens{};
  if (VRK_ListTokens(hsm, &tokens) != 0) return true;  // cannot tell: say what may stay
  for (const auto& t : tokens.TknId) {
    if (std::memcmp(t, id, VRK_ID_LEN) == 0) return true;
  }
  return false;
}

// What a creation tells of the token it lists.
struct Told {
  TokenCreated created;
  bool told = false;
};

// Opens a token session, logs in with `login`, runs `op` (HSM handle, session),
// closes the session and finalises, as every token-user sequence does.
template <typename Login, typename Op>
VRK_RV token_sequence(const VRK_TOKEN_ID (&id)[VRK_ID_LEN], Login login, Op op) {
  g_failure_reason = nullptr;
  VRK_HANDLE hsm = 0;
  VRK_RV rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;
  rv = require_listed_token(hsm, id);
  if (rv != 0) return finish(hsm, rv);
  VRK_HANDLE session = 0;
  rv = VRK_OpenTokenSession(hsm, u(id), &session);
  if (rv == 0) {
    rv = login(session);
    if (rv == 0) rv = op(hsm, session);
    (void)VRK_CloseTokenSession(session);
  }
  return finish(hsm, rv);
}

}  // namespace

VRK_RV mt_list_hsm(VRK_UCHAR* pHsmType, VRK_UCHAR* ppHsmSnList, VRK_UCHAR* ppHsmLabelList, uint32_t* pu32Count) {
  if (pHsmType == nullptr || ppHsmSnList == nullptr || ppHsmLabelList == nullptr || pu32Count == nullptr)
    return kNullArgument;
  return VRK_ListHSMs(pHsmType, reinterpret_cast<VRK_UCHAR**>(ppHsmSnList),
                      reinterpret_cast<VRK_UCHAR**>(ppHsmLabelList), pu32Count);
}

VRK_RV mt_list_hsm(HsmList& list) {
  list = HsmList{};
  return mt_list_hsm(list.types, &list.sns[0][0], &list.labels[0][0], &list.count);
}

VRK_RV mt_set_hsm_sn_to_login_config(const VRK_HSM_SN* sn, VRK_UCHAR hsmtype) {
  if (sn == nullptr) return kNullArgument;
  return VRK_SetHsmSnToLoginConfig(const_cast<VRK_HSM_SN*>(sn), hsmtype);
}

VRK_RV mt_create_token_by_pin(const VRK_UCHAR* hsm_pin, uint32_t hsm_pin_len, const VRK_UCHAR* token_su_pin,
                              uint32_t token_su_pin_len, const VRK_UCHAR* token_nu_pin, uint32_t token_nu_pin_len,
                              VRK_UCHAR* token_id, uint32_t* token_id_len, TokenCreated created, TokenLeft* left) {
  if (hsm_pin == nullptr || token_su_pin == nullptr || token_nu_pin == nullptr || token_id == nullptr ||
      token_id_len == nullptr || created == nullptr || left == nullptr)
    return kNullArgument;
  g_failure_reason = nullptr;
  *left = TokenLeft::nothing;
  VRK_HANDLE hsm = 0;
  VRK_RV rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;

  VRK_HANDLE hsm_session = 0;
  VRK_TOKEN_ID new_id[VRK_ID_LEN] = {};
  rv = VRK_OpenHsmSession(hsm, &hsm_session);
  if (rv == 0) rv = VRK_LoginHsmByPin(hsm_session, u(hsm_pin), hsm_pin_len);
  // The ID is said as the HSM lists the token (just before): a failure or
  // a kill after it has a token to account for.
  Told told{created};
  VRK_SetTokenListedCallback(
      [](const VRK_TOKEN_ID* id, VRK_VOID_PTR c) {
        auto* t = static_cast<Told*>(c);
        VRK_TOKEN_ID copy[VRK_ID_LEN];
        std::memcpy(copy, id, VRK_ID_LEN);
        t->told = true;
        t->created(copy);
      },
      &told);
  if (rv == 0) rv = VRK_CreateTknByPin(hsm_session, u(token_su_pin), token_su_pin_len, new_id);
  VRK_SetTokenListedCallback(nullptr, nullptr);
  if (rv != 0) {
    keep_first_failure();
    if (told.told) *left = listed_token(hsm, new_id) ? TokenLeft::stays : TokenLeft::taken_back;
    if (hsm_session != 0) (void)VRK_CloseHsmSession(hsm_session);
    return finish(hsm, rv);
  }
  *left = TokenLeft::stays;  // until its user PIN is set
  rv = VRK_CloseHsmSession(hsm_session);
  if (rv != 0) {
    keep_first_failure();
    (void)VRK_Finalize(hsm);  // leave nothing of the core running in this process
    return rv;
  }

  VRK_HANDLE session = 0;
  rv = VRK_OpenTokenSession(hsm, new_id, &session);
  if (rv != 0) {
    keep_first_failure();
    return finish(hsm, rv);
  }
  // A token created by PIN accepts the super user's PIN for its normal user
  // until that user's own PIN is set.
  rv = VRK_LoginTokenNormalUserByPin(session, u(token_su_pin), token_su_pin_len);
  if (rv == 0) rv = VRK_SetTokenNormalUserPin(session, u(token_nu_pin), token_nu_pin_len);
  if (rv != 0) keep_first_failure();
  if (rv == VRK_ERR_CHANGE_UNFINISHED) *left = TokenLeft::made;  // the user PIN holds
  if (rv == 0) {
    *left = TokenLeft::nothing;
    if (*token_id_len >= VRK_ID_LEN) {
      std::memcpy(token_id, new_id, VRK_ID_LEN);
    } else {
      g_failure_reason = "the caller's field for the new token's ID is shorter than 16 bytes";
      rv = kArgumentsBad;
    }
  }
  (void)VRK_CloseTokenSession(session);
  return finish(hsm, rv);
}

VRK_RV mt_list_token(VRK_TKN_USER_LIST* tkn_user_list, TokenNotes* notes) {
  if (tkn_user_list == nullptr) return kNullArgument;
  VRK_HANDLE hsm = 0;
  VRK_RV rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;
  rv = VRK_ListTokens(hsm, tkn_user_list);
  if (rv == 0 && notes != nullptr) {
    *notes = TokenNotes{};
    static constexpr VRK_UCHAR kEmpty[VRK_ID_LEN] = {};
    for (size_t i = 0; i < std::size(tkn_user_list->TknId); ++i) {
      if (std::memcmp(tkn_user_list->TknId[i], kEmpty, VRK_ID_LEN) == 0) continue;
      VRK_TOKEN_INFO info{};
      if (VRK_GetTokenInfo(hsm, tkn_user_list->TknId[i], &info) == 0) continue;
      // Only a reason the core found is worth a note: a token that merely
      // answered with an error is listed as it is.
      (void)VRK_GetFileError(notes->text[i], sizeof notes->text[i]);
    }
  }
  return finish(hsm, rv);
}

VRK_RV mt_get_hsm_info(VRK_HSM_INFO* pHSMInfo) {
  if (pHSMInfo == nullptr) return kNullArgument;
  VRK_HANDLE hsm = 0;
  VRK_RV rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;
  return finish(hsm, VRK_GetHsmInfo(hsm, pHSMInfo));
}

VRK_RV mt_get_token_info(const VRK_UCHAR* token_id, uint32_t token_id_len, VRK_TOKEN_INFO* pTokenInfo) {
  if (token_id == nullptr || pTokenInfo == nullptr) return kNullArgument;
  VRK_TOKEN_ID id[VRK_ID_LEN];
  VRK_RV rv = copy_token_id(token_id, token_id_len, id);
  if (rv != 0) return rv;
  VRK_HANDLE hsm = 0;
  rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;
  rv = require_listed_token(hsm, id);
  if (rv == 0) rv = VRK_GetTokenInfo(hsm, id, pTokenInfo);
  return finish(hsm, rv);
}

VRK_RV mt_delete_token(const VRK_UCHAR* hsm_pin, uint32_t hsm_pin_len, const VRK_UCHAR* token_id,
                       uint32_t token_id_len) {
  if (hsm_pin == nullptr || token_id == nullptr) return kNullArgument;
  g_failure_reason = nullptr;
  VRK_TOKEN_ID id[VRK_ID_LEN];
  VRK_RV rv = copy_token_id(token_id, token_id_len, id);
  if (rv != 0) return rv;
  VRK_HANDLE hsm = 0;
  rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;
  VRK_HANDLE session = 0;
  rv = VRK_OpenHsmSession(hsm, &session);
  if (rv == 0) {
    rv = VRK_LoginHsmByPin(session, u(hsm_pin), hsm_pin_len);
    if (rv == 0) rv = VRK_DeleteToken(session, id);
    if (rv != 0) keep_first_failure();
    const VRK_RV closed = VRK_CloseHsmSession(session);
    if (rv == 0) rv = closed;
  }
  return finish(hsm, rv);
}

VRK_RV mt_set_token_normal_user_pin(const VRK_UCHAR* token_id, uint32_t token_id_len, const VRK_UCHAR* origin_pin,
                                    uint32_t origin_pin_len, const VRK_UCHAR* new_pin, uint32_t new_pin_len) {
  if (token_id == nullptr || origin_pin == nullptr || new_pin == nullptr) return kNullArgument;
  VRK_TOKEN_ID id[VRK_ID_LEN];
  if (const VRK_RV rv = copy_token_id(token_id, token_id_len, id); rv != 0) return rv;
  return token_sequence(
      id, [&](VRK_HANDLE s) { return VRK_LoginTokenNormalUserByPin(s, u(origin_pin), origin_pin_len); },
      [&](VRK_HANDLE, VRK_HANDLE s) { return VRK_SetTokenNormalUserPin(s, u(new_pin), new_pin_len); });
}

VRK_RV mt_set_token_super_user_pin(const VRK_UCHAR* token_id, uint32_t token_id_len, const VRK_UCHAR* origin_pin,
                                   uint32_t origin_pin_len, const VRK_UCHAR* new_pin, uint32_t new_pin_len) {
  if (token_id == nullptr || origin_pin == nullptr || new_pin == nullptr) return kNullArgument;
  VRK_TOKEN_ID id[VRK_ID_LEN];
  if (const VRK_RV rv = copy_token_id(token_id, token_id_len, id); rv != 0) return rv;
  return token_sequence(
      id, [&](VRK_HANDLE s) { return VRK_LoginTokenSuperUserByPin(s, u(origin_pin), origin_pin_len); },
      [&](VRK_HANDLE, VRK_HANDLE s) { return VRK_SetTokenSuperUserPin(s, u(new_pin), new_pin_len); });
}

VRK_RV mt_unlock_token_normal_user(const VRK_UCHAR* token_id, uint32_t token_id_len,
                                   const VRK_UCHAR* token_super_user_pin, uint32_t token_super_user_pin_len) {
  if (token_id == nullptr || token_super_user_pin == nullptr) return kNullArgument;
  VRK_TOKEN_ID id[VRK_ID_LEN];
  if (const VRK_RV rv = copy_token_id(token_id, token_id_len, id); rv != 0) return rv;
  return token_sequence(
      id,
      [&](VRK_HANDLE s) {
        return VRK_LoginTokenSuperUserByPin(s, u(token_super_user_pin), token_super_user_pin_len);
      },
      [&](VRK_HANDLE hsm, VRK_HANDLE s) {
        const VRK_RV rv = VRK_UnlockTokenNormalUser(s, id);
        // The devices refuse a token that is not locked with the general
        // failure code: say which it was.
        VRK_TOKEN_INFO info{};
        if (rv == kFunctionFailed && VRK_GetTokenInfo(hsm, id, &info) == 0 &&
            info.TknStatus != ZEB_DEVICE_TKN_NORMALUSER_LOCKED) {
          g_failure_reason = "the token's user PIN is not locked";
        }
        return rv;
      });
}

VRK_RV mt_reset_vrk(const VRK_UCHAR* hsm_sn, uint32_t /*hsm_sn_len*/, VRK_TOKEN_ID (&made)[VRK_ID_LEN]) {
  std::memset(made, 0, sizeof made);
  if (hsm_sn == nullptr) return kNullArgument;
  g_failure_reason = nullptr;
  VRK_HANDLE hsm = 0;
  VRK_RV rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;
  rv = VRK_Finalize(hsm);
  if (rv != 0) return rv;
  // The HSM reset is the first of a fresh listing.
  HsmList list;
  rv = mt_list_hsm(list);
  if (rv != 0) return rv;
  rv = VRK_Initialize(&hsm);
  if (rv != 0) return rv;
  rv = VRK_ResetVrkBySn(hsm, list.sns[0]);
  if (rv != 0) {
    keep_first_failure();
    VRK_TKN_USER_LIST tokens{};
    if (rv == VRK_ERR_CHANGE_UNFINISHED && VRK_ListTokens(hsm, &tokens) == 0 && tokens.TknNum != 0) {
      std::memcpy(made, tokens.TknId[0], VRK_ID_LEN);
    }
    (void)VRK_Finalize(hsm);  // leave nothing of the core running in this process
    return rv;
  }
  return VRK_Finalize(hsm);
}

const char* mt_failure_reason() { return g_failure_reason; }

}  // namespace velm
