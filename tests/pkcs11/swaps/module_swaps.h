// Root's application (the module, loaded with dlopen) in an HSM folder
// another user (uid 65534) owns, while the owner swaps one of his folders
// with his link to a copy of root's (support/swapped_folder.h): the HSM
// with token Tkn01, handed to the owner and kept aside so that every try
// starts from it.
#pragma once

#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>
#include <unistd.h>

#include <cstdarg>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/as_other_user.h"
#include "support/p11_module.h"
#include "support/swapped_folder.h"

namespace zt {

inline constexpr char kWrongPin[] = "wrong-pin-0000";
// The token's store folder and its store's.
inline const std::string kStoreOfHsm = std::string("Store/") + kP11HsmSn;
inline const std::string kStoreOfToken = kStoreOfHsm + "/Tkn01";

// C_Initialize and a read-write session on the first slot: CKR_OK, or the
// failing call's code.
inline CK_RV start_session(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE* s) {
  CK_RV rv = p11->C_Initialize(nullptr);
  if (rv != CKR_OK) return rv;
  CK_SLOT_ID slot = 0;
  CK_ULONG n = 1;
  rv = p11->C_GetSlotList(CK_TRUE, &slot, &n);
  if (rv == CKR_OK && n == 0) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv == CKR_OK) rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s);
  return rv;
}

inline CK_RV log_in(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& pin) {
  return p11->C_Login(s, CKU_USER, p11_bytes(pin), pin.size());
}

// A token data object of root's.
inline CK_RV create_note(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "root's note", value[] = "written by root";
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_LABEL, label, sizeof label - 1},
                      {CKA_VALUE, value, sizeof value - 1}};
  return p11->C_CreateObject(s, t, 4, h);
}

// In a child: says what went wrong; its exit status 1.
[[gnu::format(printf, 1, 2)]] inline int failed(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  return 1;
}

// The last `n` characters of a child's text (a module names what it refuses
// at every try).
inline std::string last_of(const std::string& text, size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

class ModuleInOwnersHsm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to another user";
    if (as_other_user([] { return 0; }) != 0) GTEST_SKIP() << "cannot become user " << kOtherUser << " here";
    if (std::getenv("ZEB_TESTBED") != nullptr) GTEST_SKIP() << "the test bed keeps no files of the module's";
    p11_ = P11Module::get().list();
    p11_set_log_level(5);
    dir_ = std::make_unique<MemoryWorkDir>();
    make_software_hsm(".");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(make_token(), "Tkn01");
    ASSERT_TRUE(give_tree_to_other_user());
    bed_ = std::make_unique<SwapBed>();
    ASSERT_TRUE(bed_->keep());
  }
  void TearDown() override {
    bed_.reset();
    dir_.reset();
  }

  CK_FUNCTION_LIST_3_0* p11_ = nullptr;
  std::unique_ptr<MemoryWorkDir> dir_;
  std::unique_ptr<SwapBed> bed_;
};

}  // namespace zt
