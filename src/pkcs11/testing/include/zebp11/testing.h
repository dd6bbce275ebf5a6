// Test seams of the module, in the test-only library zebp11_testing: the
// product never links it.
#pragma once

#include "frame/seams.h"

namespace zebp11::testing {

// A hook on the thread passing one of the points of the module's call
// counting (frame/seams.h), which may hold it there; nullptr: none.
using seams::CallHook;
using seams::CallPoint;
void set_call_hook(CallHook hook);

}  // namespace zebp11::testing
