// Throughput of the hash, HMAC and PBKDF2 routines.
#include <benchmark/benchmark.h>

#include <vector>

#include "quarzel/hash.h"
#include "quarzel/hmac.h"
#include "quarzel/kdf.h"
#include "quarzel/testing.h"

namespace {

// Times one whole init, update and final per iteration over a message of state.range(0) bytes,
// each 0xA5, with a fresh context every pass; so at 64 bytes the set-up and finishing cost weighs
// as much as the hashing.
void hash_bulk(benchmark::State& state, hash_type_t type, bool portable) {
  // The portable SHA path is switched before the loop and put back to false after it, so the
  // benchmarks that run later in the same process use the default path again.
  quarzel::testing::force_portable(quarzel::testing::Path::sha, portable);
  std::vector<uint8_t> msg(static_cast<size_t>(state.range(0)), 0xA5);
  // 64 bytes holds the longest digest asked for here (SHA-512, SHA3-512); n is set anew each pass
  // because hash_final gets it by address.
  uint8_t digest[64];
  for (auto _ : state) {
    hash_ctx_t ctx;
    uint32_t n = sizeof digest;
    benchmark::DoNotOptimize(hash_init(&ctx, type));
    benchmark::DoNotOptimize(hash_update(&ctx, static_cast<uint32_t>(msg.size()), msg.data()));
    benchmark::DoNotOptimize(hash_final(&ctx, &n, digest));
  }
  quarzel::testing::force_portable(quarzel::testing::Path::sha, false);
  // Bytes are counted as message bytes only, so the reported rate for kBulk is 16384 × iterations
  // per elapsed time.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Bulk size for the large runs; the _small runs use 64 bytes, a single SHA-256 block, to expose
// per-call cost.
constexpr int64_t kBulk = 16384;

BENCHMARK_CAPTURE(hash_bulk, sha1, HASH_TYPE_SHA1, false)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, sha1_portable, HASH_TYPE_SHA1, true)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, sha256, HASH_TYPE_SHA2_256, false)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, sha256_portable, HASH_TYPE_SHA2_256, true)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, sha512, HASH_TYPE_SHA2_512, false)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, sha3_256, HASH_TYPE_SHA3_256, false)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, sha3_512, HASH_TYPE_SHA3_512, false)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, shake128, HASH_TYPE_SHAKE128, false)->Arg(kBulk);
BENCHMARK_CAPTURE(hash_bulk, sha256_small, HASH_TYPE_SHA2_256, false)->Arg(64);
BENCHMARK_CAPTURE(hash_bulk, sha256_small_portable, HASH_TYPE_SHA2_256, true)->Arg(64);
BENCHMARK_CAPTURE(hash_bulk, sha512_small, HASH_TYPE_SHA2_512, false)->Arg(64);
BENCHMARK_CAPTURE(hash_bulk, sha3_256_small, HASH_TYPE_SHA3_256, false)->Arg(64);

// The context is set up once outside the loop, so each iteration times only the output call for
// state.range(0) bytes on that same context.
void shake_squeeze(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  sha3_ctx_t c;
  benchmark::DoNotOptimize(hash_shake128_init(&c));
  for (auto _ : state) benchmark::DoNotOptimize(hash_shake128_final(&c, static_cast<uint32_t>(out.size()), out.data()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(shake_squeeze)->Arg(kBulk);

// A full HMAC (key set-up, 64-byte message, final) per item.
void hmac_sha256_64(benchmark::State& state) {
  // Only the first three bytes are set; aggregate initialization zero-fills the rest, and the
  // contents do not affect timing.
  const uint8_t key[32] = {1, 2, 3};
  const uint8_t msg[64] = {4, 5, 6};
  uint8_t mac[32];
  for (auto _ : state) {
    uint32_t n = sizeof mac;
    benchmark::DoNotOptimize(hmac_onestep(HASH_TYPE_SHA2_256, sizeof key, key, sizeof msg, msg, &n, mac));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(hmac_sha256_64);

// The same on the portable block functions (CPUs without the SHA extensions)
// and on the hashes that have no other.
void hmac_64(benchmark::State& state, hash_type_t type, bool portable) {
  quarzel::testing::force_portable(quarzel::testing::Path::sha, portable);
  const uint8_t key[32] = {1, 2, 3};
  const uint8_t msg[64] = {4, 5, 6};
  // Sized for the longest MAC here, SHA-512's 64 bytes; n is reset each pass as it is passed by
  // address.
  uint8_t mac[64];
  for (auto _ : state) {
    uint32_t n = sizeof mac;
    benchmark::DoNotOptimize(hmac_onestep(type, sizeof key, key, sizeof msg, msg, &n, mac));
  }
  quarzel::testing::force_portable(quarzel::testing::Path::sha, false);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(hmac_64, sha1_portable, HASH_TYPE_SHA1, true);
BENCHMARK_CAPTURE(hmac_64, sha256_portable, HASH_TYPE_SHA2_256, true);
BENCHMARK_CAPTURE(hmac_64, sha512, HASH_TYPE_SHA2_512, false);
BENCHMARK_CAPTURE(hmac_64, sha3_256, HASH_TYPE_SHA3_256, false);

void pbkdf2_sha256_4096(benchmark::State& state) {
  // sizeof pw - 1 drops the literal's terminating NUL, giving a 28-byte password.
  const uint8_t pw[] = "correct horse battery staple";
  const uint8_t salt[16] = {9, 8, 7};
  uint8_t dk[32];
  const uint32_t len = sizeof dk;
  for (auto _ : state)
    benchmark::DoNotOptimize(pbkdf2(HASH_TYPE_SHA2_256, 4096, sizeof pw - 1, pw, sizeof salt, salt, &len, dk));
  state.SetItemsProcessed(state.iterations());
}
// Reported in milliseconds since each item runs 4096 PBKDF2 iterations.
BENCHMARK(pbkdf2_sha256_4096)->Unit(benchmark::kMillisecond);

}  // namespace
