// Switches under the object buffers (obj_alloc.cpp), in the test build only
// (ZEB_TEST_SEAMS=1, zebcore_seamed): set by its test seams
// (zeb/core_testing.h). The product is compiled with ZEB_TEST_SEAMS=0 and has
// none of them. Only the sources the build lists as the library's seams
// include this header.
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that reads a test seam is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

#if ZEB_TEST_SEAMS
#include <atomic>
#include <cstddef>

namespace zeb::core::seams {
extern std::atomic<long> object_alloc_budget;  // -1: every allocation is tried
using FreeObserver = void (*)(const void* p, size_t n);
extern std::atomic<FreeObserver> object_free_observer;
}  // namespace zeb::core::seams
#endif
