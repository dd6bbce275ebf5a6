// The slot table and the token information. A slot names one token, by its
// ID, from the moment it is made until C_Finalize: start-up makes slot ID i
// for the i-th listed token (a token that start-up could not read has no
// slot, and its row's ID names none; the others keep their IDs), and a token
// listed later has a slot made for it, under an ID this initialisation has
// not given before, only where a client asks for the count of slots
// (C_GetSlotList without a list), as PKCS#11 has the slot list change. A
// slot whose token a look finds no longer listed is, for good, a slot
// without a token, as a reader whose token was taken out: it answers
// C_GetSlotInfo without CKF_TOKEN_PRESENT, every call that needs its token
// CKR_TOKEN_NOT_PRESENT, its sessions end at their next call, and its ID
// never names another token (one listed again under the same token ID is a
// new token, with a new slot). It stays in the list of every slot until the
// next count lets go of it, so that the list does not grow as tokens come
// and go; its ID answers the same after that. The table is read and written
// under its lock, and the token list read outside it.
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

constexpr char kDescription[] = "software simulated slot";

using TokenId = std::array<VRK_UCHAR, P11_TOKEN_ID_LEN>;

// The entry of the slot with this ID, holding its token or not; the caller
// holds the lock.
P11_SLOT_ENTRY* find_slot_locked(CK_SLOT_ID slotID) noexcept {
  for (auto& s : p11_slot_table.entries) {
    if (s.state != P11_SLOT_STATE::free && s.slotID == slotID) return &s;
  }
  return nullptr;
}

// Whether this initialisation made a slot with this ID (its entry may have
// been let go of since); the caller holds the lock.
bool slot_made_locked(CK_SLOT_ID slotID) noexcept {
  const auto& t = p11_slot_table;
  if (slotID >= t.next_id) return false;
  return slotID >= 64 || ((t.unserved_ids >> slotID) & 1u) == 0;
}

// What a slot ID names, from the table alone.
enum class SlotIs { none, present, gone };
struct SlotLook {
  SlotIs is = SlotIs::none;
  TokenId token{};  // of a slot that holds it
};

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

