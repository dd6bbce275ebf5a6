// Test seams of the secure-element back end, in the test build se_seamed only:
// the product has no seam.
#pragma once

namespace se::testing {

// The commands made from now on read the device's reply at once, without
// the host's fixed wait between a command's sending and its reply's reading
// (false: with it again). The test bed's link waits for the reply by itself,
// so that only the time the host spends between commands is changed: a test
// times what a call does after a command, not the link's waits.
void skip_host_delay(bool on);

// A hook on the thread that closes the device (the core's finalisation, or
// a start-up replacing an earlier link), called between forgetting the
// records that name the link and releasing the link, which it may hold
// there (to copy the process at that instant, say). nullptr: none.
enum class LinkPoint { closing };
using LinkHook = void (*)(LinkPoint);
void set_link_hook(LinkHook hook);

}  // namespace se::testing
