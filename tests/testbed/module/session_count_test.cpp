// The secure element's sessions all held by one client (the device has 20,
// for every client together): another client's C_OpenSession answers
// CKR_SESSION_COUNT, and `VELM_Tool create token` exits with the status
// and the line the README's table gives too many HSM sessions (128,
// SWD_ERR_HSM_SESS_FULL). They used to answer CKR_FUNCTION_FAILED, the
// tool blaming a busy file. Once the sessions are let go, both work.
#include <regex>
#include <string>

#include "pkcs11/host/kept_host.h"
#include "support/p11_module.h"

namespace zt {
namespace {

using kept::HostChild;

constexpr int kDeviceSessions = 20;

class SessionCountOnTestbed : public P11Test {
 protected:
  void SetUp() override {
    setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    P11Test::SetUp();
    add_token();
  }
  void TearDown() override {
    P11Test::TearDown();
    unsetenv("ZEB_TESTBED");
  }
};

// Runs the tool with its standard error taken: its exit status, and the
// line(s) it wrote there.
int tool_with_error(const std::vector<std::string>& args, std::string* err) {
  char path[] = "/tmp/zeb-tool-err-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return -1;
  const int saved = dup(2);
  dup2(fd, 2);
  const int status = run_velm_tool(args);
  dup2(saved, 2);
  close(saved);
  *err = read_file(path);
  close(fd);
  unlink(path);
  return status;
}

TEST_F(SessionCountOnTestbed, AnotherClientIsToldTooManySessionsAndTheToolItsStatus) {
  // The other client starts before the device is full.
  initialize();
  HostChild holder([&](HostChild& me) -> std::string {
    CK_FUNCTION_LIST_3_0* f = P11Module::get().list();
    if (CK_RV rv = f->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize answered " + kept::rv_text(rv);
    int held = 0;
    for (; held < kDeviceSessions; ++held) {
      CK_SESSION_HANDLE s = 0;
      const CK_RV rv = f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
      if (rv != CKR_OK) return "session " + std::to_string(held + 1) + ": C_OpenSession answered " + kept::rv_text(rv);
    }
    if (!me.step("holding")) return "not let go on";
    return f->C_Finalize(nullptr) == CKR_OK ? "" : "C_Finalize failed";
  });
  ASSERT_TRUE(holder.reached("holding")) << holder.finish().report;

  // The device counts every client's sessions.
  const CK_ULONG held = token_info().ulSessionCount;
  EXPECT_EQ(held, static_cast<CK_ULONG>(kDeviceSessions));
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_SESSION_COUNT);
  EXPECT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_SESSION_COUNT);
  EXPECT_EQ(token_info().ulSessionCount, held) << "a refused open left a session";

  std::string err;
  EXPECT_EQ(tool_with_error({"create", "token", kP11AdminPin, "so-pin-12345678", "user-pin-12345678"}, &err), 128)
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("err = 0x00000580 \\(SWD_ERR_HSM_SESS_FULL: too many HSM sessions\\)")))
      << err;
  EXPECT_EQ(err.find("busy"), std::string::npos) << err;

  holder.go();
  const HostChild::End end = holder.finish();
  EXPECT_FALSE(end.hung);
  EXPECT_EQ(end.report, "");
  // The sessions let go: both work again.
  ASSERT_EQ(p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(p11->C_CloseSession(s), CKR_OK);
  EXPECT_EQ(tool_with_error({"create", "token", kP11AdminPin, "so-pin-12345678", "user-pin-12345678"}, &err), 0)
      << err;
}

}  // namespace
}  // namespace zt
