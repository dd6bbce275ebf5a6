// The initialised flag, the count of calls inside the module and the core HSM
// handle.
#include "frame/module_state.h"

#include <time.h>

#include <atomic>

#include "frame/seams.h"

#if ZEB_TEST_SEAMS
namespace zebp11::seams {
std::atomic<CallHook> call_hook{nullptr};
}  // namespace zebp11::seams
#endif

namespace {

// The flag and the counts are ordered as a pair (sequentially consistent): a
// call counts itself, then reads the flag; C_Finalize clears the flag, then
// reads the count. Either the call sees the flag cleared, or C_Finalize sees
// the call.
//
// Calls are counted on one of two sides, the side C_Finalize last turned to.
// C_Finalize turns to the other side and waits for the one it left: calls
// refused meanwhile (a host's threads that keep trying) are counted on the
// new side and cannot keep it waiting. A call reads the side, counts itself
// on it, and reads the side again: when it has turned meanwhile, the
// C_Finalize that turned it may have found that count still empty, so the
// call leaves it and counts itself on the new side. A call counted on a side
// that stood after its count is waited for by the C_Finalize that next turns
// away from it, however long the call paused between its two reads. The side
// is a counter, not a bit: finalisations in between cannot bring it back to
// what the call first read.
std::atomic<ModuleState> g_state{ModuleState::off};
std::atomic<unsigned> g_side{0};
std::atomic<unsigned> g_calls[2]{};
std::atomic<VRK_HANDLE> gl_Hsm{0};

#if ZEB_TEST_SEAMS
// A test may hold the thread here (frame/seams.h). The test build only: the
// product has no such function, not even an empty one an unoptimised build
// would keep.
void seam_point(zebp11::seams::CallPoint point) noexcept {
  if (const zebp11::seams::CallHook hook = zebp11::seams::call_hook.load(std::memory_order_relaxed)) hook(point);
}
#endif

}  // namespace

ModuleState P11_GetModuleState() noexcept { return g_state.load(std::memory_order_seq_cst); }

void P11_SetModuleState(ModuleState state) noexcept { g_state.store(state, std::memory_order_seq_cst); }

ModuleCall::ModuleCall() noexcept {
  P11_SettleProcess();
  for (;;) {
    const unsigned side = g_side.load(std::memory_order_seq_cst);
#if ZEB_TEST_SEAMS
    seam_point(zebp11::seams::CallPoint::side_read);
#endif
    side_ = side & 1u;
    g_calls[side_].fetch_add(1, std::memory_order_seq_cst);
    if (g_side.load(std::memory_order_seq_cst) == side) break;
    g_calls[side_].fetch_sub(1, std::memory_order_release);
  }
#if ZEB_TEST_SEAMS
  seam_point(zebp11::seams::CallPoint::counted);
#endif
}

// Release: what the call did happens before the shutdown that waited for it.
ModuleCall::~ModuleCall() { g_calls[side_].fetch_sub(1, std::memory_order_release); }

void P11_WaitForCalls() noexcept {
  const unsigned left = g_side.fetch_add(1, std::memory_order_seq_cst) & 1u;
  // Calls in the module are short (the longest is an RSA key generation):
  // a poll costs them nothing, where a wake-up would cost every call.
  for (unsigned polls = 0; g_calls[left].load(std::memory_order_seq_cst) != 0; ++polls) {
#if ZEB_TEST_SEAMS
    seam_point(zebp11::seams::CallPoint::draining);
#endif
    const timespec pause{0, polls < 100 ? 10'000L : 1'000'000L};
    nanosleep(&pause, nullptr);
  }
}

VRK_HANDLE P11_GetHsmHandle() noexcept { return gl_Hsm.load(std::memory_order_acquire); }

void P11_SetHsmHandle(VRK_HANDLE hsm) noexcept { gl_Hsm.store(hsm, std::memory_order_release); }

void P11_ForgetParentCalls() noexcept {
  if (g_state.load() == ModuleState::on) g_state.store(ModuleState::inherited);
  g_side.store(0);
  for (auto& c : g_calls) c.store(0);
  gl_Hsm.store(0);
}
