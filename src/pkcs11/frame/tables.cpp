// The slot and session tables and their reset values.
#include "frame/tables.h"

#include <cstring>

#include "frame/frame_internal.h"
#include "frame/process.h"

// The slot table is a plain global. Start-up fills it and reset_p11_tables and
// P11_ForgetParentTables return it to its reset values.
P11_SLOT_TABLE p11_slot_table;
namespace {
// The session table's storage sits inside a Lasting wrapper (frame/process.h), so the find state
// of host threads still calling as the host exits stays as it is.
constinit zebp11::Lasting<P11_SESSION_TABLE> g_sess_table_kept;
}  // namespace
// Because it is constinit, this reference is bound before any dynamic initialisation. Code in
// other units can therefore use p11_sess_table from their own static initialisers.
constinit P11_SESSION_TABLE& p11_sess_table = *g_sess_table_kept;

void reset_p11_slot_info(CK_SLOT_INFO* info) noexcept {
  static constexpr char kDummy[] = "dummy slot for token creation";
  // The length passed is sizeof kDummy - 1, which drops the literal's terminating NUL so that it
  // is not copied into the fixed-width field.
  p11_pad_copy(info->slotDescription, sizeof info->slotDescription, kDummy, sizeof kDummy - 1);
  p11_pad_copy(info->manufacturerID, sizeof info->manufacturerID, "N/A", 3);
  info->flags = 0;
  info->hardwareVersion = CK_VERSION{0, 0};
  info->firmwareVersion = CK_VERSION{0, 0};
}

CK_RV P11_ResetSessInfo(CK_SESSION_INFO* info) noexcept {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // This is the same value reset_p11_slot_entry writes as a free entry's slot ID.
  info->slotID = 0xFFFFFFFFUL;
  info->state = 0;
  info->flags = 0;
  info->ulDeviceError = 0;
  return CKR_OK;
}

void reset_p11_slot_entry(P11_SLOT_ENTRY& s) noexcept {
  s.state = P11_SLOT_STATE::free;
  s.slotID = 0xFFFFFFFFUL;
  std::memset(s.TknId, 0, sizeof s.TknId);
  reset_p11_slot_info(&s.ck_slot_info);
}

void reset_p11_session_entry(ZEBP11_SESSION_INFO& e) noexcept {
  e.hSess = 0;
  (void)P11_ResetSessInfo(&e.SessInfo);
  e.hVRK = 0;
  std::memset(e.TknId, 0, sizeof e.TknId);
  e.Mech = P11_MECH_NONE;
  e.TokenGone = false;
  e.FindObj = ZEBP11_FINDOBJ_INFO{};
}

void reset_p11_tables() noexcept {
  {
    // The slot lock is released at the closing brace, before the session lock is taken. The two
    // leaf locks are never held together.
    std::lock_guard lock(p11_slot_table.mutex);
    for (auto& s : p11_slot_table.entries) reset_p11_slot_entry(s);
    // Setting next_id back to 0 makes slot IDs count from 0 again.
    p11_slot_table.next_id = 0;
    p11_slot_table.unserved_ids = 0;
    p11_slot_table.changes = 0;
  }
  std::lock_guard lock(p11_sess_table.mutex);
  for (auto& e : p11_sess_table.entries) reset_p11_session_entry(e);
}

void P11_ForgetParentTables() noexcept {
  // Renewed whole: a session's find state may be mid-change in a thread of
  // the parent, so its memory is not freed here.
  zebp11::renew(p11_slot_table);
  zebp11::renew(p11_sess_table);
  // The renewed slot entries are reset so that each starts free.
  for (auto& s : p11_slot_table.entries) reset_p11_slot_entry(s);
}
