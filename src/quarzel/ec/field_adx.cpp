// Montgomery products of 4-limb numbers with the BMI2/ADX instructions: mulx
// leaves the flags alone, so the low and high halves of the partial products
// are summed in two independent carry chains (adox and adcx). The general
// product, and the P-256 product and square using the prime's form. Only on
// x86-64 CPUs with both extensions; the portable code in field.h and
// field_p256.h is the reference.
#include "ec/field.h"
#include "ec/field_p256_adx.h"
#include "quarzel/cpu.h"

namespace quarzel::ec {

#if defined(__x86_64__)

// CIOS, fully unrolled: for each word b[i], t += a * b[i], then
// t += q * m with q = t[0] * minv, which clears t[0]. Six accumulator
// registers rotate instead of shifting t down a word. The result (below 2m)
// less m is kept by cmov unless the subtraction borrows.
__attribute__((target("bmi2,adx"))) void mont_mul4_adx(u64 r[4], const u64 a[4], const u64 b[4],
                                                       const u64 m[4], u64 minv) {
  // t0 to t5 are the six rotating accumulator words and start at zero. lo and hi take the two
  // halves of each mulx product. top is tied to rax, which the asm first uses as a zero register
  // for flushing the carry chains and last as the fourth result word, so the compiler knows rax is
  // overwritten.
  u64 t0 = 0, t1 = 0, t2 = 0, t3 = 0, t4 = 0, t5 = 0, lo, hi, top;
  // Each xorl %eax,%eax clears rax and both CF and OF, so the adcx (CF) and adox (OF) chains of
  // the next row start empty. The three trailing adds fold both chains into the two words above
  // the row. The reduce step's q, a 64-bit wrapping product, clears the low word only if minv *
  // m[0] ≡ -1 mod 2^64. The cleared word then becomes the new top, so row i writes words i to i+5,
  // taken mod 6. With a and b below m the sum stays under 2m, so one conditional subtraction is
  // enough.
  asm("# mont_mul4_adx\n\t"
      "# word 0 of b: t += a * b[0]\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq 0(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "adoxq %%rax, %[t4]\n\t"
      "adcxq %%rax, %[t5]\n\t"
      "adoxq %%rax, %[t5]\n\t"
      "# reduce: t += q * m with q = t0 * minv; t0 becomes 0\n\t"
      "movq %[t0], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "mulxq 8(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 16(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 24(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "adoxq %%rax, %[t4]\n\t"
      "adcxq %%rax, %[t5]\n\t"
      "adoxq %%rax, %[t5]\n\t"
      "# word 1 of b: t += a * b[1]\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq 8(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "adoxq %%rax, %[t5]\n\t"
      "adcxq %%rax, %[t0]\n\t"
      "adoxq %%rax, %[t0]\n\t"
      "# reduce: t += q * m with q = t0 * minv; t0 becomes 0\n\t"
      "movq %[t1], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t1]\n\t"
      "adcxq %[hi], %[t2]\n\t"
      "mulxq 8(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 16(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 24(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "adoxq %%rax, %[t5]\n\t"
      "adcxq %%rax, %[t0]\n\t"
      "adoxq %%rax, %[t0]\n\t"
      "# word 2 of b: t += a * b[2]\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq 16(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "adoxq %%rax, %[t0]\n\t"
      "adcxq %%rax, %[t1]\n\t"
      "adoxq %%rax, %[t1]\n\t"
      "# reduce: t += q * m with q = t0 * minv; t0 becomes 0\n\t"
      "movq %[t2], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t2]\n\t"
      "adcxq %[hi], %[t3]\n\t"
      "mulxq 8(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 16(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 24(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "adoxq %%rax, %[t0]\n\t"
      "adcxq %%rax, %[t1]\n\t"
      "adoxq %%rax, %[t1]\n\t"
      "# word 3 of b: t += a * b[3]\n\t"
      "xorl %%eax, %%eax\n\t"
      "movq 24(%[b]), %%rdx\n\t"
      "mulxq 0(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 8(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 16(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq 24(%[a]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "adoxq %%rax, %[t1]\n\t"
      "adcxq %%rax, %[t2]\n\t"
      "adoxq %%rax, %[t2]\n\t"
      "# reduce: t += q * m with q = t0 * minv; t0 becomes 0\n\t"
      "movq %[t3], %%rdx\n\t"
      "imulq %[minv], %%rdx\n\t"
      "xorl %%eax, %%eax\n\t"
      "mulxq 0(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t3]\n\t"
      "adcxq %[hi], %[t4]\n\t"
      "mulxq 8(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t4]\n\t"
      "adcxq %[hi], %[t5]\n\t"
      "mulxq 16(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t5]\n\t"
      "adcxq %[hi], %[t0]\n\t"
      "mulxq 24(%[m]), %[lo], %[hi]\n\t"
      "adoxq %[lo], %[t0]\n\t"
      "adcxq %[hi], %[t1]\n\t"
      "adoxq %%rax, %[t1]\n\t"
      "adcxq %%rax, %[t2]\n\t"
      "adoxq %%rax, %[t2]\n\t"
      "# the result t4 t5 t0 t1 (t2 on top, below 2m) less m, unless that borrows\n\t"
      "movq %[t4], %[lo]\n\t"
      "movq %[t5], %[hi]\n\t"
      "movq %[t0], %[t3]\n\t"
      "movq %[t1], %%rax\n\t"
      "subq 0(%[m]), %[lo]\n\t"
      "sbbq 8(%[m]), %[hi]\n\t"
      "sbbq 16(%[m]), %[t3]\n\t"
      "sbbq 24(%[m]), %%rax\n\t"
      "sbbq $0, %[t2]\n\t"
      "cmovcq %[t4], %[lo]\n\t"
      "cmovcq %[t5], %[hi]\n\t"
      "cmovcq %[t0], %[t3]\n\t"
      "cmovcq %[t1], %%rax\n\t"
      : [t0] "+&r"(t0), [t1] "+&r"(t1), [t2] "+&r"(t2), [t3] "+&r"(t3), [t4] "+&r"(t4),
        [t5] "+&r"(t5), [lo] "=&r"(lo), [hi] "=&r"(hi), [top] "=&a"(top)
      : [a] "r"(a), [b] "r"(b), [m] "r"(m), [minv] "rm"(minv)
      : "rdx", "cc", "memory");
  // r is written only after the asm has read all of a, b and m, so r may be the same array as an
  // input. lo, hi and t3 hold t4, t5 and t0 less m, and top holds t1 less m. t3 is free because
  // the last reduce cleared it. Each word falls back to the unsubtracted value when the sbb into
  // the top word t2 borrows.
  r[0] = lo;
  r[1] = hi;
  r[2] = t3;
  r[3] = top;
}

// The P-256 product and square of Mont<4> (field_p256_adx.h).
__attribute__((target("bmi2,adx"))) void p256_mul_adx(u64 r[4], const u64 a[4], const u64 b[4]) {
  // The target attribute enables BMI2 and ADX for the p256x_mul code compiled here, so the call
  // belongs only on CPUs where cpu_has_adx returns true. Each operand is four 64-bit words, as in
  // mont_mul4_adx.
  p256x_mul(r, a, b);
}
// Same as p256_mul_adx, for the square of a through p256x_sqr.
__attribute__((target("bmi2,adx"))) void p256_sqr_adx(u64 r[4], const u64 a[4]) { p256x_sqr(r, a); }

bool cpu_has_adx() {
  // Both extensions are needed: mulx comes with BMI2, adcx and adox with ADX. A CPU with only one
  // of them gets false.
  const CpuFeatures cpu = cpu_features();
  return cpu.bmi2 && cpu.adx;
}

#else

// Off x86-64 the three arithmetic entry points are empty and leave r unwritten. cpu_has_adx
// returning false is what keeps a caller that checks it away from them.
void mont_mul4_adx(u64*, const u64*, const u64*, const u64*, u64) {}
void p256_mul_adx(u64*, const u64*, const u64*) {}
void p256_sqr_adx(u64*, const u64*) {}
bool cpu_has_adx() { return false; }

#endif

}  // namespace quarzel::ec
