// The hook under the module's call counting, in the module's test build only
// (ZEB_TEST_SEAMS=1, libzebp11_seamed.so): set by its test seams
// (zebp11/testing.h). libzebp11.so is compiled without it.
#pragma once

#include <atomic>

namespace zebp11::seams {

// Where a test may hold a thread: a call that has read the side it will
// count itself on and not yet counted itself; a call counted inside the
// module; C_Finalize at each look at calls it waits for; a look at the
// token list for the slots that has read it and not yet changed them.
enum class CallPoint { side_read, counted, draining, slots_read };
using CallHook = void (*)(CallPoint);
#if ZEB_TEST_SEAMS
extern std::atomic<CallHook> call_hook;  // null: nothing held
#endif

}  // namespace zebp11::seams
