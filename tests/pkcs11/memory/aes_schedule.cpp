/*
 * Builds the AES S-box once, on first use, from GF(2^8) arithmetic, then expands a 32-byte key
 * into 60 four-byte words and appends InvMixColumns of round keys 1..13. The result is 240 + 13×16
 * = 448 bytes.
 */
#include "aes_schedule.h"

#include <array>
#include <stdexcept>

namespace zt {
namespace {

// Multiplies by x modulo the AES polynomial. For example, 0x80 shifts out its top bit, so the
// result is 0x00 ^ 0x1B = 0x1B.
uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1B : 0)); }

uint8_t mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  // Shift-and-add multiplication. For b = 3, p = a ^ xtime(a).
  for (; b != 0; b >>= 1, a = xtime(a)) {
    if ((b & 1) != 0) p ^= a;
  }
  return p;
}

// The S-box of §5.1.1: the multiplicative inverse, then the affine map.
const std::array<uint8_t, 256>& sbox() {
  static const std::array<uint8_t, 256> s = [] {
    std::array<uint8_t, 256> t{};
    for (int x = 0; x < 256; ++x) {
      uint8_t inv = 0;
      // Finds the inverse by trying every y. For x = 0, inv stays 0, so s[0] is 0x63.
      for (int y = 1; y < 256 && x != 0; ++y) {
        if (mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
      }
      uint8_t b = inv;
      // The affine map XORs inv with its four left rotations.
      for (int r = 1; r < 5; ++r) b ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
      t[static_cast<size_t>(x)] = static_cast<uint8_t>(b ^ 0x63);
    }
    return t;
  }();
  return s;
}

}  // namespace

Bytes aes256_round_keys(const Bytes& key) {
  if (key.size() != 32) throw std::invalid_argument("AES-256 takes a 32-byte key");
  const auto& s = sbox();
  Bytes w(240);
  std::copy(key.begin(), key.end(), w.begin());
  uint8_t rcon = 1;
  for (size_t i = 8; i < 60; ++i) {
    uint8_t t[4] = {w[4 * i - 4], w[4 * i - 3], w[4 * i - 2], w[4 * i - 1]};
    // i%8==0 rotates the word, substitutes it and adds rcon. i%8==4 only substitutes, as AES-256
    // alone does.
    if (i % 8 == 0) {
      const uint8_t first = t[0];
      t[0] = static_cast<uint8_t>(s[t[1]] ^ rcon);
      t[1] = s[t[2]];
      t[2] = s[t[3]];
      t[3] = s[first];
      // rcon runs 1, 2, 4 … 0x40 over i = 8, 16 … 56.
      rcon = xtime(rcon);
    } else if (i % 8 == 4) {
      for (uint8_t& b : t) b = s[b];
    }
    for (size_t k = 0; k < 4; ++k) w[4 * i + k] = static_cast<uint8_t>(w[4 * (i - 8) + k] ^ t[k]);
  }
  Bytes out = w;
  for (size_t r = 1; r < 14; ++r) {
    for (size_t c = 0; c < 4; ++c) {
      const uint8_t* a = &w[16 * r + 4 * c];
      out.push_back(static_cast<uint8_t>(mul(a[0], 14) ^ mul(a[1], 11) ^ mul(a[2], 13) ^ mul(a[3], 9)));
      out.push_back(static_cast<uint8_t>(mul(a[0], 9) ^ mul(a[1], 14) ^ mul(a[2], 11) ^ mul(a[3], 13)));
      out.push_back(static_cast<uint8_t>(mul(a[0], 13) ^ mul(a[1], 9) ^ mul(a[2], 14) ^ mul(a[3], 11)));
      out.push_back(static_cast<uint8_t>(mul(a[0], 11) ^ mul(a[1], 13) ^ mul(a[2], 9) ^ mul(a[3], 14)));
    }
  }
  return out;
}

}  // namespace zt
