// The hook on the steps of steps.h, in the test build only (ZEB_TEST_SEAMS=1,
// swhsm_seamed): set by its test seams (swhsm/testing.h). The product is
// compiled with ZEB_TEST_SEAMS=0 and has none. Only the sources the build
// lists as the library's seams include this header.
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that reads a test seam is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

#if ZEB_TEST_SEAMS
namespace swhsm::seams {

using StepHook = void (*)(const char* step);
extern StepHook step_hook;  // null: nothing happens at a step

}  // namespace swhsm::seams
#endif
