// Run-time choice of the SHA-1 / SHA-256 block functions.
#include <atomic>

#include "hash/internal.h"
#include "seams.h"

#include "quarzel/cpu.h"

namespace quarzel {

bool cpu_has_sha_ni() noexcept {
#if defined(QUARZEL_HAVE_SHA_NI)
  const CpuFeatures cpu = cpu_features();
  return cpu.ssse3 && cpu.sse41 && cpu.sha;
#else
  return false;
#endif
}

namespace {

// The CPU's answer is read at load time, as the AES core's, so that a hash
// context (several per object read, in the MACs) pays neither a guard nor a
// decoding of the features (a context made before then takes the portable
// code, whose results are the same); in the test build the test switch at
// every choice.
const bool g_cpu_sha_ni = cpu_has_sha_ni();

bool use_sha_ni() noexcept {
#if ZEB_TEST_SEAMS
  if (seams::sha_portable.load(std::memory_order_relaxed)) return false;
#endif
  return g_cpu_sha_ni;
}

}  // namespace

ShaImpl sha_impl_of(const hash_ctx_t& ctx) noexcept {
#if defined(QUARZEL_HAVE_SHA_NI)
  switch (ctx.hash_type) {
    case HASH_TYPE_SHA1:
      return ctx.subctx.sha1.compress == &hash::sha1_compress_shani ? ShaImpl::sha_ni : ShaImpl::portable;
    case HASH_TYPE_SHA2_224:
    case HASH_TYPE_SHA2_256:
      return ctx.subctx.sha256.compress == &hash::sha256_compress_shani ? ShaImpl::sha_ni : ShaImpl::portable;
    default:
      break;
  }
#else
  (void)ctx;
#endif
  return ShaImpl::portable;
}

namespace hash {

sha1_compress_fn select_sha1_compress() noexcept {
#if defined(QUARZEL_HAVE_SHA_NI)
  if (use_sha_ni()) return &sha1_compress_shani;
#endif
  return &sha1_compress_portable;
}

sha256_compress_fn select_sha256_compress() noexcept {
#if defined(QUARZEL_HAVE_SHA_NI)
  if (use_sha_ni()) return &sha256_compress_shani;
#endif
  return &sha256_compress_portable;
}

}  // namespace hash
}  // namespace quarzel
