// The HSM mutex at shutdown: VRK_Finalize never frees it under a holder, and
// answers with a core code, not the mutex layer's errno; the mutex it kept
// serves the next start-up (nothing leaks).
#include <gtest/gtest.h>

#include "core/integration/hsm_fixture.h"
#include "core_internal.h"

namespace zt {
namespace {

using HsmMutex = CoreHsm;

TEST_F(HsmMutex, FinalizeWhileHeldKeepsItAndSaysSo) {
  {
    const zeb::core::HsmLock held;
    ASSERT_TRUE(held.ok());
    testing::internal::CaptureStderr();  // the mutex layer names the refusal there
    EXPECT_EQ(VRK_Finalize(hsm), static_cast<uint32_t>(VRK_ERR_MUTEX_BAD));
    (void)testing::internal::GetCapturedStderr();
  }
  ASSERT_EQ(VRK_Initialize(&hsm), 0u);
  VRK_HSM_INFO info{};
  EXPECT_EQ(VRK_GetHsmInfo(hsm, &info), 0u);  // takes the mutex kept
}

}  // namespace
}  // namespace zt
