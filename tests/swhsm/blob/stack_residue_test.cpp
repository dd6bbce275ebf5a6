// A blob's MAC leaves nothing of the token's MAC key on the stack once the
// core call that computed it ends: the call runs on a thread whose stack this
// test owns (its thread-locals too, where the last MACs are kept until the
// call ends), and once the thread is gone the test looks through that stack
// for the key and the key's padded blocks, on each SHA-256 block function.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob/blob_mac.h"
#include "quarzel/testing.h"
#include "support/stack_residue.h"
#include "zeb/swhsm_services.h"

namespace {

using zt::stack_residue::add_pieces;
using zt::stack_residue::Bytes;
using zt::stack_residue::found_in;
using zt::stack_residue::Pieces;
using zt::stack_residue::run_on_stack;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

// true: the portable SHA-256 block function; false: the CPU's best.
class StackResidue : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { quarzel::testing::force_portable(quarzel::testing::Path::sha, GetParam()); }
  void TearDown() override { quarzel::testing::force_portable(quarzel::testing::Path::sha, false); }

  // One core call that checks a blob's MAC under `key` twice (the second
  // from what the call keeps), as an object read does.
  static Bytes core_call_on_stack(const Bytes& key) {
    const Bytes head = pattern(96, 0x11), data = pattern(300, 0x53);
    Bytes stack;
    run_on_stack(stack, [&] {
      uint8_t first[32], again[32];
      SWD_BeginCall();
      EXPECT_EQ(swd_blob::mac2(key.data(), head.data(), 96, data.data(), 300, first), 0u);
      EXPECT_EQ(swd_blob::mac2(key.data(), head.data(), 96, data.data(), 300, again), 0u);
      SWD_EndCall();
      EXPECT_EQ(Bytes(first, first + 32), Bytes(again, again + 32));
    });
    return stack;
  }
};

TEST_P(StackResidue, BlobMacLeavesNoMacKeyOnceTheCallEnds) {
  core_call_on_stack(pattern(32, 0x99));  // the path's symbols resolved
  const Bytes key = pattern(32, 0x42);
  const Bytes stack = core_call_on_stack(key);

  std::vector<Pieces> secrets{{"MacK", {}}, {"MacK ^ ipad", {}}, {"MacK ^ opad", {}}};
  add_pieces(secrets[0], key.data(), key.size(), 16);
  for (size_t i = 1; i <= 2; ++i) {
    Bytes padded = key;
    for (uint8_t& b : padded) b ^= i == 1 ? 0x36 : 0x5C;
    add_pieces(secrets[i], padded.data(), padded.size(), 16);
  }
  EXPECT_EQ(found_in(stack, secrets), "");
}

INSTANTIATE_TEST_SUITE_P(Sha256, StackResidue, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Portable" : "Cpu"); });

}  // namespace
