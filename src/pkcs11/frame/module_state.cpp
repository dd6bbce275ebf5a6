// The initialised flag, the count of calls inside the module and the core HSM
// handle.
#include "frame/module_state.h"

#include <time.h>

#include <atomic>

namespace {

// The flag and the counts are ordered as a pair (sequentially consistent): a
// call counts itself, then reads the flag; C_Finalize clears the flag, then
// reads the count. Either the call sees the flag cleared, or C_Finalize sees
// the call.
//
// Calls are counted on one of two sides, the side C_Finalize last turned to.
// C_Finalize turns to the other side and waits for the one it left: calls
// refused meanwhile (a host's threads that keep trying) are counted on the
// new side and cannot keep it waiting.
std::atomic<bool> g_initialised{false};
std::atomic<unsigned> g_side{0};
std::atomic<unsigned> g_calls[2]{};
std::atomic<VRK_HANDLE> gl_Hsm{0};

}  // namespace

bool isInitialised() noexcept { return g_initialised.load(std::memory_order_seq_cst); }

void P11_SetInitialised(bool on) noexcept { g_initialised.store(on, std::memory_order_seq_cst); }

// Acquire: a call that finds the side turned finds the flag cleared too.
ModuleCall::ModuleCall() noexcept : side_(g_side.load(std::memory_order_acquire) & 1u) {
  g_calls[side_].fetch_add(1, std::memory_order_seq_cst);
}

// Release: what the call did happens before the shutdown that waited for it.
ModuleCall::~ModuleCall() { g_calls[side_].fetch_sub(1, std::memory_order_release); }

void P11_WaitForCalls() noexcept {
  const unsigned left = g_side.fetch_add(1, std::memory_order_seq_cst) & 1u;
  // Calls in the module are short (the longest is an RSA key generation):
  // a poll costs them nothing, where a wake-up would cost every call.
  for (unsigned polls = 0; g_calls[left].load(std::memory_order_seq_cst) != 0; ++polls) {
    const timespec pause{0, polls < 100 ? 10'000L : 1'000'000L};
    nanosleep(&pause, nullptr);
  }
}

VRK_HANDLE P11_GetHsmHandle() noexcept { return gl_Hsm.load(std::memory_order_acquire); }

void P11_SetHsmHandle(VRK_HANDLE hsm) noexcept { gl_Hsm.store(hsm, std::memory_order_release); }
