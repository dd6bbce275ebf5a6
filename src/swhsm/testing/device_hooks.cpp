// Test seams of the software device (see swhsm/testing.h).
#include "device/swd_stamp.h"
#include "seams.h"
#include "swhsm/testing.h"

namespace swhsm::testing {

bool session_holds_token_keys(int slot) { return swd::session_keys_held(slot); }

void set_step_hook(StepHook hook) { seams::step_hook = hook; }

void set_stamp_clock(const StampClock* clock) {
  // The device's copy of the two calls, kept for as long as they are set.
  static swd::seams::StampClock kept;
  if (clock == nullptr) {
    swd::seams::stamp_clock = nullptr;
    return;
  }
  kept = {clock->now, clock->sleep_until};
  swd::seams::stamp_clock = &kept;
}

void start_token_file_change_and_never_end() { (void)new swd::TokenFileChange(); }

}  // namespace swhsm::testing
