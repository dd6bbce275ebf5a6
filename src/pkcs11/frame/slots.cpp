// The slot table and the token information: one slot per token of the HSM
// that start-up selected, slot ID i for the i-th listed token (a token that
// start-up could not read has no slot; the others keep their IDs). The table is
// written at start-up and shutdown, and made again from the token list when
// a slot it lacks is asked for or a client asks for the count of slots (the
// tokens another process created, deleted or made anew since serve at once,
// and each open session takes its token's slot in the new table); it is read
// and written under its lock.
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "frame/frame_internal.h"
#include "frame/tables.h"

namespace {

constexpr char kManufacturer[] = "Valdoren Technologies";

// The token slot with this ID; the caller holds the lock. Only the first
// token-count entries are token slots.
const ZEBP11_SLOT_INFO* find_slot_locked(CK_SLOT_ID slotID) noexcept {
  for (const auto& s : p11_slot_table.entries) {
    if (!(s.ck_slot_info.flags & CKF_TOKEN_PRESENT)) break;
    if (s.slotID == slotID) return &s;
  }
  return nullptr;
}

size_t token_count(const VRK_TKN_USER_LIST& list) noexcept { return std::min<size_t>(list.TknNum, VRK_MAX_TOKENS); }

// Token flags from the device's status and failure counters.
CK_FLAGS token_flags(const VRK_TOKEN_INFO& t) noexcept {
  struct StatusFlags {
    uint8_t status;
    CK_FLAGS flags;
  };
  static constexpr StatusFlags kByStatus[] = {
      {ZEB_DEVICE_TKN_UNINIT, CKF_SO_PIN_TO_BE_CHANGED},
      {ZEB_DEVICE_TKN_SUPERUSER_INIT, CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED},
      {ZEB_DEVICE_TKN_NORMALUSER_INIT, CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED},
      {ZEB_DEVICE_TKN_NORMALUSER_LOCKED, CKF_USER_PIN_LOCKED},
      {ZEB_DEVICE_TKN_TERMINATED, CKF_SO_PIN_LOCKED},
  };
  CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED;
  for (const auto& s : kByStatus) {
    if (s.status == t.TknStatus) flags |= s.flags;
  }
  if (t.NormalUserLoginFailCount != 0) flags |= CKF_USER_PIN_COUNT_LOW;
  if (static_cast<uint32_t>(t.MaxNormalUserLoginFailCount - t.NormalUserLoginFailCount) == 1) {
    flags |= CKF_USER_PIN_FINAL_TRY;
  }
  if (t.SuperUserLoginFailCount != 0) flags |= CKF_SO_PIN_COUNT_LOW;
  if (static_cast<uint32_t>(t.MaxSuperUserLoginFailCount - t.SuperUserLoginFailCount) == 1) {
    flags |= CKF_SO_PIN_FINAL_TRY;
  }
  return flags;
}

}  // namespace

void reset_p11_token_info(CK_TOKEN_INFO* info) noexcept {
  *info = CK_TOKEN_INFO{};
  std::memset(info->label, ' ', sizeof info->label);
  std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  std::memset(info->model, ' ', sizeof info->model);
  std::memset(info->serialNumber, ' ', sizeof info->serialNumber);
}

