// The points between the writes of the software HSM's composite changes
// (token creation and deletion, object writes), named by the step just done:
// "token file written", "token list saved", "object written", "object list
// saved" and the rest. In the test build (swhsm_seamed) its test seams
// (swhsm/testing.h) end a process there as a crash would, or count the reads
// a cache saves. The product has no step at all: an empty function inlined
// at every optimisation level, so that no build of it keeps one (the build
// lists the sources that include this header as the library's seams).
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that marks a step is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

namespace swhsm {

#if ZEB_TEST_SEAMS
void step(const char* name);
#else
[[gnu::always_inline]] inline void step(const char*) {}
#endif

}  // namespace swhsm
