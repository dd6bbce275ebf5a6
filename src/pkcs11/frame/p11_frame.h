// The module frame that every entry point builds on: the initialised flag,
// the slot and session tables and their accessors, the code names, the log,
// and the opening checks and exception guard of an entry point.
//
// The tables are shared by the threads of the application: every accessor
// takes the tables' lock and copies in or out under it; none hands out a
// pointer into a table.
//
// The module's locks, in the order a thread may take them (never one above
// a lock it holds):
//   1. C_Initialize's and C_Finalize's (frame/entry_module.cpp): taken by
//      those two alone, first; start-up and shutdown run under it.
//      C_Finalize waits under it for the calls inside the module, none of
//      which takes it.
//   2. An operation entry's (crypto/operation.cpp), one at a time: an Init
//      or a step runs under it, with its core calls.
//   3. The operation table's (crypto/operation.cpp).
//   4. The session table's or the slot table's (frame/tables.h), never
//      both.
//   5. The log's (frame/log.cpp): its writes, and, out of descriptors, the
//      core letting go of the ones it keeps (VRK_LetGoOfKept).
// Under 2, 3 and 4 nothing runs that can end or close a session, write a
// line (LinesAfterLock keeps a step's for after) or reach an entry point of
// the module; under 3 and 4, copies and looks only. So the session check
// that ends a session whose token is gone (P11_CheckSessionExists) runs
// under none of them, at the opening of that session's own call, and a
// claim of an operation entry only looks whether its owner is open
// (P11_SessionIsOpen). The core's locks (its HSM mutex, then a session's,
// then a device channel's: src/core/core_internal.h) are taken within core
// calls alone, below any of these, and the core never calls the module; the
// session objects and the token's kept files are the core's, under them. A
// new process forgets every lock of its parent's at its first entry point,
// before it takes any (frame/process.h).
#pragma once

#include <pkcs11/pkcs11.h>
#include <zeb/vrk.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <vector>

#include "frame/module_state.h"
#include "frame/p11_log.h"

// ---- Limits ---------------------------------------------------------------

inline constexpr size_t P11_MAX_SLOTS = 10;
inline constexpr size_t P11_MAX_SESSIONS = 20;
inline constexpr CK_ULONG P11_MIN_PIN_LEN = 8;
inline constexpr CK_ULONG P11_MAX_PIN_LEN = 32;  // the PIN fields of the devices
inline constexpr size_t P11_TOKEN_ID_LEN = 16;
inline constexpr size_t P11_LABEL_LEN = 32;
// `Mech` of a session that runs no operation.
inline constexpr CK_MECHANISM_TYPE P11_MECH_NONE = CKM_VENDOR_DEFINED;

// ---- Records ---------------------------------------------------------------

struct ZEBP11_SLOT_INFO {
  CK_SLOT_ID slotID;
  VRK_UCHAR TknId[P11_TOKEN_ID_LEN];
  CK_SLOT_INFO ck_slot_info;
};

// One attribute of a search template: its type and the module's own copy of
// its value.
struct ZEBP11_FIND_ATTR {
  CK_ATTRIBUTE_TYPE type = 0;
  std::vector<CK_BYTE> value;
};

// The find state of a session, owned by its entry and used only under the
// session table's lock: the module's copy of the search template and the
// handles of its matches, gathered once when the find began and handed out in
// order from `position`. The empty state is "no find".
struct ZEBP11_FINDOBJ_INFO {
  std::vector<ZEBP11_FIND_ATTR> target_attrs;
  std::vector<CK_OBJECT_HANDLE> matches;
  size_t position = 0;  // matches handed out so far
};

// One session entry; its default value is the free entry.
struct ZEBP11_SESSION_INFO {
  CK_SESSION_HANDLE hSess = 0;  // 0: free
  CK_SESSION_INFO SessInfo{0xFFFFFFFFUL, 0, 0, 0};  // slotID: the slot it was opened on, for its life
  VRK_HANDLE hVRK = 0;  // 0: free
  VRK_UCHAR TknId[P11_TOKEN_ID_LEN] = {};
  CK_MECHANISM_TYPE Mech = P11_MECH_NONE;
  bool TokenGone = false;  // its slot was found without its token: it ends at its next call
  ZEBP11_FINDOBJ_INFO FindObj;
};

// ---- Module state ----------------------------------------------------------
// isInitialised and P11_GetHsmHandle: frame/module_state.h.

// ---- Slots -----------------------------------------------------------------

