// The test seams of the module's test build (see zebp11/testing.h).
#include "zebp11/testing.h"

#include "oxlu/process.h"
#include "oxlu/testing.h"
#include "se/testing.h"

// C linkage and default visibility give each seam its plain, unmangled name, which a test looks up
// with dlsym.
#define ZEBTEST_API extern "C" __attribute__((visibility("default")))

ZEBTEST_API void ZEBTEST_set_call_hook(zebp11::testing::CallHook hook) { zebp11::seams::call_hook.store(hook); }

// Any nonzero `on` turns the refusal on; 0 turns it off.
ZEBTEST_API void ZEBTEST_refuse_process_page(int on) { oxlu::testing::refuse_process_page(on != 0); }

// Reports the bool as 1 or 0 so that a C caller gets an int.
ZEBTEST_API int ZEBTEST_process_page_in_use() { return oxlu::process_page_in_use() ? 1 : 0; }

ZEBTEST_API void ZEBTEST_report_process_id(int pid) { oxlu::testing::report_process_id(static_cast<pid_t>(pid)); }

ZEBTEST_API void ZEBTEST_set_link_hook(zebp11::testing::LinkHook hook) { se::testing::set_link_hook(hook); }