namespace {

void fill_slot_entry(ZEBP11_SLOT_INFO& s, CK_SLOT_ID slotID, const VRK_UCHAR* tknId,
                     const CK_TOKEN_INFO* info) noexcept {
  static constexpr char kDescription[] = "software simulated slot";
  s.slotID = slotID;
  std::memset(s.TknId, 0, sizeof s.TknId);
  std::memcpy(s.TknId, tknId, p11_text_len(tknId, sizeof s.TknId));
  if (info == nullptr) {
    s.ck_slot_info.flags = 0;
    return;
  }
  p11_pad_copy(s.ck_slot_info.slotDescription, sizeof s.ck_slot_info.slotDescription, kDescription,
               sizeof kDescription - 1);
  std::memcpy(s.ck_slot_info.manufacturerID, info->manufacturerID, sizeof s.ck_slot_info.manufacturerID);
  s.ck_slot_info.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
  s.ck_slot_info.hardwareVersion = info->hardwareVersion;
  s.ck_slot_info.firmwareVersion = info->firmwareVersion;
}

// The slot the table gives a token ID, or none.
std::optional<CK_SLOT_ID> slot_of_token(const VRK_UCHAR* tknId) noexcept {
  std::lock_guard lock(p11_slot_table.mutex);
  for (const auto& s : p11_slot_table.entries) {
    if (!(s.ck_slot_info.flags & CKF_TOKEN_PRESENT)) break;
    if (std::memcmp(s.TknId, tknId, sizeof s.TknId) == 0) return s.slotID;
  }
  return std::nullopt;
}

// Gives each open session the slot of its token once the table is made
// anew; a session whose token is gone keeps the slot it had until its next
// call ends it. The slots are looked up outside the session table's lock:
// the slot table has its own.
void move_sessions_to_slots() noexcept {
  std::array<CK_SESSION_HANDLE, P11_MAX_SESSIONS> handles{};
  std::array<std::array<VRK_UCHAR, P11_TOKEN_ID_LEN>, P11_MAX_SESSIONS> tokens{};
  {
    std::lock_guard lock(p11_sess_table.mutex);
    for (size_t i = 0; i < P11_MAX_SESSIONS; ++i) {
      const auto& e = p11_sess_table.entries[i];
      if (!p11_session_in_use(e)) continue;
      handles[i] = e.hSess;
      std::memcpy(tokens[i].data(), e.TknId, sizeof e.TknId);
    }
  }
  for (size_t i = 0; i < P11_MAX_SESSIONS; ++i) {
    if (handles[i] == CK_INVALID_HANDLE) continue;
    const std::optional<CK_SLOT_ID> slot = slot_of_token(tokens[i].data());
    if (!slot) continue;
    std::lock_guard lock(p11_sess_table.mutex);
    auto& e = p11_sess_table.entries[i];
    if (p11_session_in_use(e) && e.hSess == handles[i]) e.SessInfo.slotID = *slot;
  }
}

}  // namespace

void P11_SlotInfoInit(size_t entry, CK_SLOT_ID slotID, const VRK_UCHAR* tknId, const CK_TOKEN_INFO* info) noexcept {
  std::lock_guard lock(p11_slot_table.mutex);
  fill_slot_entry(p11_slot_table.entries[entry], slotID, tknId, info);
}

CK_RV P11_RefreshSlots() noexcept {
  const VRK_HANDLE hsm = P11_GetHsmHandle();
  VRK_TKN_USER_LIST list{};
  P11_TRY_CORE(VRK_ListTokens(hsm, &list));
  std::array<ZEBP11_SLOT_INFO, P11_MAX_SLOTS> fresh;
  for (auto& s : fresh) reset_p11_slot_entry(s);
  const size_t n = token_count(list);
  size_t entry = 0;
  for (size_t i = 0; i < n; ++i) {
    // As at start-up, a token whose information cannot be had has no slot
    // (start-up named it; it is not named at each look).
    CK_TOKEN_INFO info{};
    if (P11_TokenInfoInit(hsm, list.TknId[i], list.TknLabel[i], &info) != CKR_OK) continue;
    fill_slot_entry(fresh[entry++], i, list.TknId[i], &info);
  }
  {
    std::lock_guard lock(p11_slot_table.mutex);
    p11_slot_table.entries = fresh;
  }
  move_sessions_to_slots();
  return CKR_OK;
}

CK_RV P11_TokenInfoInit(VRK_HANDLE hHsm, const VRK_UCHAR* tknId, const VRK_UCHAR* label, CK_TOKEN_INFO* info) noexcept {
  reset_p11_token_info(info);
  p11_pad_copy(info->label, sizeof info->label, label, P11_LABEL_LEN);
  p11_pad_copy(info->manufacturerID, sizeof info->manufacturerID, kManufacturer, sizeof kManufacturer - 1);
  VRK_HSM_INFO hsm{};
  P11_TRY(VRK_GetHsmInfo(hHsm, &hsm));
  VRK_UCHAR id[P11_TOKEN_ID_LEN];
  std::memcpy(id, tknId, sizeof id);
  VRK_TOKEN_INFO tkn{};
  P11_TRY(VRK_GetTokenInfo(hHsm, id, &tkn));
  std::memcpy(info->serialNumber, hsm.HsmSn, sizeof info->serialNumber);
  info->flags = token_flags(tkn);
  info->ulMaxSessionCount = tkn.MaxSessionCount;
  info->ulMaxRwSessionCount = tkn.MaxSessionCount;
  info->ulSessionCount = tkn.SessionCount;
  info->ulRwSessionCount = tkn.SessionCount;
  info->ulMaxPinLen = P11_MAX_PIN_LEN;
  info->ulMinPinLen = P11_MIN_PIN_LEN;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  return CKR_OK;
}

