// The process the module's state belongs to. A child made by fork() (or
// _Fork(), or a raw system call) while threads of its parent were inside the
// module inherits their locks held and their calls counted, with no thread to
// release them, and sessions whose files and keys it must not work on as its
// parent's. Its first entry point forgets all that, in the frame and in the
// core below, without waiting for, unlocking, closing or writing anything but
// its copies of the parent's lock descriptors, which it closes (see
// oxlu/held_locks.h): the parent's threads go on with their own. The module
// is then initialised by its parent only (ModuleState::inherited) until the
// child starts it afresh.
#include "frame/process.h"

#include <sched.h>

#include <atomic>

#include "frame/module_state.h"

namespace {

// The process whose state the module holds; 0 until the first entry point.
std::atomic<uint64_t> g_owner{0};
// The process one of whose threads is settling it.
std::atomic<uint64_t> g_settling{0};

void forget_parent() noexcept {
  P11_ForgetParentCalls();
  P11_ForgetParentLifecycle();
  P11_ForgetParentTables();
  P11_ForgetParentOperations();
  P11_ForgetParentLog();
  VRK_ForgetParentState();
}

// The first entry point of this process: one thread settles it (a claim the
// parent's own settling, copied mid-way, cannot block, since it names another
// process), the others wait for that thread, which is this process's own.
void settle(uint64_t self) noexcept {
  uint64_t settling = g_settling.load(std::memory_order_acquire);
  while (settling != self) {
    if (g_settling.compare_exchange_weak(settling, self, std::memory_order_acq_rel, std::memory_order_acquire)) {
      // In the first process to use the module there is nothing to forget.
      if (g_owner.load(std::memory_order_acquire) != 0) forget_parent();
      g_owner.store(self, std::memory_order_release);
      return;
    }
  }
  while (g_owner.load(std::memory_order_acquire) != self) sched_yield();
}

std::atomic<bool> g_unloading{false};

// Among the module's destructor functions (.fini_array): dlclose runs them
// before the static destructors; a process's exit runs every static
// destructor first, as exit handlers, and these only after them.
__attribute__((destructor)) void mark_unloading() { g_unloading.store(true, std::memory_order_release); }

}  // namespace

bool zebp11::unloading() noexcept { return g_unloading.load(std::memory_order_acquire); }

void P11_SettleProcess() noexcept {
  const uint64_t self = VRK_GetProcess();
  if (g_owner.load(std::memory_order_acquire) != self) [[unlikely]] {
    settle(self);
  }
}
