// No exception crosses a VRK_* entry point: with each allocation under the
// call failing in turn, the call answers a code (the host-memory code where
// the core itself allocates) and leaves the token usable.
#include <gtest/gtest.h>

#include "core/integration/hsm_fixture.h"
#include "support/fail_alloc.h"

namespace zt {
namespace {

TEST_F(CoreHsm, UserLoginSurvivesEveryFailingAllocation) {
  auto id = create_token();
  VRK_HANDLE h = token_session(id);
  bool host_memory = false;
  // The sweep returns how many runs it made; at least one must have run for the checks below to
  // mean anything.
  const long runs = sweep_allocation_failures(
      [&] { return VRK_LoginTokenNormalUserByPin(h, u8(kUserPin), len(kUserPin)); },
      [&](uint32_t rv, bool failed) {
        // Only a run in which no allocation was made to fail has to log in.
        if (!failed) {
          EXPECT_EQ(rv, VRK_OK);
        }
        // At least one run must answer the host-memory code, so the core's own allocations are
        // among those made to fail.
        host_memory |= rv == VRK_ERR_HOST_MEMORY;
        // A successful login is undone so that each run starts from a logged-out session.
        if (rv == VRK_OK) {
          ASSERT_EQ(VRK_LogoutTokenNormalUser(h), VRK_OK);
        } else {
          // After a failure the session must still answer and be idle: the token stays usable.
          VRK_SESSION_INFO info{};
          ASSERT_EQ(VRK_GetTokenSessionInfo(h, &info), VRK_OK);
          EXPECT_EQ(info.SessStatus, VRK_SESS_IDLE);  // nobody logged in after a failure
        }
      });
  EXPECT_GT(runs, 0);
  EXPECT_TRUE(host_memory);
}

TEST_F(CoreHsm, TokenInitialisedAgainSurvivesEveryFailingAllocation) {
  auto id = create_token();
  VRK_HANDLE su = token_session(id);
  // The super-user login is done once, before the sweep, so every run re-initialises through the
  // same session.
  ASSERT_EQ(VRK_LoginTokenSuperUserByPin(su, u8(kUserPin), len(kUserPin)), VRK_OK);
  bool host_memory = false;
  sweep_allocation_failures([&] { return VRK_InitToken(su, nullptr, 0, u8("anew"), 4); },
                            [&](uint32_t rv, bool failed) {
                              if (!failed) {
          EXPECT_EQ(rv, VRK_OK);
        }
                              host_memory |= rv == VRK_ERR_HOST_MEMORY;
                            });
  EXPECT_TRUE(host_memory);
}

TEST_F(CoreHsm, RestoreSurvivesEveryFailingAllocation) {
  auto id = create_token();
  VRK_HANDLE u = user_session(id);
  std::vector<uint8_t> backup(1024);
  uint32_t n = static_cast<uint32_t>(backup.size());
  // The backup is taken once; n goes in as the buffer's 1024 bytes and is then passed as the
  // length to every restore.
  ASSERT_EQ(VRK_BackupToken(u, u8(kUserPin), len(kUserPin), backup.data(), &n), VRK_OK);
  bool host_memory = false;
  sweep_allocation_failures([&] { return VRK_RestoreToken(u, u8(kUserPin), len(kUserPin), backup.data(), n); },
                            [&](uint32_t rv, bool failed) {
                              if (!failed) {
          EXPECT_EQ(rv, VRK_OK);
        }
                              host_memory |= rv == VRK_ERR_HOST_MEMORY;
                            });
  EXPECT_TRUE(host_memory);
  // Logging out and in again after the sweep shows the token still takes its PIN.
  ASSERT_EQ(VRK_LogoutTokenNormalUser(u), VRK_OK);
  EXPECT_EQ(VRK_LoginTokenNormalUserByPin(u, u8(kUserPin), len(kUserPin)), VRK_OK);
}

}  // namespace
}  // namespace zt
