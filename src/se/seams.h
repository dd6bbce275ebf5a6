// The switches of the secure-element back end's test build only
// (ZEB_TEST_SEAMS=1, se_seamed), set by its test seams (se/testing.h): the
// host's wait for a device's reply, and a hook where a link is released. The
// product is compiled with ZEB_TEST_SEAMS=0 and has none. Only the sources
// the build lists as the library's seams include this header.
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that reads a test seam is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

#if ZEB_TEST_SEAMS
#include <atomic>

#include "se/testing.h"

namespace se::seams {
extern std::atomic<bool> host_delay_skipped;  // commands read their reply at once
using testing::LinkHook;
using testing::LinkPoint;
extern std::atomic<LinkHook> link_hook;  // null: nothing held
}  // namespace se::seams
#endif
