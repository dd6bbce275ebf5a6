// AES with the AES-NI instructions. Several independent blocks are kept in
// flight where the mode allows it (ECB, CBC decryption, CTR), since AESENC has
// a latency of several cycles but a throughput of one or more per cycle.
#include <cstring>

#include "aes/aes_internal.h"
#include "quarzel/aes.h"

#if QZ_HAVE_AESNI

#include "aes/aesni_inline.h"

namespace quarzel::aesni {
namespace {

using aes_detail::kDecScheduleOffset;

QZ_AESNI uint32_t sub_word_ni(uint32_t w) {
  // AESENCLAST with a zero round key applies ShiftRows and SubBytes; with the
  // word in every column ShiftRows has no effect.
  const __m128i v = _mm_set1_epi32(static_cast<int>(w));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_aesenclast_si128(v, _mm_setzero_si128())));
}

QZ_AESNI void inv_mix_ni(uint8_t* round_key16) { store(round_key16, _mm_aesimc_si128(load(round_key16))); }

// The counter block as two host-order halves of a 128-bit big-endian integer.
struct Counter {
  uint64_t hi, lo;
};

inline Counter load_counter(const uint8_t* p) {
  uint64_t hi, lo;
  std::memcpy(&hi, p, 8);
  std::memcpy(&lo, p + 8, 8);
  return {__builtin_bswap64(hi), __builtin_bswap64(lo)};
}

inline void store_counter(uint8_t* p, Counter c) {
  const uint64_t hi = __builtin_bswap64(c.hi), lo = __builtin_bswap64(c.lo);
  std::memcpy(p, &hi, 8);
  std::memcpy(p + 8, &lo, 8);
}

QZ_AESNI inline __m128i counter_block(Counter c) {
  return _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(c.lo)),
                        static_cast<long long>(__builtin_bswap64(c.hi)));
}

inline void counter_step(Counter& c) {
  c.lo += 1;
  c.hi += (c.lo == 0);
}

}  // namespace

namespace {

// One step of the AES-128 and AES-256 schedules (FIPS 197, 5.2): `prev` with
// each word XORed into the ones after it, then `assist` (SubWord, RotWord
// and Rcon of the word before, spread to every column) XORed in.
QZ_AESNI inline __m128i schedule_step(__m128i prev, __m128i assist) {
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 8));
  return _mm_xor_si128(prev, assist);
}

// AESKEYGENASSIST takes its round constant as an immediate: one instance per
// round.
template <int kRcon>
QZ_AESNI inline __m128i step128(__m128i k) {
  return schedule_step(k, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, kRcon), 0xff));
}

template <int kRcon>
QZ_AESNI inline void step256(uint8_t* rk, __m128i& even, __m128i& odd, int r) {
  even = schedule_step(even, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(odd, kRcon), 0xff));
  store(rk + 16 * r, even);
  if (r == 14) return;
  odd = schedule_step(odd, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
  store(rk + 16 * (r + 1), odd);
}

// Each round key goes to the schedule as it is made; only the last one or
// two stay in registers (cleared when the call leaves the library).
QZ_AESNI void expand128(const uint8_t* key, uint8_t* rk) {
  __m128i k = load(key);
  store(rk, k);
  store(rk + 16, k = step128<0x01>(k));
  store(rk + 32, k = step128<0x02>(k));
  store(rk + 48, k = step128<0x04>(k));
  store(rk + 64, k = step128<0x08>(k));
  store(rk + 80, k = step128<0x10>(k));
  store(rk + 96, k = step128<0x20>(k));
  store(rk + 112, k = step128<0x40>(k));
  store(rk + 128, k = step128<0x80>(k));
  store(rk + 144, k = step128<0x1b>(k));
  store(rk + 160, step128<0x36>(k));
}

QZ_AESNI void expand256(const uint8_t* key, uint8_t* rk) {
  __m128i even = load(key), odd = load(key + 16);
  store(rk, even);
  store(rk + 16, odd);
  step256<0x01>(rk, even, odd, 2);
  step256<0x02>(rk, even, odd, 4);
  step256<0x04>(rk, even, odd, 6);
  step256<0x08>(rk, even, odd, 8);
  step256<0x10>(rk, even, odd, 10);
  step256<0x20>(rk, even, odd, 12);
  step256<0x40>(rk, even, odd, 14);
}

}  // namespace

QZ_AESNI void key_expansion(uint32_t key_len, const uint8_t* key, uint8_t* round_key) {
  // AES-192's schedule does not fall on block boundaries: the word-wise frame
  // serves it.
  if (key_len != 16 && key_len != 32) {
    aes_detail::expand_key(key_len, key, round_key, sub_word_ni, inv_mix_ni);
    return;
  }
  const uint32_t nr = rounds_for(key_len);
  std::memset(round_key, 0, CIPHER_ROUND_KEY_SIZE);
  if (key_len == 16) {
    expand128(key, round_key);
  } else {
    expand256(key, round_key);
  }
  uint8_t* dec = round_key + kDecScheduleOffset;
  store(dec, load(round_key));
  for (uint32_t r = 1; r < nr; ++r) store(dec + 16 * r, _mm_aesimc_si128(load(round_key + 16 * r)));
  store(dec + 16 * nr, load(round_key + 16 * nr));
}

