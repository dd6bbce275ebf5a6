// HMAC leaves nothing of its key on the stack, on every block-function path:
// each MAC runs on a thread whose stack this test owns, and once the thread
// is gone the test looks through that stack for the key, the two padded key
// blocks K0 ^ ipad and K0 ^ opad, the message schedule a SHA block function
// derives from each (any 16 consecutive words give the block back), and the
// Keccak state after each was absorbed (the permutation runs backwards as
// well as forwards). A block function's locals outlive the call unless it
// wipes them.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "quarzel/hash.h"
#include "quarzel/hmac.h"
#include "quarzel/testing.h"
#include "support/stack_residue.h"

namespace zt {
namespace {

using stack_residue::add_pieces;
using stack_residue::Bytes;
using stack_residue::found_in;
using stack_residue::Pieces;
using stack_residue::run_on_stack;

enum class Family { sha1, sha256, sha512, keccak };

struct Case {
  const char* name;
  hash_type_t type;
  Family family;
  uint32_t block;  // bytes (the sponge's rate for Keccak)
  bool portable;   // SHA-1 and SHA-256: force the portable block function; the others have no other
};

constexpr Case kCases[] = {
    {"Sha1_Portable", HASH_TYPE_SHA1, Family::sha1, 64, true},
    {"Sha1_Cpu", HASH_TYPE_SHA1, Family::sha1, 64, false},
    {"Sha224_Portable", HASH_TYPE_SHA2_224, Family::sha256, 64, true},
    {"Sha256_Portable", HASH_TYPE_SHA2_256, Family::sha256, 64, true},
    {"Sha256_Cpu", HASH_TYPE_SHA2_256, Family::sha256, 64, false},
    {"Sha384", HASH_TYPE_SHA2_384, Family::sha512, 128, true},
    {"Sha512", HASH_TYPE_SHA2_512, Family::sha512, 128, true},
    {"Sha512_256", HASH_TYPE_SHA2_512_256, Family::sha512, 128, true},
    {"Sha3_224", HASH_TYPE_SHA3_224, Family::keccak, 144, true},
    {"Sha3_256", HASH_TYPE_SHA3_256, Family::keccak, 136, true},
    {"Sha3_512", HASH_TYPE_SHA3_512, Family::keccak, 72, true},
    {"Keccak256", HASH_TYPE_KECCAK_256, Family::keccak, 136, true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t{be32(p)} << 32 | be32(p + 4); }

// The message schedule of one block (FIPS 180-4 6.1.2, 6.2.2, 6.4.2), each
// word as the block function holds it in memory.
template <class W>
void add_words(Pieces& to, const std::vector<W>& w) {
  for (const W v : w) add_pieces(to, reinterpret_cast<const uint8_t*>(&v), sizeof v, sizeof v);
}

void add_schedule(Pieces& to, Family family, const Bytes& block) {
  using std::rotl;
  using std::rotr;
  if (family == Family::sha1) {
    std::vector<uint32_t> w(80);
    for (size_t t = 0; t < 80; ++t) {
      w[t] = t < 16 ? be32(&block[4 * t]) : rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }
    add_words(to, w);
  } else if (family == Family::sha256) {
    std::vector<uint32_t> w(64);
    for (size_t t = 0; t < 64; ++t) {
      if (t < 16) {
        w[t] = be32(&block[4 * t]);
        continue;
      }
      const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    add_words(to, w);
  } else {
    std::vector<uint64_t> w(80);
    for (size_t t = 0; t < 80; ++t) {
      if (t < 16) {
        w[t] = be64(&block[8 * t]);
        continue;
      }
      const uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
      const uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
      w[t] = s1 + w[t - 7] + s0 + w[t - 16];
    }
    add_words(to, w);
  }
}

// The sponge's lanes once `block` (one rate's worth) is absorbed: read from
// a hash context, the permutation's own output.
void add_absorbed(Pieces& to, hash_type_t type, const Bytes& block) {
  hash_ctx_t ctx;
  ASSERT_EQ(hash_init(&ctx, type), 0u);
  ASSERT_EQ(hash_update(&ctx, static_cast<uint32_t>(block.size()), block.data()), 0u);
  add_pieces(to, reinterpret_cast<const uint8_t*>(ctx.subctx.sha3.s), sizeof ctx.subctx.sha3.s, 8);
}

class StackResidue : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    // The SHA extensions' block functions hold the schedule in vector
    // registers, where an optimised build allocates them (the Debug build
    // optimises those files); the sanitizers' checks of their loads keep the
    // vectors in memory instead.
    if (!GetParam().portable) GTEST_SKIP() << "the SHA extensions' registers are memory under the sanitizers";
#endif
    quarzel::testing::force_portable(quarzel::testing::Path::sha, GetParam().portable);
  }
  void TearDown() override { quarzel::testing::force_portable(quarzel::testing::Path::sha, false); }

  // The stack of one use of HMAC with `key`: only the key set up (as a
  // signature's start does), a whole MAC in one step, or a MAC through a
  // context fed in two pieces.
  enum class Use { init, one_step, pieces };
  static Bytes use_on_stack(const Case& c, Use use, const Bytes& key, const Bytes& msg) {
    Bytes stack;
    run_on_stack(stack, [&] {
      const uint32_t key_len = static_cast<uint32_t>(key.size()), len = static_cast<uint32_t>(msg.size());
      uint8_t mac[HASH_MAX_DIGEST_SIZE];
      uint32_t n = sizeof mac;
      if (use == Use::one_step) {
        EXPECT_EQ(hmac_onestep(c.type, key_len, key.data(), len, msg.data(), &n, mac), 0u);
        return;
      }
      hmac_ctx_t ctx;
      EXPECT_EQ(hmac_init(&ctx, c.type, key_len, key.data()), 0u);
      if (use == Use::pieces) {
        EXPECT_EQ(hmac_update(&ctx, len / 2, msg.data()), 0u);
        EXPECT_EQ(hmac_update(&ctx, len - len / 2, msg.data() + len / 2), 0u);
        EXPECT_EQ(hmac_final(&ctx, &n, mac), 0u);
      }
      quarzel::secure_wipe(&ctx, sizeof ctx);  // this thread's own copy of the key
    });
    return stack;
  }
};

TEST_P(StackResidue, HmacLeavesNoKeyOrScheduleOnTheStack) {
  const Case& c = GetParam();
  // A key of a whole block, every byte of which counts in each padded block.
  const Bytes key = pattern(c.block, 0x31);
  std::vector<Pieces> secrets;
  secrets.push_back({"the key", {}});
  add_pieces(secrets.back(), key.data(), key.size(), 16);
  for (const uint8_t pad : {uint8_t{0x36}, uint8_t{0x5C}}) {
    const std::string name = pad == 0x36 ? "K0 ^ ipad" : "K0 ^ opad";
    Bytes block = key;
    for (uint8_t& b : block) b ^= pad;
    secrets.push_back({name, {}});
    add_pieces(secrets.back(), block.data(), block.size(), 16);
    if (c.family == Family::keccak) {
      secrets.push_back({"the sponge after " + name, {}});
      add_absorbed(secrets.back(), c.type, block);
    } else {
      secrets.push_back({"the schedule of " + name, {}});
      add_schedule(secrets.back(), c.family, block);
    }
  }
  ASSERT_FALSE(HasFatalFailure());
  struct Run {
    const char* name;
    Use use;
    size_t len;
  };
  // A message shorter than a block is not compressed before the final; a
  // longer one is, block by block.
  const Run runs[] = {{"the key set up", Use::init, 0},
                      {"a MAC of 17 bytes in one step", Use::one_step, 17},
                      {"a MAC of 3 blocks and 17 bytes in two pieces", Use::pieces, 3 * size_t{c.block} + 17}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    const Bytes msg = pattern(r.len, 0x29);
    use_on_stack(c, r.use, pattern(c.block, 0x99), msg);  // the path's symbols resolved
    EXPECT_EQ(found_in(use_on_stack(c, r.use, key, msg), secrets), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Hashes, StackResidue, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
