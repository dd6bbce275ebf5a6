// The module on the secure-element test bed, as clients see it: a session
// whose token another process makes anew on the device (VELM_Tool reset, or
// delete token and create token) is refused by the device, which the module
// asks at the session's next call, answers CKR_SESSION_HANDLE_INVALID from
// then on, and reaches nothing of the new token; a session opened at once on
// the new token's slot stands on the new token (a token of another ID has a
// slot of its own, offered once the slot list is read again). The host has no cheaper mark of a
// token made anew there: the device keeps the keys that tell it. A
// re-initialisation by another process is refused while a session is open
// (the device counts every process's sessions).
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>

#include "support/guarded_child.h"
#include "support/p11_module.h"

namespace zt {
namespace {

constexpr char kNewPin[] = "new-user-pin-5678";

class SessionsOnTestbed : public P11Test {
 protected:
  void SetUp() override {
    setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    P11Test::SetUp();
  }
};

CK_RV make_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& value, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string v = value;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_VALUE, v.data(), v.size()}};
  return p11->C_CreateObject(s, t, 3, h);
}

std::string value_of(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_RV* rv) {
  char buf[128] = {};
  CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
  *rv = p11->C_GetAttributeValue(s, h, &a, 1);
  return *rv == CKR_OK ? std::string(buf, a.ulValueLen) : std::string();
}

// A way to make the token of `slot` anew; the new token takes that row of
// the token list (its slot in a new process), and `slot_after` in the
// process that held the old one.
struct Remake {
  const char* name;
  CK_SLOT_ID slot;
  CK_SLOT_ID slot_after;
  std::function<std::string()> run;  // the new token's user PIN
};

void PrintTo(const Remake& r, std::ostream* os) { *os << r.name; }

std::string reset_by_tool() {
  EXPECT_EQ(run_velm_tool({"reset"}), 0);
  std::string out;
  EXPECT_EQ(run_velm_tool({"get", "token", "info", "Tkn01"}, &out), 0);
  std::smatch m;
  const std::regex sn("Token SN: *([0-9]+)");
  EXPECT_TRUE(std::regex_search(out, m, sn)) << out;
  return m.size() > 1 ? m[1].str() : std::string();
}

// The device's first token is never deleted: the second one is.
std::string deleted_and_created() {
  EXPECT_EQ(run_velm_tool({"delete", "token", kP11AdminPin, "Tkn02"}), 0);
  EXPECT_EQ(run_velm_tool({"create", "token", kP11AdminPin, "new-so-pin-5678", kNewPin}), 0);
  return kNewPin;
}

class RemadeOnTestbedProcess : public SessionsOnTestbed, public ::testing::WithParamInterface<Remake> {};

TEST_P(RemadeOnTestbedProcess, TheDeviceRefusesTheOldSessionAndANewOneOpensAtOnce) {
  add_token();
  add_token();
  initialize();
  const CK_SLOT_ID slot = GetParam().slot;
  const CK_SESSION_HANDLE old = open(slot);
  ASSERT_EQ(login(old), CKR_OK);
  CK_OBJECT_HANDLE data = 0;
  ASSERT_EQ(make_data(p11, old, "the old token's secret", &data), CKR_OK);

  const std::string pin = GetParam().run();
  ASSERT_FALSE(HasFailure());
  // Another process fills the new token as the old one was filled.
  const GuardedRun run = run_guarded(
      [&](int) {
        if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
        CK_SESSION_HANDLE s = 0;
        CK_OBJECT_HANDLE h = 0;
        if (p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 2;
        if (p11->C_Login(s, CKU_USER, p11_bytes(pin), pin.size()) != CKR_OK) return 3;
        if (make_data(p11, s, "the new token's secret", &h) != CKR_OK) return 4;
        return p11->C_Finalize(nullptr) == CKR_OK ? 0 : 5;
      },
      60);
  ASSERT_EQ(run.status, 0) << run.text;

  CK_RV rv = CKR_OK;
  EXPECT_EQ(value_of(p11, old, data, &rv), "");
  EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11->C_CloseSession(old), CKR_SESSION_HANDLE_INVALID);

  if (GetParam().slot_after != slot) {
    // The old token's slot holds no token; the new token's is offered when
    // the slot list is read again.
    CK_SESSION_HANDLE none = 0;
    EXPECT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG count = 0;
    ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
  }
  const CK_SESSION_HANDLE s = open(GetParam().slot_after);
  EXPECT_EQ(session_info(s).state, CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(login(s, CKU_USER, pin), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  ASSERT_EQ(p11->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  ASSERT_EQ(p11->C_FindObjects(s, found, 4, &n), CKR_OK);
  ASSERT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(value_of(p11, s, found[0], &rv), "the new token's secret");
}

// A secure element keeps a token's keys through C_InitToken, but counts
// every process's sessions: another process's re-initialisation is refused
// while a session is open, and the session goes on.
TEST_F(SessionsOnTestbed, InitTokenFromAnotherProcessIsRefusedWhileASessionIsOpen) {
  add_token();
  initialize();
  const CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  CK_OBJECT_HANDLE data = 0;
  ASSERT_EQ(make_data(p11, s, "kept", &data), CKR_OK);
  const GuardedRun run = run_guarded(
      [&](int) {
        if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
        CK_UTF8CHAR label[32];
        std::memset(label, ' ', sizeof label);
        const CK_RV rv = p11->C_InitToken(0, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1, label);
        (void)p11->C_Finalize(nullptr);
        return rv == CKR_SESSION_EXISTS ? 0 : 2;
      },
      60);
  EXPECT_EQ(run.status, 0) << run.text;
  CK_RV rv = CKR_OK;
  EXPECT_EQ(value_of(p11, s, data, &rv), "kept");
  EXPECT_EQ(rv, CKR_OK);
}

const Remake kRemakes[] = {
    {"ResetByTheTool", 0, 0, reset_by_tool},
    {"DeletedAndCreated", 1, 2, deleted_and_created},
};

INSTANTIATE_TEST_SUITE_P(Remakes, RemadeOnTestbedProcess, ::testing::ValuesIn(kRemakes),
                         [](const ::testing::TestParamInfo<Remake>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zt