QZ_AESNI core_ret_t encrypt_block(uint32_t key_len, const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  Keys keys;
  load_keys(keys, rk, key_len);
  store(out, enc1(keys, load(in)));
  return 0;
}

QZ_AESNI core_ret_t decrypt_block(uint32_t key_len, const uint8_t* in, const uint8_t* rk, uint8_t* out) {
  Keys keys;
  load_keys(keys, rk + kDecScheduleOffset, key_len);
  store(out, dec1(keys, load(in)));
  return 0;
}

QZ_AESNI void ecb_encrypt(uint32_t key_len, const uint8_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
  Keys keys;
  load_keys(keys, rk, key_len);
  __m128i b[kLanes];
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    for (size_t j = 0; j < kLanes; ++j) b[j] = load(in + 16 * j);
    enc8(keys, b);
    for (size_t j = 0; j < kLanes; ++j) store(out + 16 * j, b[j]);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) store(out, enc1(keys, load(in)));
}

QZ_AESNI void ecb_decrypt(uint32_t key_len, const uint8_t* rk, const uint8_t* in, uint8_t* out, size_t blocks) {
  Keys keys;
  load_keys(keys, rk + kDecScheduleOffset, key_len);
  __m128i b[kLanes];
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    for (size_t j = 0; j < kLanes; ++j) b[j] = load(in + 16 * j);
    dec8(keys, b);
    for (size_t j = 0; j < kLanes; ++j) store(out + 16 * j, b[j]);
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) store(out, dec1(keys, load(in)));
}

namespace {

// CBC encryption is one serial chain of rounds per block. The rounds are
// unrolled with the keys in registers, and the XOR of the next plaintext
// block (with round key 0 folded in) happens inside a second AESENCLAST, so
// the chain holds AES rounds only.
template <uint32_t Nr>
QZ_AESNI void cbc_encrypt_nr(const uint8_t* rk, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
  const Keys keys{rk, Nr};
  __m128i c = load(iv);
  if (blocks > 0) {
    __m128i x = _mm_xor_si128(_mm_xor_si128(load(in), c), round_key(keys, 0));
    for (;;) {
      for (uint32_t r = 1; r < Nr; ++r) x = _mm_aesenc_si128(x, round_key(keys, r));
      c = _mm_aesenclast_si128(x, round_key(keys, Nr));
      store(out, c);
      if (--blocks == 0) break;
      in += 16, out += 16;
      x = _mm_aesenclast_si128(x, _mm_xor_si128(round_key(keys, Nr), _mm_xor_si128(load(in), round_key(keys, 0))));
    }
  }
  store(iv, c);
}

}  // namespace

void cbc_encrypt(uint32_t key_len, const uint8_t* rk, uint8_t* iv, const uint8_t* in, uint8_t* out, size_t blocks) {
  switch (rounds_for(key_len)) {
    case 10: cbc_encrypt_nr<10>(rk, iv, in, out, blocks); break;
    case 12: cbc_encrypt_nr<12>(rk, iv, in, out, blocks); break;
    default: cbc_encrypt_nr<14>(rk, iv, in, out, blocks); break;
  }
}

QZ_AESNI void cbc_decrypt(uint32_t key_len, const uint8_t* rk, uint8_t* iv, const uint8_t* in, uint8_t* out,
                          size_t blocks) {
  Keys keys;
  load_keys(keys, rk + kDecScheduleOffset, key_len);
  __m128i prev = load(iv);
  __m128i b[kLanes], c[kLanes];
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    // Read all ciphertext first: `out` may alias `in`.
    for (size_t j = 0; j < kLanes; ++j) b[j] = c[j] = load(in + 16 * j);
    dec8(keys, b);
    store(out, _mm_xor_si128(b[0], prev));
    for (size_t j = 1; j < kLanes; ++j) store(out + 16 * j, _mm_xor_si128(b[j], c[j - 1]));
    prev = c[kLanes - 1];
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i ct = load(in);
    store(out, _mm_xor_si128(dec1(keys, ct), prev));
    prev = ct;
  }
  store(iv, prev);
}

QZ_AESNI void ctr_xor(uint32_t key_len, const uint8_t* rk, uint8_t* ctr, const uint8_t* in, uint8_t* out,
                      size_t blocks) {
  Keys keys;
  load_keys(keys, rk, key_len);
  Counter cnt = load_counter(ctr);
  __m128i b[kLanes];
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    for (size_t j = 0; j < kLanes; ++j) {
      b[j] = counter_block(cnt);
      counter_step(cnt);
    }
    enc8(keys, b);
    for (size_t j = 0; j < kLanes; ++j) store(out + 16 * j, _mm_xor_si128(b[j], load(in + 16 * j)));
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    const __m128i ks = enc1(keys, counter_block(cnt));
    counter_step(cnt);
    store(out, _mm_xor_si128(ks, load(in)));
  }
  store_counter(ctr, cnt);
}

}  // namespace quarzel::aesni

#endif  // QZ_HAVE_AESNI
