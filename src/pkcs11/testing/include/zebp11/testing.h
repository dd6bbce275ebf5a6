// Test seams of the module, exported under C names by its test build
// (libzebp11_seamed.so, never the product), which a test loads with dlopen as
// clients load the module and whose seams it finds with dlsym.
#pragma once

#include "frame/seams.h"
#include "se/testing.h"

namespace zebp11::testing {

// "ZEBTEST_set_call_hook": a hook on the thread passing one of the points of
// the module's call counting or of its look at the token list
// (frame/seams.h), which may hold it there; nullptr: none.
using seams::CallHook;
using seams::CallPoint;
using SetCallHook = void (*)(CallHook hook);

// "ZEBTEST_refuse_process_page": the module's process numbers on the region
// no child gets, as where the kernel refuses MADV_WIPEONFORK (0: back on the
// wiped page).
// Every holder of process-bound state then sees a new process once and
// forgets what it held: switch only while the module is not in use.
using RefuseProcessPage = void (*)(int on);
// "ZEBTEST_process_page_in_use": 1 when the process numbers run on the wiped
// page, 0 off it.
using ProcessPageInUse = int (*)();
// "ZEBTEST_report_process_id": the process ID the process numbers would read
// on the process ID (0: the process's own), standing in for the kernel's
// reuse of an ID: a descendant of a process given that process's ID. Set in a
// process before its first call.
using ReportProcessId = void (*)(int pid);

// "ZEBTEST_set_link_hook": a hook on the thread that closes the secure
// element's device, between forgetting the records that name its link and
// releasing the link (se/testing.h), which may hold it there; nullptr: none.
using se::testing::LinkHook;
using se::testing::LinkPoint;
using SetLinkHook = void (*)(LinkHook hook);

}  // namespace zebp11::testing
