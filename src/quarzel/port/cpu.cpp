#include "quarzel/cpu.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace quarzel {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// The state components the OS has enabled (XCR0); only asked when CPUID
// reports OSXSAVE.
unsigned long long xcr0() noexcept {
  unsigned lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<unsigned long long>(hi) << 32) | lo;
}
#endif

CpuFeatures detect() noexcept {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  bool zmm_state = false;  // SSE, AVX, opmask and all 32 ZMM registers saved by the OS
  bool ymm_state = false;  // SSE and AVX
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    if ((c & bit_OSXSAVE) != 0) {
      zmm_state = (xcr0() & 0xE6) == 0xE6;
      ymm_state = (xcr0() & 0x6) == 0x6;
    }
    f.avx = ymm_state && (c & bit_AVX) != 0;
    f.ssse3 = (c & bit_SSSE3) != 0;
    f.sse41 = (c & bit_SSE4_1) != 0;
    f.aes = (c & bit_AES) != 0;
    f.pclmul = (c & bit_PCLMUL) != 0;
  }
  // __get_cpuid_count checks the highest leaf first: leaf 7 may be absent.
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.sha = (b & bit_SHA) != 0;
    f.bmi2 = (b & bit_BMI2) != 0;
    f.avx512f = zmm_state && (b & bit_AVX512F) != 0;
    f.adx = (b & bit_ADX) != 0;
    f.avx512ifma = zmm_state && (b & bit_AVX512F) != 0 && (b & bit_AVX512IFMA) != 0;
    f.avx512vaes = zmm_state && (b & bit_AVX512F) != 0 && (b & bit_AVX512BW) != 0 && (b & bit_AVX512VL) != 0 &&
                   (c & bit_VAES) != 0 && (c & bit_VPCLMULQDQ) != 0;
  }
#endif
  return f;
}

// The fields in the order of their bits in the word; kKnown marks a word
// that holds a detection.
constexpr bool CpuFeatures::*kFields[] = {
    &CpuFeatures::avx,  &CpuFeatures::avx512f, &CpuFeatures::ssse3, &CpuFeatures::sse41,
    &CpuFeatures::aes,  &CpuFeatures::pclmul,  &CpuFeatures::sha,   &CpuFeatures::bmi2,
    &CpuFeatures::adx,  &CpuFeatures::avx512ifma, &CpuFeatures::avx512vaes,
};
constexpr uint32_t kKnown = uint32_t{1} << 31;
static_assert(std::size(kFields) < 31);

std::atomic<uint32_t> g_word{0};

}  // namespace

CpuFeatures cpu_features() noexcept {
  uint32_t word = g_word.load(std::memory_order_relaxed);
  if (word == 0) {
    const CpuFeatures found = detect();
    word = kKnown;
    for (size_t i = 0; i < std::size(kFields); ++i) word |= static_cast<uint32_t>(found.*kFields[i]) << i;
    g_word.store(word, std::memory_order_relaxed);
  }
  CpuFeatures f;
  for (size_t i = 0; i < std::size(kFields); ++i) f.*kFields[i] = ((word >> i) & 1) != 0;
  return f;
}

}  // namespace quarzel
