// The slot table and the token information. A slot names one token, by its
// ID, from the moment it is made until C_Finalize: start-up makes slot ID i
// for the i-th listed token (a token that start-up could not read has no
// slot; the others keep their IDs), and a token listed later has a slot made
// for it, under an ID this initialisation has not given before, only where a
// client asks for the count of slots (C_GetSlotList without a list), as
// PKCS#11 has the slot list change. A slot whose token a look finds no longer
// listed is let go for good: its ID answers CKR_SLOT_ID_INVALID from then on,
// never another token's, and a token listed again under the same token ID is
// a new one with a new slot. The table is read and written under its lock,
// and the token list read outside it.
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "frame/frame_internal.h"
#include "frame/seams.h"
#include "frame/tables.h"

namespace {

constexpr char kManufacturer[] = "Valdoren Technologies";

// Whether a table entry holds a slot; free entries have no flags.
bool slot_in_use(const ZEBP11_SLOT_INFO& s) noexcept { return (s.ck_slot_info.flags & CKF_TOKEN_PRESENT) != 0; }

// The slot with this ID; the caller holds the lock.
ZEBP11_SLOT_INFO* find_slot_locked(CK_SLOT_ID slotID) noexcept {
  for (auto& s : p11_slot_table.entries) {
    if (slot_in_use(s) && s.slotID == slotID) return &s;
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
                     const CK_TOKEN_INFO& info) noexcept {
  static constexpr char kDescription[] = "software simulated slot";
  s.slotID = slotID;
  std::memset(s.TknId, 0, sizeof s.TknId);
  std::memcpy(s.TknId, tknId, p11_text_len(tknId, sizeof s.TknId));
  p11_pad_copy(s.ck_slot_info.slotDescription, sizeof s.ck_slot_info.slotDescription, kDescription,
               sizeof kDescription - 1);
  std::memcpy(s.ck_slot_info.manufacturerID, info.manufacturerID, sizeof s.ck_slot_info.manufacturerID);
  s.ck_slot_info.flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
  s.ck_slot_info.hardwareVersion = info.hardwareVersion;
  s.ck_slot_info.firmwareVersion = info.firmwareVersion;
}

using TokenId = std::array<VRK_UCHAR, P11_TOKEN_ID_LEN>;

// The token ID as a slot keeps it: the bytes up to its first zero.
TokenId slot_token_id(const VRK_UCHAR* tknId) noexcept {
  TokenId id{};
  std::memcpy(id.data(), tknId, p11_text_len(tknId, id.size()));
  return id;
}

bool token_listed(const VRK_TKN_USER_LIST& list, const TokenId& id) noexcept {
  const size_t n = token_count(list);
  for (size_t i = 0; i < n; ++i) {
    if (slot_token_id(list.TknId[i]) == id) return true;
  }
  return false;
}

// The token the slot names; none for a slot not (or no longer) held.
std::optional<TokenId> token_of_slot(CK_SLOT_ID slotID) noexcept {
  std::lock_guard lock(p11_slot_table.mutex);
  const ZEBP11_SLOT_INFO* s = find_slot_locked(slotID);
  if (s == nullptr) return std::nullopt;
  return slot_token_id(s->TknId);
}

// A look found the slot's token no longer listed (in a list read after the
// slot was made): the slot goes for good, its entry free for another slot
// and its ID for none.
void let_go_of_slot(CK_SLOT_ID slotID) noexcept {
  std::lock_guard lock(p11_slot_table.mutex);
  if (ZEBP11_SLOT_INFO* s = find_slot_locked(slotID)) {
    reset_p11_slot_entry(*s);
    ++p11_slot_table.changes;
  }
}

// Whether the slot still names a listed token: the list is read for it, and
// a slot whose token is gone let go. A list that cannot be read tells of no
// token gone.
bool slot_token_listed(CK_SLOT_ID slotID, const TokenId& id) noexcept {
  VRK_TKN_USER_LIST list{};
  if (VRK_ListTokens(P11_GetHsmHandle(), &list) != VRK_OK) return true;
  if (token_listed(list, id)) return true;
  let_go_of_slot(slotID);
  return false;
}

// One look at the token list (see P11_RefreshSlots). *outrun: the slots
// changed meanwhile, and the look leaves them as they are.
CK_RV look_at_tokens(VRK_HANDLE hsm, bool* outrun) noexcept {
  *outrun = false;
  uint64_t begun = 0;
  std::array<TokenId, P11_MAX_SLOTS> held{};
  size_t nheld = 0;
  {
    std::lock_guard lock(p11_slot_table.mutex);
    begun = p11_slot_table.changes;
    for (const auto& s : p11_slot_table.entries) {
      if (slot_in_use(s)) held[nheld++] = slot_token_id(s.TknId);
    }
  }
  VRK_TKN_USER_LIST list{};
  P11_TRY_CORE(VRK_ListTokens(hsm, &list));
  // The information of each token without a slot (the slots held need
  // none): as at start-up, a token whose information cannot be had has no
  // slot (start-up named it; it is not named at each look), and is tried
  // again at the next look.
  const size_t n = token_count(list);
  const auto is_held = [&](const TokenId& id) {
    return std::find(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(nheld), id) !=
           held.begin() + static_cast<std::ptrdiff_t>(nheld);
  };
  std::array<std::optional<CK_TOKEN_INFO>, VRK_MAX_TOKENS> fresh{};
  for (size_t i = 0; i < n; ++i) {
    if (is_held(slot_token_id(list.TknId[i]))) continue;
    CK_TOKEN_INFO info{};
    if (P11_TokenInfoInit(hsm, list.TknId[i], list.TknLabel[i], &info) == CKR_OK) fresh[i] = info;
  }
#if ZEB_TEST_SEAMS
  // A test may hold the thread here (frame/seams.h); the test build only.
  if (const zebp11::seams::CallHook hook = zebp11::seams::call_hook.load(std::memory_order_relaxed)) {
    hook(zebp11::seams::CallPoint::slots_read);
  }
#endif

  std::lock_guard lock(p11_slot_table.mutex);
  if (p11_slot_table.changes != begun) {
    *outrun = true;
    return CKR_OK;
  }
  // The slots are as they were when the list was read. Those whose token is
  // gone go first: their entries serve the new tokens (more tokens than
  // entries can be seen over time, never more than VRK_MAX_TOKENS at once).
  auto& entries = p11_slot_table.entries;
  for (auto& s : entries) {
    if (slot_in_use(s) && !token_listed(list, slot_token_id(s.TknId))) {
      reset_p11_slot_entry(s);
      ++p11_slot_table.changes;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const TokenId id = slot_token_id(list.TknId[i]);
    const auto same = [&](const ZEBP11_SLOT_INFO& s) { return slot_in_use(s) && slot_token_id(s.TknId) == id; };
    if (!fresh[i] || std::any_of(entries.begin(), entries.end(), same)) continue;
    const auto free = std::find_if(entries.begin(), entries.end(), [](const auto& s) { return !slot_in_use(s); });
    if (free == entries.end()) break;
    fill_slot_entry(*free, p11_slot_table.next_id++, list.TknId[i], *fresh[i]);
    ++p11_slot_table.changes;
  }
  return CKR_OK;
}

// A look outrun is made again, up to this many in all: each time another
// look or call changed the slots meanwhile, from what it read since.
constexpr int kLooks = 8;

}  // namespace

void P11_SlotInfoInit(size_t entry, CK_SLOT_ID slotID, const VRK_UCHAR* tknId, const CK_TOKEN_INFO* info) noexcept {
  std::lock_guard lock(p11_slot_table.mutex);
  fill_slot_entry(p11_slot_table.entries[entry], slotID, tknId, *info);
  // Slots made later take IDs past every row of the start-up list served.
  p11_slot_table.next_id = std::max(p11_slot_table.next_id, slotID + 1);
}

CK_RV P11_RefreshSlots() noexcept {
  const VRK_HANDLE hsm = P11_GetHsmHandle();
  for (int i = 0; i < kLooks; ++i) {
    bool outrun = false;
    P11_TRY(look_at_tokens(hsm, &outrun));
    if (!outrun) break;
  }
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
  const std::optional<TokenId> id = token_of_slot(slotID);
  if (!id || !slot_token_listed(slotID, *id)) return CKR_SLOT_ID_INVALID;
  return CKR_OK;
}

CK_RV P11_SlotTokenGone(CK_SLOT_ID slotID) noexcept {
  let_go_of_slot(slotID);
  return P11_CheckSlotIDValid(slotID);
}

CK_RV P11_SlotIDtoVRKTokenID(CK_SLOT_ID slotID, VRK_UCHAR* tknId) noexcept {
  if (tknId == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard lock(p11_slot_table.mutex);
  const ZEBP11_SLOT_INFO* s = find_slot_locked(slotID);
  if (s == nullptr) return CKR_SLOT_ID_INVALID;
  std::memcpy(tknId, s->TknId, sizeof s->TknId);
  return CKR_OK;
}

CK_RV P11_GetSlotList(CK_SLOT_ID* list, CK_ULONG* count) noexcept {
  // The count is where a client learns of the slots (PKCS#11's two calls:
  // the count, then the list): the tokens listed since get their slots
  // then, and only then. A list that cannot be read leaves the table as it
  // was.
  if (list == nullptr) (void)P11_RefreshSlots();
  std::array<CK_SLOT_ID, P11_MAX_SLOTS> ids{};
  CK_ULONG n = 0;
  {
    std::lock_guard lock(p11_slot_table.mutex);
    for (const auto& s : p11_slot_table.entries) {
      if (slot_in_use(s)) ids[n++] = s.slotID;
    }
  }
  // In the order the slots were made: the start-up list's first.
  std::sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
  // PKCS#11 v3.0 §5.2: a list too short for the slots gets the count and
  // CKR_BUFFER_TOO_SMALL, and nothing is written into it.
  if (list != nullptr && *count < n) {
    *count = n;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list != nullptr) std::copy_n(ids.begin(), n, list);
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
  const std::optional<TokenId> id = token_of_slot(slotID);
  if (!id) return CKR_SLOT_ID_INVALID;
  const VRK_HANDLE hsm = P11_GetHsmHandle();
  VRK_TKN_USER_LIST list{};
  P11_TRY_CORE(VRK_ListTokens(hsm, &list));
  // The slot's own token, or none: a slot whose token is gone answers so,
  // and is let go.
  const size_t n = token_count(list);
  size_t j = 0;
  while (j < n && slot_token_id(list.TknId[j]) != *id) ++j;
  if (j == n) {
    let_go_of_slot(slotID);
    return CKR_SLOT_ID_INVALID;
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
