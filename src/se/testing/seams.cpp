// Test seams of the secure-element back end (see se/testing.h).
#include "se/testing.h"

#include "seams.h"

namespace se::testing {

void skip_host_delay(bool on) { seams::host_delay_skipped.store(on); }

void set_link_hook(LinkHook hook) { seams::link_hook.store(hook); }

}  // namespace se::testing
