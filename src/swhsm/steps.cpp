// The steps of the composite changes (steps.h), in the test build only: a
// test's hook runs there.
#include "steps.h"

#include "seams.h"

#if ZEB_TEST_SEAMS
namespace swhsm::seams {
StepHook step_hook = nullptr;
}  // namespace swhsm::seams

namespace swhsm {

void step(const char* name) {
  if (seams::step_hook != nullptr) seams::step_hook(name);
}

}  // namespace swhsm
#endif
