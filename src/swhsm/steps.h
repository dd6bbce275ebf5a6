// The points between the writes of the software HSM's composite changes
// (token creation and deletion, object writes), named by the step just done:
// "token file written", "token list saved", "object written", "object list
// saved" and the rest. In the product a step does nothing; in the test build
// (swhsm_seamed) its test seams (swhsm/testing.h) end a process there as a
// crash would, or count the reads a cache saves.
#pragma once

namespace swhsm {

void step(const char* name);

}  // namespace swhsm
