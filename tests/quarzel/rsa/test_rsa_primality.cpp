// The Miller-Rabin test of the prime search against Wycheproof's primality
// vectors: primes, Carmichael numbers, strong pseudoprimes to fixed bases and
// composites built to pass a quarter of all bases.
#include <gtest/gtest.h>

#include <string>

#include "quarzel/rsa.h"
#include "support/hex.h"
#include "support/vectors.h"

namespace {

// Enough rounds that a composite built to pass a quarter of the bases gets
// through with odds of 4^-63 at most (base 2 is always the first).
constexpr uint32_t kRounds = 64;

// The vectors' values are two's-complement big-endian integers.
bool negative(const zt::Bytes& v) { return !v.empty() && (v[0] & 0x80) != 0; }

TEST(RsaPrimality, WycheproofVectors) {
  const auto doc = zt::load_vectors("primality.json");
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      const auto id = t["tcId"].get<int>();
      zt::Bytes v = zt::unhex(t["value"].get<std::string>());
      // The library's integers are unsigned magnitudes: no negative number
      // can reach the test, so "the negative of a prime" has no form here.
      if (negative(v)) continue;
      // The test takes whole 32-bit words: leading zeros up to a multiple of 4.
      v.insert(v.begin(), (4 - v.size() % 4) % 4, 0);
      mpi_t m = mpi_default;
      ASSERT_EQ(0, mpi_mapping(&m, MPI_ENDIAN_MF_U8, static_cast<uint32_t>(v.size()), v.data())) << id;
      uint8_t prime = 0xEE;
      ASSERT_EQ(0u, mpi_miller_rabin_test(&m, &prime, kRounds)) << id;
      const std::string expected = t["result"].get<std::string>();
      EXPECT_EQ(expected == "valid" ? 1 : 0, prime) << "tcId " << id << ": " << t["comment"].get<std::string>();
    }
  }
}

}  // namespace