// A slot names one token (by its ID) until C_Finalize, and its ID no other
// ever (slots.cpp). Once a look finds its token no longer listed, the slot
// is without a token for good, and its sessions end at their next call.
// CKR_OK while the slot's token is listed (read for it); CKR_TOKEN_NOT_PRESENT
// for a slot whose token is gone; CKR_SLOT_ID_INVALID for an ID that names
// no slot. A list that cannot be read tells of no token gone.
[[nodiscard]] CK_RV P11_CheckSlotIDValid(CK_SLOT_ID slotID) noexcept;
// The device found the slot's token gone as it opened a session (another
// process's deletion or reset since the slot was looked at, one that made a
// token under its ID again included): the slot is without its token from
// then on, as a look at the list would leave it. CKR_TOKEN_NOT_PRESENT.
[[nodiscard]] CK_RV P11_SlotTokenGone(CK_SLOT_ID slotID) noexcept;
// Copies the 16 bytes of the slot's token ID (the table alone looked at):
// CKR_TOKEN_NOT_PRESENT for a slot whose token is gone, CKR_SLOT_ID_INVALID
// for an ID that names no slot.
[[nodiscard]] CK_RV P11_SlotIDtoVRKTokenID(CK_SLOT_ID slotID, VRK_UCHAR* tknId) noexcept;
// Brings the slot table to the token list as it stands now: the slots of
// tokens no longer listed, and those found so before, are let go of (their
// IDs go on answering as slots without a token), and each listed token
// without a slot (whose information can be had) gets one under the next
// unused slot ID; the other slots stay as they are, and so do the sessions.
// Only a client's asking for the count of slots calls it. CKR_OK, or the
// list's failure with the table as it was.
[[nodiscard]] CK_RV P11_RefreshSlots() noexcept;
// The slot's information: CKR_OK for every slot, without CKF_TOKEN_PRESENT
// for one whose token is gone (the list read for a slot that holds one);
// CKR_SLOT_ID_INVALID for an ID that names no slot.
[[nodiscard]] CK_RV P11_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO* info) noexcept;
// Fresh token information of the slot's token, read from the core; a slot
// whose token is gone answers CKR_TOKEN_NOT_PRESENT.
[[nodiscard]] CK_RV P11_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO* info) noexcept;

// ---- Sessions --------------------------------------------------------------
// Every lookup answers CKR_SESSION_HANDLE_INVALID for a handle that no open
// session has (0 included), with the output untouched.

// The session check of an entry point: the lookup, and whether the session
// still stands on the token it was opened on. One whose token is gone or
// made anew (by this process or another) is closed here and answers
// CKR_SESSION_HANDLE_INVALID, as its handle does from then on. One whose
// token's initialisation waits to be settled (a software HSM's, left by a
// killed process) fails the call (CKR_FUNCTION_FAILED) and stays open.
[[nodiscard]] CK_RV P11_CheckSessionExists(CK_SESSION_HANDLE hSession) noexcept;
// Whether an open session has this handle: the table alone looked at, under
// its lock, with no core call and no session ended (a session whose token is
// gone is still open until its own next call). Safe under any other lock of
// the module.
[[nodiscard]] bool P11_SessionIsOpen(CK_SESSION_HANDLE hSession) noexcept;
[[nodiscard]] CK_RV P11_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO* info) noexcept;
[[nodiscard]] CK_RV P11_SetSessionInfo(CK_SESSION_HANDLE hSession, const CK_SESSION_INFO* info) noexcept;
[[nodiscard]] CK_RV P11_GetVRKSessionHdle(CK_SESSION_HANDLE hSession, VRK_HANDLE* hVRK) noexcept;
// Copies the session's token ID up to its first zero byte (at most 16 bytes).
[[nodiscard]] CK_RV P11_GetVRKTokenId(CK_SESSION_HANDLE hSession, VRK_UCHAR* tknId) noexcept;
[[nodiscard]] CK_RV P11_GetSessionMech(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE* mech) noexcept;
// P11_MECH_NONE ends the operation.
[[nodiscard]] CK_RV P11_SetSessionMech(CK_SESSION_HANDLE hSession, CK_MECHANISM_TYPE mech) noexcept;
// Makes `info` the session's find state, in place of the one it held (the
// empty state ends the find). With an unknown handle `info` stays the
// caller's.
[[nodiscard]] CK_RV P11_SetFindObjectInfo(CK_SESSION_HANDLE hSession, ZEBP11_FINDOBJ_INFO&& info) noexcept;
// Reads the session's find state: hands out its next matches, up to `max`
// handles into `out` and their number into *count, and moves the find past
// them (the state itself never leaves the entry).
[[nodiscard]] CK_RV P11_GetFindObjectInfo(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE* out, CK_ULONG max,
                                          CK_ULONG* count) noexcept;
