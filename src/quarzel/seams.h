// Switches under the library's choices of code path and random source, in
// its test build only (ZEB_TEST_SEAMS=1, quarzel_seamed): the test-only
// setters of quarzel/testing.h set them. The product is compiled with
// ZEB_TEST_SEAMS=0 and has none of them. Only the sources the build lists as
// the library's seams include this header.
#pragma once

#if !defined(ZEB_TEST_SEAMS)
#error "a source that reads a test seam is listed in SEAMS of its library (cmake/ZebLibrary.cmake)"
#endif

#if ZEB_TEST_SEAMS
#include <atomic>

#include "quarzel/port.h"

namespace quarzel::seams {

extern std::atomic<bool> aes_portable;    // key set-ups and the one-block AES routines take the portable code
extern std::atomic<bool> gcm_narrow;      // GCM key set-ups take the 128-bit CLMUL path, not VAES
extern std::atomic<bool> sha_portable;    // hash contexts take the portable SHA code
extern std::atomic<bool> mpbn_portable;   // Montgomery products take the portable code
extern std::atomic<bool> mpbn_exp2_model;  // RSA's paired exponentiations run on their portable model
extern std::atomic<bool> mpbn_exp2_off;    // RSA's paired exponentiations off: the 64-bit limb path runs
extern std::atomic<RandomSource> random_source;  // null: the OS source

// The field products of every curve engine: portable, and by the general
// Montgomery reduction (ec/engine.cpp).
void force_portable_ec(bool on);
void force_general_ec(bool on);

}  // namespace quarzel::seams
#endif
