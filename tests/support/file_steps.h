// A step of a test's own placed between two of a change's file calls: the
// binary's stand-ins for the file calls (support/file_faults.h) tell each
// call to this count, and before the k-th it runs the test's action, once
// (another user's swap of a folder, say). Run a change with k = 1, 2, ...
// until it ends without meeting its k-th call, and the action has stood
// between every two of its steps.
#pragma once

#include <sys/mman.h>

#include <cstring>

#include "support/file_faults.h"

namespace zt {

// What a child that ran a change under a StepAt tells its parent: in a
// page the two share (made before the fork).
struct StepReport {
  unsigned calls = 0;     // the file calls met while armed
  bool reached = false;   // the action ran
  char before[32] = {};   // the call it ran before
};

// A page shared with the children forked after it: the report of the
// change a child ran.
class SharedStepReport {
 public:
  SharedStepReport() {
    void* p = ::mmap(nullptr, sizeof(StepReport), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    page_ = p == MAP_FAILED ? nullptr : static_cast<StepReport*>(p);
  }
  ~SharedStepReport() {
    if (page_ != nullptr) ::munmap(page_, sizeof(StepReport));
  }
  SharedStepReport(const SharedStepReport&) = delete;
  SharedStepReport& operator=(const SharedStepReport&) = delete;
  [[nodiscard]] bool ok() const noexcept { return page_ != nullptr; }
  StepReport* get() const noexcept { return page_; }

 private:
  StepReport* page_ = nullptr;
};

// While it lives: the action runs before the k-th file call (1: the first),
// once; the calls are counted into `report`.
class StepAt {
 public:
  using Action = void (*)(void* context);
  StepAt(unsigned k, Action act, void* context, StepReport* report) {
    State& s = state();
    s.k = k;
    s.act = act;
    s.context = context;
    s.report = report;
    s.busy = false;
    *report = StepReport{};
    file_faults::step_hook() = &on_call;
  }
  ~StepAt() { file_faults::step_hook() = nullptr; }
  StepAt(const StepAt&) = delete;
  StepAt& operator=(const StepAt&) = delete;

 private:
  struct State {
    unsigned k = 0;
    Action act = nullptr;
    void* context = nullptr;
    StepReport* report = nullptr;
    bool busy = false;  // in the action: its own calls are not the change's
  };
  static State& state() {
    static State s;
    return s;
  }
  static void on_call(const char* call) {
    State& s = state();
    if (s.busy) return;
    StepReport& r = *s.report;
    if (++r.calls != s.k || r.reached) return;
    s.busy = true;
    s.act(s.context);
    s.busy = false;
    r.reached = true;
    std::strncpy(r.before, call, sizeof r.before - 1);
  }
};

}  // namespace zt
