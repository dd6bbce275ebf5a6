// C_SetPIN on the secure element: a wrong old PIN is CKR_PIN_INCORRECT, as
// on the software HSM and as at C_Login (the device's own answer used to
// reach the caller as CKR_PIN_INVALID), and changes nothing; a new PIN out
// of range is CKR_PIN_LEN_RANGE.
#include <string>

#include "support/p11_module.h"

namespace zt {
namespace {

class SetPinOnTestbed : public P11Test {
 protected:
  void SetUp() override {
    setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    P11Test::SetUp();
    add_token();
    initialize();
  }
  void TearDown() override {
    P11Test::TearDown();
    unsetenv("ZEB_TESTBED");
  }
};

TEST_F(SetPinOnTestbed, AWrongOldPinIsPinIncorrect) {
  const std::string fresh = "changed-pin-9";
  for (const CK_USER_TYPE who : {CKU_USER, CKU_SO}) {
    SCOPED_TRACE(who == CKU_USER ? "the user's PIN" : "the SO's PIN");
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, who), CKR_OK);
    EXPECT_EQ(p11->C_SetPIN(s, p11_bytes("wrong-old-pin"), 13, p11_bytes(fresh), fresh.size()), CKR_PIN_INCORRECT);
    EXPECT_EQ(p11->C_SetPIN(s, p11_bytes(kP11UserPin), 13, p11_bytes("short"), 5), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(p11->C_Logout(s), CKR_OK);
    EXPECT_EQ(login(s, who, fresh), CKR_PIN_INCORRECT);
    EXPECT_EQ(login(s, who), CKR_OK);
    ASSERT_EQ(p11->C_CloseSession(s), CKR_OK);
  }
}

}  // namespace
}  // namespace zt
