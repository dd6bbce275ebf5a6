// Entry points of the library as a whole: start-up, shutdown, information,
// and the opening checks every entry point shares.
#include <mutex>

#include "frame/frame_internal.h"
#include "frame/process.h"

namespace {

// C_Initialize and C_Finalize run one at a time. The first of the module's
// locks (lock order: frame/p11_frame.h).
std::mutex g_lifecycle_mutex;

}  // namespace

void P11_ForgetParentLifecycle() noexcept { zebp11::renew(g_lifecycle_mutex); }

namespace zebp11 {

CK_RV entry_checks(const Site& site, const EntryChecks& checks) noexcept {
  if (checks.initialised && !isInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  for (const void* p : checks.required) {
    if (p == nullptr) return CKR_ARGUMENTS_BAD;
  }
  if (checks.session) {
    log_trace(site);
    const CK_RV rv = P11_CheckSessionExists(*checks.session);
    if (rv != CKR_OK) {
      log_failure(site, rv);
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV answer_without_work(const char* name, CK_RV rv) noexcept {
  P11_SettleProcess();  // the log's lock may be one a thread of a parent held
  if (!isInitialised()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  not_ready(name);
  return rv;
}

CK_RV exception_to_rv() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

}  // namespace zebp11

// In a child of a process that had initialised the module, C_Initialize
// starts it afresh (the standard allows CKR_CRYPTOKI_ALREADY_INITIALIZED
// there; answering CKR_OK serves the callers that expect either).
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) try {
  P11_SettleProcess();
  std::lock_guard lock(g_lifecycle_mutex);
  if (isInitialised()) {
    P11_LOG_W("ZEBP11 already initialized!");
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  // The locking callbacks are not needed: the module locks with the
  // operating system's primitives.
  const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs);
  if (args != nullptr && args->pReserved != nullptr) {
    P11_LOG_E("pReserved must be set to NULL_PTR");
    return CKR_ARGUMENTS_BAD;
  }
  P11_TRY(P11_Initialize());
  P11_SetModuleState(ModuleState::on);
  return CKR_OK;
}
P11_CATCH_ALL

// A host's exit path may finalise while its other threads still call: each
// call arriving once the flag is cleared is refused, and those already inside
// the module finish before the state they use goes away. Not a call inside the
// module itself (it waits for them). In a child of a process that had
// initialised the module it ends the parent's initialisation, of which the
// child held a copy already forgotten, with nothing to wait for or write.
CK_RV C_Finalize(CK_VOID_PTR pReserved) try {
  P11_SettleProcess();
  std::lock_guard lock(g_lifecycle_mutex);
  const ModuleState state = P11_GetModuleState();
  if (state == ModuleState::off) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  P11_SetModuleState(ModuleState::off);
  if (state == ModuleState::inherited) return CKR_OK;
  P11_WaitForCalls();
  P11_TRY(P11_Finalize());
  return CKR_OK;
}
P11_CATCH_ALL

CK_RV C_GetInfo(CK_INFO_PTR pInfo) try {
  P11_ENTRY_CHECKS(.required = {pInfo});
  P11_TRY(P11_GetInfo(pInfo));
  return CKR_OK;
}
P11_CATCH_ALL
