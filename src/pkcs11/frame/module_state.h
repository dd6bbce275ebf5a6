// The module-wide state every part of the frame reads: whether the module is
// initialised, the calls inside the module, and the core HSM handle start-up
// obtained. Kept apart from start-up, slots and sessions so that each of them
// can read it without depending on the others.
#pragma once

#include <zeb/vrk.h>

// True between a successful C_Initialize and C_Finalize; safe from any thread.
[[nodiscard]] bool isInitialised() noexcept;
void P11_SetInitialised(bool on) noexcept;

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
