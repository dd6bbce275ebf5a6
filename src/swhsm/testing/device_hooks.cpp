// Test seams of the software device (see swhsm/testing.h).
#include "device/swd_stamp.h"
#include "seams.h"
#include "swhsm/testing.h"

namespace swhsm::testing {

bool session_holds_token_keys(int slot) { return swd::session_keys_held(slot); }

void set_step_hook(StepHook hook) { seams::step_hook = hook; }

void start_token_file_change_and_never_end() { (void)new swd::TokenFileChange(); }

}  // namespace swhsm::testing
