// Inline AES-NI building blocks shared by the AES and GCM fast paths. Only
// for files compiled on x86-64; every function carries its target attribute.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "aes/aes_internal.h"
#include "quarzel/port.h"

#define QZ_AESNI __attribute__((target("aes,sse4.1")))

namespace quarzel::aesni {

using aes_detail::rounds_for;

constexpr size_t kLanes = 8;

// The round keys are read from the schedule (the cipher context, which its
// owner wipes) where each is used, through a volatile pointer: copied into
// locals, the compiler holds all of them in registers across the rounds and
// spills some to stack slots that no wipe reaches, where they outlive the
// call. The reads cost next to nothing beside the AES rounds.
struct Keys {
  const uint8_t* rk;
  uint32_t nr;
};

QZ_AESNI inline void load_keys(Keys& keys, const uint8_t* rk, uint32_t key_len) {
  keys.rk = rk;
  keys.nr = rounds_for(key_len);
}

QZ_AESNI inline __m128i round_key(const Keys& keys, uint32_t r) {
  return *reinterpret_cast<const volatile __m128i_u*>(keys.rk + 16 * r);
}

QZ_AESNI inline __m128i enc1(const Keys& keys, __m128i b) {
  b = _mm_xor_si128(b, round_key(keys, 0));
  for (uint32_t r = 1; r < keys.nr; ++r) b = _mm_aesenc_si128(b, round_key(keys, r));
  return _mm_aesenclast_si128(b, round_key(keys, keys.nr));
}

QZ_AESNI inline __m128i dec1(const Keys& keys, __m128i b) {
  b = _mm_xor_si128(b, round_key(keys, keys.nr));
  for (uint32_t r = keys.nr - 1; r > 0; --r) b = _mm_aesdec_si128(b, round_key(keys, r));
  return _mm_aesdeclast_si128(b, round_key(keys, 0));
}

QZ_AESNI inline void enc8(const Keys& keys, __m128i* b) {
  __m128i k = round_key(keys, 0);
  for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_xor_si128(b[j], k);
  for (uint32_t r = 1; r < keys.nr; ++r) {
    k = round_key(keys, r);
    for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesenc_si128(b[j], k);
  }
  k = round_key(keys, keys.nr);
  for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesenclast_si128(b[j], k);
}

QZ_AESNI inline void dec8(const Keys& keys, __m128i* b) {
  __m128i k = round_key(keys, keys.nr);
  for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_xor_si128(b[j], k);
  for (uint32_t r = keys.nr - 1; r > 0; --r) {
    k = round_key(keys, r);
    for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesdec_si128(b[j], k);
  }
  k = round_key(keys, 0);
  for (size_t j = 0; j < kLanes; ++j) b[j] = _mm_aesdeclast_si128(b[j], k);
}

QZ_AESNI inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
QZ_AESNI inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

}  // namespace quarzel::aesni
