// The module-wide state every part of the frame reads: whether the module is
// initialised, the calls inside the module, and the core HSM handle start-up
// obtained. Kept apart from start-up, slots and sessions so that each of them
// can read it without depending on the others.
#pragma once

#include <zeb/vrk.h>

#include <cstdint>

// Whether, and by which process, the module was initialised.
enum class ModuleState : uint8_t {
  off,  // not initialised
  on,   // initialised by this process
  // Initialised by the parent of this process, whose copy of it cannot serve
  // here: every call but C_Initialize and C_Finalize is refused; C_Finalize
  // ends it (CKR_OK) and C_Initialize starts afresh.
  inherited,
};
[[nodiscard]] ModuleState P11_GetModuleState() noexcept;
void P11_SetModuleState(ModuleState state) noexcept;
// True between a successful C_Initialize and C_Finalize of this process; safe
// from any thread.
[[nodiscard]] inline bool isInitialised() noexcept { return P11_GetModuleState() == ModuleState::on; }

// Settles which process the module's state belongs to: the first entry point
// of a child process (forked from one that used the module, however the
// child was made) forgets what the module holds for the parent, waiting for
// none of the parent's threads, which are not there (frame/process.cpp).
// Every entry point that reaches the module's state calls it first, before
// it counts itself (ModuleCall) and before C_Initialize and C_Finalize take
// their lock. Cheap once settled: a few loads, no system call where the
// kernel wipes marked pages in children.
void P11_SettleProcess() noexcept;

// Held by every entry point that reaches the module's state, from before its
// initialised check until it returns. C_Finalize clears the flag, then waits
// for the calls held (P11_WaitForCalls) before that state goes away: a call
// already past its check finishes on intact state, and a later one finds the
// flag cleared. A call pays an uncontended atomic increment and decrement.
class ModuleCall {
 public:
  ModuleCall() noexcept;
  ~ModuleCall();
  ModuleCall(const ModuleCall&) = delete;
  ModuleCall& operator=(const ModuleCall&) = delete;

 private:
  unsigned side_;  // the count it is in
};
// Returns once every ModuleCall that may have found the flag set has ended.
// The caller has cleared the flag; one caller at a time.
void P11_WaitForCalls() noexcept;

// The core HSM handle of the initialised module.
[[nodiscard]] VRK_HANDLE P11_GetHsmHandle() noexcept;
void P11_SetHsmHandle(VRK_HANDLE hsm) noexcept;

// In a child process: an initialised module becomes the parent's
// (ModuleState::inherited), no call is counted, and no handle is held.
void P11_ForgetParentCalls() noexcept;
