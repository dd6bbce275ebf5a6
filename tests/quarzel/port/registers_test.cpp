// clear_vector_registers leaves no byte in any vector register of the CPU,
// at their full width: ymm0..ymm15 with AVX, and zmm0..zmm31 with AVX-512,
// whose upper sixteen the C library's copies use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "quarzel/cpu.h"
#include "quarzel/port.h"

#if defined(__x86_64__)

namespace {

#define ZT_R16(M) M(0) M(1) M(2) M(3) M(4) M(5) M(6) M(7) M(8) M(9) M(10) M(11) M(12) M(13) M(14) M(15)
#define ZT_R32(M) \
  ZT_R16(M) M(16) M(17) M(18) M(19) M(20) M(21) M(22) M(23) M(24) M(25) M(26) M(27) M(28) M(29) M(30) M(31)

uint8_t g_pattern[64];
// The pattern's first 16 and 32 bytes, as memory operands.
#define ZT_P16 (*reinterpret_cast<const uint8_t(*)[16]>(g_pattern))
#define ZT_P32 (*reinterpret_cast<const uint8_t(*)[32]>(g_pattern))

// Every register holds the pattern, the call runs, then every register is
// stored to `out` (`width` bytes each).
void fill_clear_dump_sse(uint8_t (*out)[64]) {
#define ZT_LOAD(n) asm volatile("movdqu %0, %%xmm" #n : : "m"(ZT_P16) : "xmm" #n);
  ZT_R16(ZT_LOAD)
#undef ZT_LOAD
  quarzel::clear_vector_registers();
#define ZT_STORE(n) asm volatile("movdqu %%xmm" #n ", %0" : "=m"(*reinterpret_cast<uint8_t(*)[16]>(out[n])));
  ZT_R16(ZT_STORE)
#undef ZT_STORE
}

__attribute__((target("avx"))) void fill_clear_dump_avx(uint8_t (*out)[64]) {
#define ZT_LOAD(n) asm volatile("vmovdqu %0, %%ymm" #n : : "m"(ZT_P32) : "xmm" #n);
  ZT_R16(ZT_LOAD)
#undef ZT_LOAD
  quarzel::clear_vector_registers();
#define ZT_STORE(n) asm volatile("vmovdqu %%ymm" #n ", %0" : "=m"(*reinterpret_cast<uint8_t(*)[32]>(out[n])));
  ZT_R16(ZT_STORE)
#undef ZT_STORE
}

__attribute__((target("avx512f"))) void fill_clear_dump_avx512(uint8_t (*out)[64]) {
#define ZT_LOAD(n) asm volatile("vmovdqu64 %0, %%zmm" #n : : "m"(g_pattern) : "xmm" #n);
  ZT_R32(ZT_LOAD)
#undef ZT_LOAD
  quarzel::clear_vector_registers();
#define ZT_STORE(n) asm volatile("vmovdqu64 %%zmm" #n ", %0" : "=m"(out[n]));
  ZT_R32(ZT_STORE)
#undef ZT_STORE
}

TEST(ClearVectorRegisters, LeavesNothingInAnyOfThem) {
  for (size_t i = 0; i < sizeof g_pattern; ++i) g_pattern[i] = static_cast<uint8_t>(0xA5 ^ i);
  const quarzel::CpuFeatures& cpu = quarzel::cpu_features();
  uint8_t regs[32][64];
  std::memset(regs, 0xEE, sizeof regs);
  size_t count = 16, width = 16;
  if (cpu.avx512f) {
    fill_clear_dump_avx512(regs);
    count = 32;
    width = 64;
  } else if (cpu.avx) {
    fill_clear_dump_avx(regs);
    width = 32;
  } else {
    fill_clear_dump_sse(regs);
  }
  const uint8_t zero[64] = {};
  for (size_t r = 0; r < count; ++r) EXPECT_EQ(std::memcmp(regs[r], zero, width), 0) << "register " << r;
}

#undef ZT_P16
#undef ZT_P32
#undef ZT_R16
#undef ZT_R32

}  // namespace

#endif
