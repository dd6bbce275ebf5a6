// The allocator of the object buffers, and their wiped release; apart from
// the rest of the buffers' code, so that only this file is compiled again
// for the test build, whose seams make it fail and watch what it frees.
#include <cstdlib>

#include "object_internal.h"
#include "seams.h"

#if ZEB_TEST_SEAMS
namespace zeb::core::seams {
std::atomic<long> object_alloc_budget{-1};
std::atomic<FreeObserver> object_free_observer{nullptr};
}  // namespace zeb::core::seams
#endif

namespace zeb::core {

void* object_alloc(size_t n) noexcept {
#if ZEB_TEST_SEAMS
  long budget = seams::object_alloc_budget.load();
  while (budget >= 0) {
    if (budget == 0) return nullptr;
    if (seams::object_alloc_budget.compare_exchange_weak(budget, budget - 1)) break;
  }
#endif
  return std::malloc(n == 0 ? 1 : n);
}

void free_wiped(void* p, size_t n) noexcept {
  if (p == nullptr) return;
  quarzel::secure_wipe(p, n);
#if ZEB_TEST_SEAMS
  if (seams::FreeObserver fn = seams::object_free_observer.load(); fn != nullptr) fn(p, n);
#endif
  std::free(p);
}

}  // namespace zeb::core