void fill_slot_entry(P11_SLOT_ENTRY& s, CK_SLOT_ID slotID, const VRK_UCHAR* tknId,
                     const CK_TOKEN_INFO& info) noexcept {
  s.state = P11_SLOT_STATE::present;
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

// The information of a slot whose entry was let go of: that of every slot
// (the same for all of one HSM's), without its token.
void gone_slot_info(CK_SLOT_INFO* info) noexcept {
  p11_pad_copy(info->slotDescription, sizeof info->slotDescription, kDescription, sizeof kDescription - 1);
  p11_pad_copy(info->manufacturerID, sizeof info->manufacturerID, kManufacturer, sizeof kManufacturer - 1);
  info->flags = CKF_REMOVABLE_DEVICE;
  info->hardwareVersion = CK_VERSION{0, 0};
  info->firmwareVersion = CK_VERSION{0, 0};
}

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

// What the slot ID names now, from the table alone.
SlotLook look_up(CK_SLOT_ID slotID) noexcept {
  SlotLook look;
  std::lock_guard lock(p11_slot_table.mutex);
  if (const P11_SLOT_ENTRY* s = find_slot_locked(slotID)) {
    look.is = s->state == P11_SLOT_STATE::present ? SlotIs::present : SlotIs::gone;
    if (look.is == SlotIs::present) look.token = slot_token_id(s->TknId);
  } else if (slot_made_locked(slotID)) {
    look.is = SlotIs::gone;
  }
  return look;
}

// A look found the slot's token no longer listed (in a list read after the
// slot was made): the slot is without its token from now on, and its
// sessions end at their next call (marked after the slot is emptied, so
// that an open under way that finds the slot still holding its token is
// marked too, and one that finds it empty closes its session itself).
void empty_slot(CK_SLOT_ID slotID) noexcept {
  {
    std::lock_guard lock(p11_slot_table.mutex);
    P11_SLOT_ENTRY* s = find_slot_locked(slotID);
    if (s != nullptr && s->state == P11_SLOT_STATE::present) {
      s->state = P11_SLOT_STATE::empty;
      s->ck_slot_info.flags &= ~CKF_TOKEN_PRESENT;
      ++p11_slot_table.changes;
    }
  }
  P11_EndSlotSessions(slotID);
}

// Whether the slot still names a listed token: the list is read for it, and
// a slot whose token is gone emptied. A list that cannot be read tells of no
// token gone.
bool slot_token_listed(CK_SLOT_ID slotID, const TokenId& id) noexcept {
  VRK_TKN_USER_LIST list{};
  if (VRK_ListTokens(P11_GetHsmHandle(), &list) != VRK_OK) return true;
  if (token_listed(list, id)) return true;
  empty_slot(slotID);
  return false;
}

// One look at the token list (see P11_RefreshSlots). *outrun: the slots
// changed meanwhile, and the look leaves them as they are. The IDs of the
// slots it finds without their token go to `emptied` (*nemptied of them),
// for their sessions to be marked once the table's lock is let go.
CK_RV look_at_tokens(VRK_HANDLE hsm, bool* outrun, std::array<CK_SLOT_ID, P11_MAX_SLOTS>& emptied,
                     size_t* nemptied) noexcept {
  *outrun = false;
  *nemptied = 0;
  uint64_t begun = 0;
  std::array<TokenId, P11_MAX_SLOTS> held{};
  size_t nheld = 0;
  {
    std::lock_guard lock(p11_slot_table.mutex);
    begun = p11_slot_table.changes;
    for (const auto& s : p11_slot_table.entries) {
      if (s.state == P11_SLOT_STATE::present) held[nheld++] = slot_token_id(s.TknId);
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
  // The slots are as they were when the list was read. Those without their
  // token, found so before or now, are let go of first: their entries serve
  // the new tokens (more tokens than entries can be seen over time, never
  // more than VRK_MAX_TOKENS at once), and their IDs answer as slots
  // without a token from then on.
  auto& entries = p11_slot_table.entries;
  for (auto& s : entries) {
    if (s.state == P11_SLOT_STATE::free) continue;
    if (s.state == P11_SLOT_STATE::present && token_listed(list, slot_token_id(s.TknId))) continue;
    if (s.state == P11_SLOT_STATE::present) emptied[(*nemptied)++] = s.slotID;
    reset_p11_slot_entry(s);
    ++p11_slot_table.changes;
  }
  for (size_t i = 0; i < n; ++i) {
    const TokenId id = slot_token_id(list.TknId[i]);
    const auto same = [&](const P11_SLOT_ENTRY& s) {
      return s.state == P11_SLOT_STATE::present && slot_token_id(s.TknId) == id;
    };
    if (!fresh[i] || std::any_of(entries.begin(), entries.end(), same)) continue;
    const auto free = std::find_if(entries.begin(), entries.end(),
                                   [](const P11_SLOT_ENTRY& s) { return s.state == P11_SLOT_STATE::free; });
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
  static_assert(VRK_MAX_TOKENS <= 64, "a start-up row's ID fits the mask of IDs never served");
  std::lock_guard lock(p11_slot_table.mutex);
  fill_slot_entry(p11_slot_table.entries[entry], slotID, tknId, *info);
  // The rows start-up skipped since the last slot it made name no slot.
  for (CK_SLOT_ID skipped = p11_slot_table.next_id; skipped < slotID && skipped < 64; ++skipped) {
    p11_slot_table.unserved_ids |= uint64_t{1} << skipped;
  }
  // Slots made later take IDs past every row of the start-up list served.
  p11_slot_table.next_id = std::max(p11_slot_table.next_id, slotID + 1);
}

CK_RV P11_RefreshSlots() noexcept {
  const VRK_HANDLE hsm = P11_GetHsmHandle();
  for (int i = 0; i < kLooks; ++i) {
    bool outrun = false;
    std::array<CK_SLOT_ID, P11_MAX_SLOTS> emptied{};
    size_t nemptied = 0;
    P11_TRY(look_at_tokens(hsm, &outrun, emptied, &nemptied));
    for (size_t j = 0; j < nemptied; ++j) P11_EndSlotSessions(emptied[j]);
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
  const SlotLook look = look_up(slotID);
  if (look.is == SlotIs::none) return CKR_SLOT_ID_INVALID;
  if (look.is == SlotIs::gone || !slot_token_listed(slotID, look.token)) return CKR_TOKEN_NOT_PRESENT;
  return CKR_OK;
}

CK_RV P11_CheckSlotKnown(CK_SLOT_ID slotID) noexcept {
  return look_up(slotID).is == SlotIs::none ? CKR_SLOT_ID_INVALID : CKR_OK;
}

bool P11_SlotHoldsToken(CK_SLOT_ID slotID) noexcept {
  std::lock_guard lock(p11_slot_table.mutex);
  const P11_SLOT_ENTRY* s = find_slot_locked(slotID);
  return s != nullptr && s->state == P11_SLOT_STATE::present;
}

CK_RV P11_SlotTokenGone(CK_SLOT_ID slotID) noexcept {
  empty_slot(slotID);
  return CKR_TOKEN_NOT_PRESENT;
}

CK_RV P11_SlotIDtoVRKTokenID(CK_SLOT_ID slotID, VRK_UCHAR* tknId) noexcept {
  if (tknId == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard lock(p11_slot_table.mutex);
  const P11_SLOT_ENTRY* s = find_slot_locked(slotID);
  if (s == nullptr) return slot_made_locked(slotID) ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
  if (s->state != P11_SLOT_STATE::present) return CKR_TOKEN_NOT_PRESENT;
  std::memcpy(tknId, s->TknId, sizeof s->TknId);
  return CKR_OK;
}

CK_RV P11_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) noexcept {
  // The count is where a client learns of the slots (PKCS#11's two calls:
  // the count, then the list): the tokens listed since get their slots
  // then, and only then, and the slots without their token are let go of.
  // A list that cannot be read leaves the table as it was.
  if (list == nullptr) (void)P11_RefreshSlots();
  std::array<CK_SLOT_ID, P11_MAX_SLOTS> ids{};
  CK_ULONG n = 0;
  {
    std::lock_guard lock(p11_slot_table.mutex);
    for (const auto& s : p11_slot_table.entries) {
      const bool listed = s.state == P11_SLOT_STATE::present || (s.state == P11_SLOT_STATE::empty && !tokenPresent);
      if (listed) ids[n++] = s.slotID;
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
  const SlotLook look = look_up(slotID);
  if (look.is == SlotIs::none) return CKR_SLOT_ID_INVALID;
  // A slot that holds its token is looked at: one whose token is gone is
  // answered without it.
  if (look.is == SlotIs::present) (void)slot_token_listed(slotID, look.token);
  std::lock_guard lock(p11_slot_table.mutex);
  if (const P11_SLOT_ENTRY* s = find_slot_locked(slotID)) {
    *info = s->ck_slot_info;
  } else {
    gone_slot_info(info);
  }
  return CKR_OK;
}

CK_RV P11_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info) noexcept {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const SlotLook look = look_up(slotID);
  if (look.is == SlotIs::none) return CKR_SLOT_ID_INVALID;
  if (look.is == SlotIs::gone) return CKR_TOKEN_NOT_PRESENT;
  const VRK_HANDLE hsm = P11_GetHsmHandle();
  VRK_TKN_USER_LIST list{};
  P11_TRY_CORE(VRK_ListTokens(hsm, &list));
  // The slot's own token, or none: a slot whose token is gone answers so,
  // and is emptied.
  const size_t n = token_count(list);
  size_t j = 0;
  while (j < n && slot_token_id(list.TknId[j]) != look.token) ++j;
  if (j == n) {
    empty_slot(slotID);
    return CKR_TOKEN_NOT_PRESENT;
  }
  // A token deleted between the list's read and its file's is gone, not
  // failing: the list read again tells.
  if (const CK_RV rv = P11_TokenInfoInit(hsm, list.TknId[j], list.TknLabel[j], info); rv != CKR_OK) {
    if (!slot_token_listed(slotID, look.token)) return CKR_TOKEN_NOT_PRESENT;
    P11_TRY(rv);
  }
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char utc[17] = {};
  std::strftime(utc, sizeof utc, "%Y%m%d%H%M%S", &tm);
  std::memcpy(info->utcTime, utc, sizeof info->utcTime);
  return CKR_OK;
}
