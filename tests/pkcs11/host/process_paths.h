// The two ways the module tells a child process from its parent, for tests
// that run on both: the page the kernel hands every child zero-filled
// (MADV_WIPEONFORK), and what stands in for it on kernels that refuse the
// page (forced through the seam): a region no child gets (MADV_DONTFORK),
// or the process ID where no such region can be had.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>

#include "support/p11_module.h"
#include "zebp11/testing.h"

namespace zt {

enum class ProcessPath { wiped_page, process_id };

inline const char* path_name(ProcessPath p) { return p == ProcessPath::wiped_page ? "wiped_page" : "process_id"; }
inline void PrintTo(ProcessPath p, std::ostream* os) { *os << path_name(p); }

// Puts the process numbers on `path` for its life, or skips the test when
// the kernel refuses the page. Made while the module is not in use (the
// switch makes the module forget what it holds at its next call), and
// ended once the module is finalised.
class ProcessPathScope {
 public:
  explicit ProcessPathScope(ProcessPath path) : on_(path == ProcessPath::process_id) { refuse()(on_ ? 1 : 0); }
  ~ProcessPathScope() { refuse()(0); }
  ProcessPathScope(const ProcessPathScope&) = delete;
  ProcessPathScope& operator=(const ProcessPathScope&) = delete;

  // False when the path asked for is the wiped page and the kernel has none.
  [[nodiscard]] bool available() const {
    const auto in_use =
        reinterpret_cast<zebp11::testing::ProcessPageInUse>(P11Module::get().symbol("ZEBTEST_process_page_in_use"));
    return on_ || (in_use != nullptr && in_use() != 0);
  }

 private:
  // The module's seam; a module without it fails the test that asks.
  static zebp11::testing::RefuseProcessPage refuse() {
    const auto fn =
        reinterpret_cast<zebp11::testing::RefuseProcessPage>(P11Module::get().symbol("ZEBTEST_refuse_process_page"));
    if (fn == nullptr) throw std::runtime_error("the module has no ZEBTEST_refuse_process_page");
    return fn;
  }
  bool on_;
};

inline const auto kBothProcessPaths = ::testing::Values(ProcessPath::wiped_page, ProcessPath::process_id);

}  // namespace zt
