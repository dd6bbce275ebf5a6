// Test seam of the host's wait for a device's reply (see se/testing.h).
#include "se/testing.h"

#include "seams.h"

namespace se::testing {

void skip_host_delay(bool on) { seams::host_delay_skipped.store(on); }

}  // namespace se::testing
