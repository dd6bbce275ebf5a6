// The steps of the composite changes (steps.h): out of line, so that only
// this file is compiled again for the test build, where a test's hook runs.
#include "steps.h"

#include "seams.h"

#if ZEB_TEST_SEAMS
namespace swhsm::seams {
StepHook step_hook = nullptr;
}  // namespace swhsm::seams
#endif

namespace swhsm {

void step([[maybe_unused]] const char* name) {
#if ZEB_TEST_SEAMS
  if (seams::step_hook != nullptr) seams::step_hook(name);
#endif
}

}  // namespace swhsm