CK_RV P11_CheckSlotIDValid(CK_SLOT_ID slotID) noexcept {
  const auto held = [slotID] {
    std::lock_guard lock(p11_slot_table.mutex);
    return find_slot_locked(slotID) != nullptr;
  };
  if (held()) return CKR_OK;
  return P11_RefreshSlots() == CKR_OK && held() ? CKR_OK : CKR_SLOT_ID_INVALID;
}

CK_RV P11_SlotIDtoVRKTokenID(CK_SLOT_ID slotID, VRK_UCHAR* tknId) noexcept {
  if (tknId == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard lock(p11_slot_table.mutex);
  const ZEBP11_SLOT_INFO* s = find_slot_locked(slotID);
  if (s == nullptr) return CKR_SLOT_ID_INVALID;
  std::memcpy(tknId, s->TknId, sizeof s->TknId);
  return CKR_OK;
}

CK_ULONG P11_GetTokenCounts() noexcept {
  std::lock_guard lock(p11_slot_table.mutex);
  CK_ULONG n = 0;
  for (const auto& s : p11_slot_table.entries) {
    if (s.ck_slot_info.flags & CKF_TOKEN_PRESENT) ++n;
  }
  return n;
}

CK_RV P11_GetSlotList(CK_SLOT_ID* list, CK_ULONG* count) noexcept {
  // The count is where a client learns of the slots (PKCS#11's two calls:
  // the count, then the list): the table is made from the token list then.
  // A list that cannot be read leaves the table as it was.
  if (list == nullptr) (void)P11_RefreshSlots();
  std::lock_guard lock(p11_slot_table.mutex);
  CK_ULONG n = 0;
  for (const auto& s : p11_slot_table.entries) {
    if (s.ck_slot_info.flags & CKF_TOKEN_PRESENT) ++n;
  }
  // PKCS#11 v3.0 §5.2: a list too short for the slots gets the count and
  // CKR_BUFFER_TOO_SMALL, and nothing is written into it.
  if (list != nullptr && *count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list != nullptr) {
    for (CK_ULONG i = 0; i < n; ++i) list[i] = p11_slot_table.entries[i].slotID;
  }
  *count = n;
  return CKR_OK;
}

CK_RV P11_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info) noexcept {
  P11_TRY(P11_CheckSlotIDValid(slotID));
  std::lock_guard lock(p11_slot_table.mutex);
  const ZEBP11_SLOT_INFO* s = find_slot_locked(slotID);
  if (s == nullptr) return CKR_SLOT_ID_INVALID;
  *info = s->ck_slot_info;
  return CKR_OK;
}

CK_RV P11_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info) noexcept {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const VRK_HANDLE hsm = P11_GetHsmHandle();
  VRK_TKN_USER_LIST list{};
  size_t j = 0;
  // A slot whose token is no longer listed is the token's now at its place
  // in the list, if any: the table is made again once.
  for (int look = 0;; ++look) {
    P11_TRY_CORE(VRK_ListTokens(hsm, &list));
    if (look == 0) reset_p11_token_info(info);
    VRK_UCHAR tknId[P11_TOKEN_ID_LEN];
    if (P11_SlotIDtoVRKTokenID(slotID, tknId) != CKR_OK) return CKR_SLOT_ID_INVALID;
    const size_t n = token_count(list);
    j = 0;
    while (j < n && std::memcmp(list.TknId[j], tknId, sizeof tknId) != 0) ++j;
    if (j < n) break;
    if (look == 1) return CKR_SLOT_ID_INVALID;
    P11_TRY(P11_RefreshSlots());
  }
  P11_TRY(P11_TokenInfoInit(hsm, list.TknId[j], list.TknLabel[j], info));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char utc[17] = {};
  std::strftime(utc, sizeof utc, "%Y%m%d%H%M%S", &tm);
  std::memcpy(info->utcTime, utc, sizeof info->utcTime);
  return CKR_OK;
}
