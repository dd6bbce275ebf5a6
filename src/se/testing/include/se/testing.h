// Test seam of the secure-element back end, in the test build se_seamed only:
// the product has no seam.
#pragma once

namespace se::testing {

// The commands made from now on read the device's reply at once, without
// the host's fixed wait between a command's sending and its reply's reading
// (false: with it again). The test bed's link waits for the reply by itself,
// so that only the time the host spends between commands is changed: a test
// times what a call does after a command, not the link's waits.
void skip_host_delay(bool on);

}  // namespace se::testing
