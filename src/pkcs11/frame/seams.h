// Switches under the module's call counting: never set by the product, set by
// the test seams (zebp11/testing.h). Not exported from libzebp11.so.
#pragma once

#include <atomic>

namespace zebp11::seams {

// Where a test may hold a thread: a call that has read the side it will
// count itself on and not yet counted itself; a call counted inside the
// module; C_Finalize at each look at calls it waits for.
enum class CallPoint { side_read, counted, draining };
using CallHook = void (*)(CallPoint);
extern std::atomic<CallHook> call_hook;  // null: nothing held

}  // namespace zebp11::seams
