// The two ways the module tells a child process from its parent, for tests
// that run on both: the page the kernel hands every child zero-filled
// (MADV_WIPEONFORK), and the process ID, as on kernels that refuse the page
// (forced through the seam).
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include "oxlu/process.h"
#include "oxlu/testing.h"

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
  explicit ProcessPathScope(ProcessPath path) : on_(path == ProcessPath::process_id) {
    oxlu::testing::refuse_process_page(on_);
  }
  ~ProcessPathScope() { oxlu::testing::refuse_process_page(false); }
  ProcessPathScope(const ProcessPathScope&) = delete;
  ProcessPathScope& operator=(const ProcessPathScope&) = delete;

  // False when the path asked for is the wiped page and the kernel has none.
  [[nodiscard]] bool available() const { return on_ || oxlu::process_page_in_use(); }

 private:
  bool on_;
};

inline const auto kBothProcessPaths = ::testing::Values(ProcessPath::wiped_page, ProcessPath::process_id);

}  // namespace zt
