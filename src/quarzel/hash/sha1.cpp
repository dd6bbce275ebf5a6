// SHA-1 (FIPS 180-4 6.1): portable block function and core routines.
#include <bit>

#include "hash/internal.h"
#include "hash/md32.h"

namespace quarzel::hash {
namespace {

// Initial chaining value; sha1_start copies it into the context's digest at init, after final and
// for onestep.
constexpr uint32_t kIv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
// One additive constant per twenty-round group: rounds 0-19 use kK[0], 20-39 kK[1], 40-59 kK[2]
// and 60-79 kK[3].
constexpr uint32_t kK[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};

// Core function ids.
constexpr uint32_t kIdInit = 0xA1, kIdUpdate = 0xAC, kIdFinal = 0xB7;

// Selection: takes c where b has a 1 bit and d where it has a 0, written with one AND instead of
// (b & c) | (~b & d); used in rounds 0-19.
inline uint32_t f_ch(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t f_parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
// Majority of the three inputs, used in rounds 40-59; rounds 20-39 and 60-79 use f_parity.
inline uint32_t f_maj(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// Kept out of line so that sha1_compress_portable calls it and then wipe_stack_below from the same
// frame, which puts both frames over the same stack area. Each 64-byte block updates h in place; n
// counts blocks, and zero leaves h unchanged.
[[gnu::noinline]] void sha1_blocks(uint32_t h[5], const uint8_t* p, size_t n) {
  using std::rotl;
  for (; n != 0; --n, p += 64) {
    uint32_t w[16];
    // Only a 16-word window of the 80-word schedule is kept: QZ_SHA1_W overwrites w[t & 15] with
    // word t, where (t + 13), (t + 8) and (t + 2) modulo 16 index words t - 3, t - 8 and t - 14,
    // and the old w[t & 15] is word t - 16.
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

    // Five-round groups rename the variables instead of moving them.
#define QZ_SHA1_W(t) \
  (w[(t) & 15] = rotl(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))
// One round accumulates the new value into e and rotates b by 30; the caller passes the names in
// rotated order instead of moving five values, so after five calls each name holds its original
// role again.
#define QZ_SHA1_R(a, b, c, d, e, f, k, wt)      \
  do {                                          \
    e += rotl(a, 5) + f(b, c, d) + (k) + (wt);  \
    b = rotl(b, 30);                            \
  } while (0)
#define QZ_SHA1_5(t, f, k, W)            \
  QZ_SHA1_R(a, b, c, d, e, f, k, W(t));     \
  QZ_SHA1_R(e, a, b, c, d, f, k, W(t + 1)); \
  QZ_SHA1_R(d, e, a, b, c, f, k, W(t + 2)); \
  QZ_SHA1_R(c, d, e, a, b, f, k, W(t + 3)); \
  QZ_SHA1_R(b, c, d, e, a, f, k, W(t + 4))
#define QZ_SHA1_WIN(t) w[(t) & 15]

    // Rounds 0-14 read the loaded words directly. Round 15 is written alone because rounds 16-19
    // still use f_ch but must extend the schedule, and one five-round group takes a single W
    // macro.
    QZ_SHA1_5(0, f_ch, kK[0], QZ_SHA1_WIN);
    QZ_SHA1_5(5, f_ch, kK[0], QZ_SHA1_WIN);
    QZ_SHA1_5(10, f_ch, kK[0], QZ_SHA1_WIN);
    QZ_SHA1_R(a, b, c, d, e, f_ch, kK[0], w[15]);
    QZ_SHA1_R(e, a, b, c, d, f_ch, kK[0], QZ_SHA1_W(16));
    QZ_SHA1_R(d, e, a, b, c, f_ch, kK[0], QZ_SHA1_W(17));
    QZ_SHA1_R(c, d, e, a, b, f_ch, kK[0], QZ_SHA1_W(18));
    QZ_SHA1_R(b, c, d, e, a, f_ch, kK[0], QZ_SHA1_W(19));
    QZ_SHA1_5(20, f_parity, kK[1], QZ_SHA1_W);
    QZ_SHA1_5(25, f_parity, kK[1], QZ_SHA1_W);
    QZ_SHA1_5(30, f_parity, kK[1], QZ_SHA1_W);
    QZ_SHA1_5(35, f_parity, kK[1], QZ_SHA1_W);
    QZ_SHA1_5(40, f_maj, kK[2], QZ_SHA1_W);
    QZ_SHA1_5(45, f_maj, kK[2], QZ_SHA1_W);
    QZ_SHA1_5(50, f_maj, kK[2], QZ_SHA1_W);
    QZ_SHA1_5(55, f_maj, kK[2], QZ_SHA1_W);
    QZ_SHA1_5(60, f_parity, kK[3], QZ_SHA1_W);
    QZ_SHA1_5(65, f_parity, kK[3], QZ_SHA1_W);
    QZ_SHA1_5(70, f_parity, kK[3], QZ_SHA1_W);
    QZ_SHA1_5(75, f_parity, kK[3], QZ_SHA1_W);
#undef QZ_SHA1_WIN
#undef QZ_SHA1_5
#undef QZ_SHA1_R
#undef QZ_SHA1_W

    // Feed-forward: the working variables are added to the incoming chaining value modulo 2^32.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
}

}  // namespace

void sha1_compress_portable(uint32_t h[5], const uint8_t* p, size_t n) {
  sha1_blocks(h, p, n);
  wipe_stack_below<512>();  // the block function's frame: 384 bytes at most (AddressSanitizer)
}

namespace {

// Shared by init, final and onestep: clears buffered input through md32_reset, loads kIv and picks
// the block function once for this context.
void sha1_start(sha1_ctx_t& c) {
  md32_reset(c);
  std::memcpy(c.digest, kIv, sizeof kIv);
  c.compress = select_sha1_compress();
}

}  // namespace
}  // namespace quarzel::hash

using namespace quarzel::hash;

extern "C" {

core_ret_t hash_sha1_init(sha1_ctx_t* ctx) {
  if (ctx == nullptr) return core_err(kIdInit, QZ_CORE_R_NULL);
  sha1_start(*ctx);
  return 0;
}

core_ret_t hash_sha1_update(sha1_ctx_t* ctx, uint32_t msg_len, const uint8_t* msg) {
  // A null msg is accepted only together with length zero.
  if (ctx == nullptr || (msg == nullptr && msg_len != 0)) return core_err(kIdUpdate, QZ_CORE_R_NULL);
  md32_update(*ctx, msg, msg_len);
  return 0;
}

core_ret_t hash_sha1_final(sha1_ctx_t* ctx, uint32_t /*digest_len*/, uint8_t* digest) {
  if (ctx == nullptr || digest == nullptr) return core_err(kIdFinal, QZ_CORE_R_NULL);
  // 5 is the digest length in 32-bit words, so digest must hold 20 bytes; digest_len is not
  // consulted. The restart afterwards leaves the context ready for a new message without another
  // init.
  md32_finish(*ctx, digest, 5);
  sha1_start(*ctx);
  return 0;
}

core_ret_t hash_sha1_onestep(uint32_t msg_len, const uint8_t* msg, uint8_t* digest) {
  sha1_ctx_t c;
  sha1_start(c);
  md32_update(c, msg, msg_len);
  md32_finish(c, digest, 5);
  // The stack context holds chaining state and buffered bytes of the message, so it is wiped
  // before returning.
  quarzel::secure_wipe(&c, sizeof c);
  return 0;
}

}  // extern "C"
