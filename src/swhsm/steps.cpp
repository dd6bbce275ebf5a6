#include "steps.h"

namespace swhsm {

StepHook g_step_hook = nullptr;

}  // namespace swhsm
