// Clearing the vector registers (see quarzel/port.h).
#include "quarzel/cpu.h"
#include "quarzel/port.h"

namespace quarzel {
namespace {

#if defined(__x86_64__)

#define QZ_CLOBBER_XMM0_15                                                                                      \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
      "xmm13", "xmm14", "xmm15"

void clear_sse() noexcept {
  asm volatile(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
      "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\tpxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
      "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\tpxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
      :
      :
      : QZ_CLOBBER_XMM0_15);
}

// The full width of ymm0..ymm15 (and of zmm0..zmm15 where there are any).
__attribute__((target("avx"))) void clear_avx() noexcept { asm volatile("vzeroall" : : : QZ_CLOBBER_XMM0_15); }

// vzeroall reaches zmm0..zmm15 only; the C library's own copies use
// ymm16..ymm31 where AVX-512 is there.
__attribute__((target("avx512f"))) void clear_avx512() noexcept {
  asm volatile(
      "vzeroall\n\t"
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
      :
      :
      : QZ_CLOBBER_XMM0_15, "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24",
        "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

#undef QZ_CLOBBER_XMM0_15

using ClearFn = void (*)() noexcept;

ClearFn pick() noexcept {
  const CpuFeatures f = cpu_features();
  return f.avx512f ? clear_avx512 : f.avx ? clear_avx : clear_sse;
}

// Chosen at load time: every core call ends here, and pays no guard and no
// decoding of the features (a call before then chooses for itself).
const ClearFn g_clear = pick();

#endif

}  // namespace

void clear_vector_registers() noexcept {
#if defined(__x86_64__)
  (g_clear != nullptr ? g_clear : pick())();
#endif
}

}  // namespace quarzel
