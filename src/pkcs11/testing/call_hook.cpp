// Test seam of the module's call counting (see zebp11/testing.h).
#include "zebp11/testing.h"

namespace zebp11::testing {

void set_call_hook(CallHook hook) { seams::call_hook.store(hook); }

}  // namespace zebp11::testing
