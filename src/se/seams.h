// The switch under the host's wait for a device's reply, in the test build
// only (ZEB_TEST_SEAMS=1, se_seamed): set by its test seam (se/testing.h).
// The product is compiled with ZEB_TEST_SEAMS=0 and has none. Only the
// sources the build lists as the library's seams include this header.
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that reads a test seam is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

#if ZEB_TEST_SEAMS
#include <atomic>

namespace se::seams {
extern std::atomic<bool> host_delay_skipped;  // commands read their reply at once
}  // namespace se::seams
#endif
