// The AES kernels leave no round key and no GHASH key on the stack: each mode
// runs on a thread whose stack this test owns, and once the thread is gone the
// test looks through that stack for every 16 bytes of the key schedule and of
// the hash key's powers. A kernel that holds more of them in registers than
// there are spills the rest to stack slots that nothing wipes.
#include <pthread.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "quarzel/gcm/gcm_paths.h"
#include "quarzel/blockcipher.h"
#include "quarzel/gcm.h"
#include "quarzel/port.h"

namespace zt {
namespace {

constexpr size_t kStack = 1 << 20;
constexpr size_t kBlocks = 41;  // the 16- and 8-block loops, then single blocks

using Bytes = std::vector<uint8_t>;

// Runs `fn` on a fresh thread whose stack is `stack` (zeroed first). The
// thread starts with this thread's vector registers, cleared first: they
// hold what the key set-up left, and this binary's dynamic linker saves every
// register on the stack of a thread that resolves a symbol lazily (the
// module clears them as each of its calls returns, see clear_vector_registers).
void run_on_stack(Bytes& stack, const std::function<void()>& fn) {
  stack.assign(kStack, 0);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack.data(), stack.size()), 0);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  quarzel::clear_vector_registers();
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  ASSERT_EQ(pthread_join(t, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// Every 16-byte piece of `secret` that is not all zero.
void add_pieces(std::set<Bytes>& to, const uint8_t* secret, size_t len) {
  for (size_t at = 0; at + 16 <= len; at += 16) {
    Bytes piece(secret + at, secret + at + 16);
    if (piece != Bytes(16, 0)) to.insert(piece);
  }
}

// The pieces found in `stack`.
size_t count_found(const Bytes& stack, const std::set<Bytes>& pieces) {
  size_t found = 0;
  for (const Bytes& p : pieces) {
    for (size_t i = 0; i + 16 <= stack.size(); ++i) {
      if (stack[i] == p[0] && std::memcmp(&stack[i], p.data(), 16) == 0) {
        ++found;
        break;
      }
    }
  }
  return found;
}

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
    std::set<Bytes> pieces;
    add_pieces(pieces, key.data(), key.size());
    add_pieces(pieces, ctx->round_key, sizeof ctx->round_key);
    Bytes out(in.size()), stack;
    run_on_stack(stack, [&] {
      uint32_t n = static_cast<uint32_t>(out.size());
      EXPECT_EQ(blockcipher_calc(ctx.get(), CIPHER_FLAG_IS_FINAL, static_cast<uint32_t>(in.size()), in.data(), &n,
                                 out.data()),
                0u);
    });
    if (look) {
      EXPECT_EQ(count_found(stack, pieces), 0u) << "of " << pieces.size() << " pieces of the key schedule";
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
    std::set<Bytes> pieces;
    add_pieces(pieces, key.data(), key.size());
    add_pieces(pieces, ctx->round_key, sizeof ctx->round_key);
    add_pieces(pieces, ctx->h_val, sizeof ctx->h_val);
    add_pieces(pieces, &ctx->h_pow[0][0], sizeof ctx->h_pow);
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
      EXPECT_EQ(count_found(stack, pieces), 0u) << "of " << pieces.size() << " pieces of the keys";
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
