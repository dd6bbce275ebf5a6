// The tool's deletion and reset on the secure element return only once a
// host's every look at its sessions has run out: the host takes the
// device's word that a session stands for 20 ms of its use, so a change
// that returned sooner would leave a session of a token it ended in use for
// the rest of that time. The change is made here in the module's own
// process, by the core's calls in the order the tool's call sequences make
// them (the tool's start-up, a program's or even an in-process one's, would
// outlast the 20 ms and hide a change that does not wait), with a step of
// the module's session taken right before the call that ends the token and
// right after it returned. Between the two stands only the call's own work,
// which must take well under the 20 ms where the call does not wait: the
// core of these calls reads each reply of the device at once
// (se::testing::skip_host_delay; the module keeps the host's fixed wait of
// 4 ms per command for its own steps), and the test bed refuses a reset's
// default token at once (--refuse-default-token): made, with its four
// commands and the device's own waits at each token file it writes, it would
// outlast the 20 ms by itself. The test bed keeps its files in memory:
// waiting for a disk, its own work would outlast the 20 ms too.
#include <gtest/gtest.h>
#include <pkcs11/pkcs11.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "module_child.h"
#include "se/testing.h"
#include "support/guarded_child.h"
#include "support/swapped_folder.h"
#include "support/testbed.h"
#include "tool_runner.h"
#include "zeb/vrk.h"

namespace zt {
namespace {

constexpr char kSn[] = "SE00000000000007";
constexpr char kAdminPin[] = "se-admin-pin-1";
constexpr char kSoPin[] = "se-so-pin-1234";
constexpr char kUserPin[] = "se-user-pin-1";

VRK_UCHAR* u(const char* s) { return reinterpret_cast<VRK_UCHAR*>(const_cast<char*>(s)); }

// A call that ends the tokens of a slot, made by the core's code in this
// process as the tool makes it (mt_api.cpp); the administrator's reset,
// which the tool does not make, as the core's callers make it.
enum class Kind { delete_token, reset, reset_by_sn };

struct Change {
  const char* name;
  Kind kind;
  CK_SLOT_ID ended;  // the device's first token is never deleted: the second one is
  VRK_RV answer;     // a reset's: the test bed's refusal of its default token
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

// The module's step on a digest under way.
CK_RV digest_step(CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s) {
  CK_BYTE part[] = "a part of the message";
  return p11->C_DigestUpdate(s, part, sizeof part);
}

// In the module's process: a digest under way on a session of the slot the
// change ends; the core's call that ends it, in the tool's sequence, with a
// step of the digest right before it (the device asked about the session
// then) and one right after it returned. 0 when the call answered as
// expected and that last step is refused; else 1, what happened said on
// standard error.
int go_on_right_after(CK_FUNCTION_LIST* p11, const Change& c) {
  CK_SESSION_HANDLE s = 0;
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  if (p11->C_Initialize(nullptr) != CKR_OK ||
      p11->C_OpenSession(c.ended, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
      p11->C_DigestInit(s, &sha256) != CKR_OK) {
    std::fputs("the module's session could not be set up\n", stderr);
    return 1;
  }
  se::testing::skip_host_delay(true);
  VRK_HANDLE hsm = 0, admin = 0;
  VRK_RV rv = VRK_Initialize(&hsm);
  if (rv == VRK_OK && c.kind != Kind::reset_by_sn) {
    rv = VRK_OpenHsmSession(hsm, &admin);
    if (rv == VRK_OK) rv = VRK_LoginHsmByPin(admin, u(kAdminPin), std::strlen(kAdminPin));
  }
  if (rv != VRK_OK) {
    std::fprintf(stderr, "the core's start-up: 0x%x\n", rv);
    return 1;
  }
  // Past the time the device's word on the session is taken for: the step
  // before the change asks it afresh.
  usleep(25 * 1000);
  if (const CK_RV before = digest_step(p11, s); before != CKR_OK) {
    std::fprintf(stderr, "the step before the change: 0x%lx\n", before);
    return 1;
  }
  VRK_TOKEN_ID second[VRK_ID_LEN] = {'T', 'k', 'n', '0', '2'};
  switch (c.kind) {
    case Kind::delete_token: rv = VRK_DeleteToken(admin, second); break;
    case Kind::reset: rv = VRK_ResetVrk(admin); break;
    case Kind::reset_by_sn: rv = VRK_ResetVrkBySn(hsm, u(kSn)); break;
  }
  const CK_RV after = digest_step(p11, s);
  if (admin != 0) (void)VRK_CloseHsmSession(admin);
  (void)VRK_Finalize(hsm);
  std::fprintf(stderr, "the change: 0x%x; the step after it: 0x%lx\n", rv, after);
  return rv == c.answer && after == CKR_SESSION_HANDLE_INVALID ? 0 : 1;
}

class ToolChangeOnTestbed : public ::testing::TestWithParam<Change> {
 protected:
  void SetUp() override {
    testbed_ = std::make_unique<Testbed>(
        SE_TESTBED_PATH, (dir_.path() / "state").string(), 5566,
        std::vector<std::string>{"--sn", kSn, "--admin-pin", kAdminPin, "--refuse-default-token"});
    for (int i = 0; i < 2; ++i) {
      const ToolRun r = run_tool({"create", "token", kAdminPin, kSoPin, kUserPin});
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
  }
  MemoryWorkDir dir_;
  std::unique_ptr<Testbed> testbed_;
};

TEST_P(ToolChangeOnTestbed, ASessionOfAnEndedTokenIsRefusedRightAfterTheChangeReturns) {
  const Change& c = GetParam();
  const GuardedRun r = run_guarded(
      [&](int fd) { return with_module(fd, [&](CK_FUNCTION_LIST* p11) { return go_on_right_after(p11, c); }); }, 60);
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.status, 0) << r.text;
}

// A reset ends the sessions of every token; its default token, refused,
// is its answer.
const Change kChanges[] = {
    {"DeleteToken", Kind::delete_token, 1, VRK_OK},
    {"ResetVrk", Kind::reset, 0, VRK_ERR_FAILED},
    {"ResetVrkBySn", Kind::reset_by_sn, 0, VRK_ERR_FAILED},
};

INSTANTIATE_TEST_SUITE_P(Changes, ToolChangeOnTestbed, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zt
