/*
 * Maps curve ids to rows of constant tables and serves them three ways: the byte length of a
 * curve, a filled ecpbn_dp_t that points into the tables, and a check that hashes those tables
 * with SHA3-256 and compares the digest with the curve's stored checksum. curve_integrity_once
 * maps the id, runs the check at a curve's first use and caches the result in an atomic word per
 * row. Later calls read that word instead of hashing again.
 */
#include "ec/curves.h"

#include <array>
#include <atomic>
#include <cstring>

#include "ec/curve_tables_data.h"
#include "quarzel/hash.h"
#include "quarzel/secure.h"

namespace quarzel::ec {
namespace {

using namespace tables;

// For rows built by QZ_CURVE, L is 4 * nw. For example, nw 17 gives 68 bytes for id 20.
struct CurveRow {
  uint32_t id;
  uint32_t byte_size;  // L; 0 = unknown
  bool has_tables;
  uint32_t good;
  uint32_t nw;
  uint32_t nbits;
  uint32_t nw_zdn_p;
  const uint32_t *p, *a, *b, *gx, *gy, *n, *zdnp, *checksum, *h_n;
};

#define QZ_CURVE(id, good, nw, nbits, nwz, tag, hn)                                          \
  CurveRow{id,                         4 * (nw),                    true,                     \
           good,                       nw,                          nbits,                    \
           nwz,                        Sec_crv_p_##tag##_p_const,   Sec_crv_p_##tag##_a_const, \
           Sec_crv_p_##tag##_b_const,  Sec_crv_p_##tag##_Gx_const,  Sec_crv_p_##tag##_Gy_const, \
           Sec_crv_p_##tag##_n_const,  Sec_crv_p_##tag##_zdnp_const, Sec_crv_p_##tag##_checksum_const, \
           hn}
// Length-only rows still answer ecpi_group_get_size. Because has_tables is false, ecpi_dp_mapping
// and curve_integrity_once reject them.
#define QZ_LENGTH_ONLY(id, len) \
  CurveRow{id, len, false, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}

constexpr std::array kCurves = {
    QZ_LENGTH_ONLY(16, 24),  // P-192
    QZ_CURVE(17, 1, 7, 224, 8, nistp224, nullptr),
    QZ_CURVE(18, 1, 8, 256, 9, nistp256, nullptr),
    QZ_CURVE(19, 1, 12, 384, 13, nistp384, nullptr),
    QZ_CURVE(20, 1, 17, 521, 17, nistp521, nullptr),
    QZ_LENGTH_ONLY(32, 24),  // secp192k1
    QZ_LENGTH_ONLY(33, 28),  // secp224k1
    QZ_CURVE(34, 0, 8, 256, 9, 256k1, Sec_crv_p_256k1_n_h_const),
    QZ_CURVE(67, 0, 8, 256, 9, brainp256r1, nullptr),
    QZ_CURVE(69, 0, 12, 384, 13, brainp384r1, nullptr),
    QZ_CURVE(70, 0, 16, 512, 17, brainp512r1, nullptr),
};

#undef QZ_CURVE
#undef QZ_LENGTH_ONLY

// Linear scan of the table; ids are distinct, so at most one row matches. Returns null for an
// unknown id.
const CurveRow* find(uint32_t id) {
  for (const auto& row : kCurves)
    if (row.id == id) return &row;
  return nullptr;
}

// Absorbs nw words as their big-endian bytes.
void put_words(std::array<uint8_t, 4 * 17 * 7>& buf, size_t& off, const uint32_t* w, uint32_t nw) {
  // There is no bounds check here; the width test in the integrity check keeps off within the
  // 476-byte buffer (7 blocks of at most 68 bytes).
  for (uint32_t i = 0; i < nw; ++i) {
    buf[off++] = static_cast<uint8_t>(w[i] >> 24);
    buf[off++] = static_cast<uint8_t>(w[i] >> 16);
    buf[off++] = static_cast<uint8_t>(w[i] >> 8);
    buf[off++] = static_cast<uint8_t>(w[i]);
  }
}

}  // namespace

// An unknown id still writes 0 to *size before returning the error.
core_ret_t ecpi_group_get_size(uint32_t crv_id, uint32_t* size) {
  if (size == nullptr) return core_err(0x84, QZ_CORE_R_NULL);
  const CurveRow* row = find(crv_id);
  *size = row != nullptr ? row->byte_size : 0;
  return row != nullptr ? 0 : ECPI_ERR_GET_SIZE;
}

core_ret_t ecpi_dp_mapping(ecpbn_dp_t* dp, uint32_t crv_id) {
  if (dp == nullptr) return core_err(0x81, QZ_CORE_R_NULL);
  const CurveRow* row = find(crv_id);
  if (row == nullptr || !row->has_tables) return ECPI_ERR_DP_MAPPING;
  // The descriptor's pointers refer to the static tables, and every mapped curve gets dp_endian 2.
  dp->dp_endian = 2;
  dp->good_crv = row->good;
  dp->crv_nw = row->nw;
  dp->crv_nbits = row->nbits;
  dp->nw_zdn_p = row->nw_zdn_p;
  dp->crv_p = row->p;
  dp->crv_a = row->a;
  dp->crv_b = row->b;
  dp->crv_Gx = row->gx;
  dp->crv_Gy = row->gy;
  dp->crv_n = row->n;
  dp->crv_zdnp = row->zdnp;
  dp->checksum = row->checksum;
  dp->crv_h_n = row->h_n;
  return 0;
}

core_ret_t ecpbn_zdn_proj_curve_integrity_check(const ecpbn_dp_t* dp, uint32_t* no_error) {
  if (dp == nullptr || no_error == nullptr) return core_err(0x71, QZ_CORE_R_NULL);
  // 544 = 17 * 32, so a width of 18 words is refused before anything is hashed.
  if (dp->crv_nw * 32 > 544 || dp->nw_zdn_p * 32 > 544) return ECPBN_ERR_INTEGRITY_SIZE;
  std::array<uint8_t, 4 * 17 * 7> buf{};
  size_t off = 0;
  // The checksum only matches bytes hashed in this order, p, a, b, Gx, Gy, n and then zdnp;
  // reordering these calls makes every curve fail.
  for (const uint32_t* v : {dp->crv_p, dp->crv_a, dp->crv_b, dp->crv_Gx, dp->crv_Gy, dp->crv_n})
    put_words(buf, off, v, dp->crv_nw);
  put_words(buf, off, dp->crv_zdnp, dp->nw_zdn_p);
  uint8_t digest[32];
  uint32_t digest_len = sizeof digest;
  const quarzel_ret_t ret =
      hash_onestep(HASH_TYPE_SHA3_256, static_cast<uint32_t>(off), buf.data(), &digest_len, digest);
  // On a hash failure, its low 16 bits become the result and *no_error is left unwritten.
  if (ret != 0) return static_cast<core_ret_t>(ret & 0xFFFF);
  std::array<uint8_t, 32> stored{};
  size_t soff = 0;
  // The stored checksum is eight words read big-endian, 32 bytes, the length of a SHA3-256 digest.
  for (uint32_t i = 0; i < 8; ++i) {
    stored[soff++] = static_cast<uint8_t>(dp->checksum[i] >> 24);
    stored[soff++] = static_cast<uint8_t>(dp->checksum[i] >> 16);
    stored[soff++] = static_cast<uint8_t>(dp->checksum[i] >> 8);
    stored[soff++] = static_cast<uint8_t>(dp->checksum[i]);
  }
  *no_error = ct_equal(digest, stored.data(), 32) ? 1 : 0;
  return 0;
}

namespace {

// Each curve's verdict as one word, kJudged set once it is known: worked
// out at the curve's first use by whichever threads get there, alike, with
// none waiting for another (a child forked mid-check checks for itself).
constexpr uint32_t kJudged = uint32_t{1} << 31, kSound = uint32_t{1} << 16;
// Indexed like kCurves. Zero means not yet judged; kJudged keeps a judged word nonzero even when
// its error code is 0.
std::array<std::atomic<uint32_t>, kCurves.size()> g_verdicts{};

// Packs the judged flag, the sound flag and the error code; a passing curve gives 0x80010000.
uint32_t judge(uint32_t crv_id) {
  ecpbn_dp_t dp{};
  if (ecpi_dp_mapping(&dp, crv_id) != 0) return kJudged | ECPI_ERR_DP_MAPPING;
  uint32_t no_error = 0;
  const core_ret_t ret = ecpbn_zdn_proj_curve_integrity_check(&dp, &no_error);
  return kJudged | (ret == 0 && no_error == 1 ? kSound : 0) | ret;
}

}  // namespace

// *ok is cleared first, so any early return leaves it false.
core_ret_t curve_integrity_once(uint32_t crv_id, bool* ok) {
  *ok = false;
  for (size_t i = 0; i < kCurves.size(); ++i) {
    if (kCurves[i].id != crv_id) continue;
    // Length-only curves are refused on every call and nothing is cached for them.
    if (!kCurves[i].has_tables) return ECPI_ERR_DP_MAPPING;
    uint32_t verdict = g_verdicts[i].load(std::memory_order_relaxed);
    if (verdict == 0) {
      verdict = judge(crv_id);
      // Relaxed order is enough because the word carries the whole verdict and publishes no other
      // memory.
      g_verdicts[i].store(verdict, std::memory_order_relaxed);
    }
    *ok = (verdict & kSound) != 0;
    // The error code comes from the low 16 bits of the verdict and *ok from bit 16.
    return static_cast<core_ret_t>(verdict & 0xFFFF);
  }
  return ECPI_ERR_DP_MAPPING;
}

}  // namespace quarzel::ec