[[nodiscard]] bool P11_CheckRWSOExists() noexcept;
[[nodiscard]] bool P11_CheckROSessionExists() noexcept;
[[nodiscard]] CK_RV P11_ResetSessInfo(CK_SESSION_INFO* info) noexcept;

// ---- Code names ------------------------------------------------------------

// The CKR_* / CKA_* name of a value; "" for a value without one.
[[nodiscard]] const char* P11_CKRToString(CK_RV rv) noexcept;
[[nodiscard]] const char* P11_CKAToString(CK_ATTRIBUTE_TYPE type) noexcept;

// ---- Entry points ----------------------------------------------------------

namespace zebp11 {

// No C++ exception crosses the C boundary: every entry point is a function
// try block ending in P11_CATCH_ALL, which answers a failed allocation with
// CKR_HOST_MEMORY and anything else with CKR_GENERAL_ERROR.
//   CK_RV C_Foo(...) try { ... } P11_CATCH_ALL
[[nodiscard]] CK_RV exception_to_rv() noexcept;

// The opening checks of an entry point, in this order: the initialised flag
// (CKR_CRYPTOKI_NOT_INITIALIZED), the pointers the call needs
// (CKR_ARGUMENTS_BAD), then the session (a traced lookup,
// CKR_SESSION_HANDLE_INVALID). The caller holds a ModuleCall (a CallScope
// holds one) from before these checks until it returns.
struct EntryChecks {
  bool initialised = true;
  std::initializer_list<const void*> required{};
  std::optional<CK_SESSION_HANDLE> session{};
};
[[nodiscard]] CK_RV entry_checks(const Site& site, const EntryChecks& checks) noexcept;

// The answer of an entry point that does no work: before C_Initialize
// CKR_CRYPTOKI_NOT_INITIALIZED, else `rv`, with the line "[name] not ready"
// on standard error.
[[nodiscard]] CK_RV answer_without_work(const char* name, CK_RV rv) noexcept;

// The length of one entry point: it counts as a call inside the module
// (ModuleCall), and its core calls share one call scope (see
// VRK_BeginCallScope): the token keys are checked once per entry point,
// not once per core call. Taken before the initialised check.
class CallScope {
 public:
  CallScope() noexcept { VRK_BeginCallScope(); }
  ~CallScope() { VRK_EndCallScope(); }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  ModuleCall call_;  // constructed first, destroyed last
};

// True when a PIN length is one the token takes.
[[nodiscard]] constexpr bool pin_length_ok(CK_ULONG len) noexcept {
  return len >= P11_MIN_PIN_LEN && len <= P11_MAX_PIN_LEN;
}

// The one rule for a change that stands though a step after its commit
// failed (the core's VRK_ERR_CHANGE_UNFINISHED: a token initialised, a PIN
// set or changed, an unlock, a token object created or destroyed): CKR_OK,
// the failure named in the log at the level errors are logged; any other
// answer as it is (frame/token.cpp). Under none of the module's locks.
[[nodiscard]] CK_RV standing(const Site& site, VRK_RV rv) noexcept;

}  // namespace zebp11

// A traced core call whose change stands answered as done.
#define P11_TRY_STANDING(call) P11_TRY(::zebp11::standing(ZEBP11_SITE, (call)))

#define P11_CATCH_ALL                   \
  catch (...) {                         \
    return ::zebp11::exception_to_rv(); \
  }

// P11_ENTRY_CHECKS(.required = {pInfo}, .session = hSession): opens the
// entry point's call scope, then returns the first failure from the calling
// entry point, as it answers it.
#define P11_ENTRY_CHECKS(...)                                                                            \
  const ::zebp11::CallScope p11_call_scope_;                                                             \
  do {                                                                                                   \
    const CK_RV p11_entry_rv_ = ::zebp11::entry_checks(ZEBP11_SITE, ::zebp11::EntryChecks{__VA_ARGS__}); \
    if (p11_entry_rv_ != CKR_OK) return ::zebp11::answer(__func__, p11_entry_rv_);                       \
  } while (0)
