// The AES kernels leave no round key and no GHASH key on the stack: each mode
// runs on a thread whose stack this test owns, and once the thread is gone the
// test looks through that stack for every 16 bytes of the key schedule and of
// the hash key's powers. A kernel that holds more of them in registers than
// there are spills the rest to stack slots that nothing wipes.
#include <memory>
#include <vector>

#include "quarzel/gcm/gcm_paths.h"
#include "quarzel/blockcipher.h"
#include "quarzel/gcm.h"
#include "support/stack_residue.h"

namespace zt {
namespace {

using stack_residue::add_pieces;
using stack_residue::Bytes;
using stack_residue::found_in;
using stack_residue::Pieces;
using stack_residue::run_on_stack;

constexpr size_t kBlocks = 41;  // the 16- and 8-block loops, then single blocks

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

struct ModeCase {
  const char* name;
  cipher_mode_t mode;
  cipher_dir_t dir;
};

constexpr ModeCase kModes[] = {
    {"ECB encryption", CIPHER_MODE_ECB, CIPHER_DIR_ENC}, {"ECB decryption", CIPHER_MODE_ECB, CIPHER_DIR_DEC},
    {"CBC encryption", CIPHER_MODE_CBC, CIPHER_DIR_ENC}, {"CBC decryption", CIPHER_MODE_CBC, CIPHER_DIR_DEC},
    {"CTR", CIPHER_MODE_CTR, CIPHER_DIR_ENC},
};

class StackResidue : public GcmPathTest {};

// Every mode once on a thread, with another key: the symbols its path calls
// are resolved before the runs that are looked at.
void modes_once(uint8_t key_seed, bool look) {
  const Bytes key = pattern(32, key_seed), iv = pattern(16, 0x77), in = pattern(16 * kBlocks, 0x05);
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.name);
    auto ctx = std::make_unique<blockcipher_ctx_t>();
    ASSERT_EQ(blockcipher_init(ctx.get(), CIPHER_TYPE_AES256, m.mode, m.dir, 32, key.data(), 16, iv.data()), 0u);
    Pieces pieces{"the key schedule", {}};
    add_pieces(pieces, key.data(), key.size(), 16);
    add_pieces(pieces, ctx->round_key, sizeof ctx->round_key, 16);
    Bytes out(in.size()), stack;
    run_on_stack(stack, [&] {
      uint32_t n = static_cast<uint32_t>(out.size());
      EXPECT_EQ(blockcipher_calc(ctx.get(), CIPHER_FLAG_IS_FINAL, static_cast<uint32_t>(in.size()), in.data(), &n,
                                 out.data()),
                0u);
    });
    if (look) {
      EXPECT_EQ(found_in(stack, {pieces}), "");
    }
  }
}

TEST_P(StackResidue, BlockCipherModesLeaveNoRoundKey) {
  modes_once(0x99, false);
  modes_once(0x31, true);
}

void gcm_once(uint8_t key_seed, bool look) {
  const Bytes key = pattern(32, key_seed), iv = pattern(12, 0x13), in = pattern(16 * kBlocks, 0x29);
  for (const cipher_dir_t dir : {CIPHER_DIR_ENC, CIPHER_DIR_DEC}) {
    SCOPED_TRACE(dir == CIPHER_DIR_ENC ? "encryption" : "decryption");
    auto ctx = std::make_unique<gcm_ctx_t>();
    ASSERT_EQ(gcm_init(ctx.get(), CIPHER_TYPE_AES256, 32, key.data(), 12, iv.data(), 0, nullptr), 0u);
    Pieces pieces{"the keys", {}};
    add_pieces(pieces, key.data(), key.size(), 16);
    add_pieces(pieces, ctx->round_key, sizeof ctx->round_key, 16);
    add_pieces(pieces, ctx->h_val, sizeof ctx->h_val, 16);
    add_pieces(pieces, &ctx->h_pow[0][0], sizeof ctx->h_pow, 16);
    Bytes out(in.size()), stack;
    run_on_stack(stack, [&] {
      uint32_t n = static_cast<uint32_t>(out.size());
      const uint32_t len = static_cast<uint32_t>(in.size());
      if (dir == CIPHER_DIR_ENC) {
        EXPECT_EQ(gcm_auth_enc_update(ctx.get(), len, in.data(), &n, out.data()), 0u);
      } else {
        EXPECT_EQ(gcm_auth_dec_update(ctx.get(), len, in.data(), &n, out.data()), 0u);
      }
    });
    if (look) {
      EXPECT_EQ(found_in(stack, {pieces}), "");
    }
  }
}

TEST_P(StackResidue, GcmLeavesNoRoundKeyOrHashKey) {
  gcm_once(0x99, false);
  gcm_once(0x42, true);
}

ZT_INSTANTIATE_GCM_PATHS(StackResidue);

}  // namespace
}  // namespace zt
