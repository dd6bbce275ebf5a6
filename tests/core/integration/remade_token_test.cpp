// A token session of the core stands on the token it was opened on. Once
// another process deletes the token or makes it anew (a reset's default
// token, a deletion and a creation under the same ID), the session is
// refused (VRK_CheckTokenSession, its login), its PIN is neither tried nor
// counted on the new token, and its close frees it. A PIN change elsewhere
// leaves it standing; a re-initialisation in this process ends every
// session of the token but the one that made it.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/integration/hsm_fixture.h"

using namespace zt;

namespace {

// Runs `body` in a child process on a start-up of its own, as another
// process of the HSM's folder would: its exit status (0 for success).
int in_other_process(const std::function<bool(VRK_HANDLE hsm)>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    VRK_ForgetParentState();
    uint8_t types[14] = {};
    uint8_t sns[14][16] = {};
    uint8_t labels[14][32] = {};
    uint32_t count = 0;
    VRK_HANDLE hsm = 0;
    if (VRK_ListHSMs(types, reinterpret_cast<VRK_UCHAR**>(sns), reinterpret_cast<VRK_UCHAR**>(labels), &count) != 0 ||
        count != 1 || VRK_Initialize(&hsm) != 0) {
      _exit(2);
    }
    const bool ok = body(hsm);
    (void)VRK_Finalize(hsm);
    _exit(ok ? 0 : 1);
  }
  int st = -1;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

VRK_HANDLE logged_in_admin(VRK_HANDLE hsm, const char* pin) {
  VRK_HANDLE a = 0;
  if (VRK_OpenHsmSession(hsm, &a) != 0 || VRK_LoginHsmAdminByPin(a, u8(pin), len(pin)) != 0) return 0;
  return a;
}

struct Remake {
  const char* name;
  std::function<bool(VRK_HANDLE hsm, const std::vector<uint8_t>& id)> run;
  bool token_left;  // a token stands under the old ID afterwards, with kUserPin
};

void PrintTo(const Remake& r, std::ostream* os) { *os << r.name; }

const Remake kRemakes[] = {
    {"Reset",
     [](VRK_HANDLE hsm, const std::vector<uint8_t>&) {
       const VRK_HANDLE a = logged_in_admin(hsm, kAdminPin);
       return a != 0 && VRK_ResetVrk(a) == 0;
     },
     false},
    {"Deleted",
     [](VRK_HANDLE hsm, const std::vector<uint8_t>& id) {
       const VRK_HANDLE a = logged_in_admin(hsm, kAdminPin);
       return a != 0 && VRK_DeleteToken(a, const_cast<uint8_t*>(id.data())) == 0;
     },
     false},
    {"DeletedAndCreatedUnderTheSameIdWithTheSamePin",
     [](VRK_HANDLE hsm, const std::vector<uint8_t>& id) {
       const VRK_HANDLE a = logged_in_admin(hsm, kAdminPin);
       if (a == 0 || VRK_DeleteToken(a, const_cast<uint8_t*>(id.data())) != 0) return false;
       // A list whose sequence was lost hands the ID out again.
       write_file("SwHsm/TknUser.list", "");
       std::vector<uint8_t> again(16);
       return VRK_CreateTknByPin(a, u8(kUserPin), len(kUserPin), again.data()) == 0 && again == id;
     },
     true},
};

// On the software HSM: a secure element tells a token made anew only by its
// refusal of the session in a command (see VRK_CheckTokenSession), so that
// these run on the software HSM alone (tests/CMakeLists.txt).
class CoreRemade : public CoreHsm {};
class CoreRemadeInAnotherProcess : public CoreHsm, public ::testing::WithParamInterface<Remake> {};

TEST_P(CoreRemadeInAnotherProcess, TheSessionIsRefused) {
  const Remake& r = GetParam();
  std::vector<uint8_t> id = create_token();
  const VRK_HANDLE user = user_session(id);
  const VRK_HANDLE idle = token_session(id);
  ASSERT_EQ(VRK_CheckTokenSession(user), VRK_OK);
  ASSERT_EQ(VRK_CheckTokenSession(idle), VRK_OK);

  ASSERT_EQ(in_other_process([&](VRK_HANDLE h) { return r.run(h, id); }), 0);

  EXPECT_EQ(VRK_CheckTokenSession(user), VRK_ERR_SESSION_HANDLE);
  // A wrong PIN on the idle session is neither tried nor counted.
  EXPECT_EQ(VRK_LoginTokenNormalUserByPin(idle, u8("wrong-pin-000"), 13), VRK_ERR_SESSION_HANDLE);
  EXPECT_EQ(VRK_CheckTokenSession(idle), VRK_ERR_SESSION_HANDLE);
  if (r.token_left) {
    VRK_TOKEN_INFO info{};
    ASSERT_EQ(VRK_GetTokenInfo(hsm, id.data(), &info), 0u);
    EXPECT_EQ(info.NormalUserLoginFailCount, 0);
    // A session opened now stands on the new token.
    const VRK_HANDLE fresh = user_session(id);
    EXPECT_EQ(VRK_CheckTokenSession(fresh), VRK_OK);
    EXPECT_EQ(VRK_CloseTokenSession(fresh), 0u);
  }
  EXPECT_EQ(VRK_CloseTokenSession(user), 0u);
  EXPECT_EQ(VRK_CloseTokenSession(idle), 0u);
  EXPECT_EQ(VRK_CheckTokenSession(user), VRK_ERR_SESSION_HANDLE);
}

INSTANTIATE_TEST_SUITE_P(Remakes, CoreRemadeInAnotherProcess, ::testing::ValuesIn(kRemakes),
                         [](const ::testing::TestParamInfo<Remake>& i) { return std::string(i.param.name); });

TEST_F(CoreHsm, SessionGoesOnWhenAnotherProcessChangesThePin) {
  std::vector<uint8_t> id = create_token();
  const VRK_HANDLE user = user_session(id);
  const VRK_HANDLE idle = token_session(id);
  ASSERT_EQ(in_other_process([&](VRK_HANDLE hsm) {
              VRK_HANDLE s = 0;
              return VRK_OpenTokenSession(hsm, id.data(), &s) == 0 &&
                     VRK_LoginTokenNormalUserByPin(s, u8(kUserPin), len(kUserPin)) == 0 &&
                     VRK_SetTokenNormalUserPin(s, u8("another-pin-01"), 14) == 0;
            }),
            0);
  EXPECT_EQ(VRK_CheckTokenSession(user), VRK_OK);
  EXPECT_EQ(VRK_CheckTokenSession(idle), VRK_OK);
  EXPECT_EQ(VRK_LoginTokenNormalUserByPin(idle, u8("another-pin-01"), 14), 0u);
}

// A re-initialisation (C_InitToken of an initialised token) makes the token
// anew: the session that made it goes on, every other session of it ends.
TEST_F(CoreRemade, ReinitialisedTokenEndsItsOtherSessions) {
  std::vector<uint8_t> id = create_token();
  const VRK_HANDLE user = user_session(id);
  const VRK_HANDLE so = token_session(id);
  ASSERT_EQ(VRK_LoginTokenSuperUserByPin(so, u8(kUserPin), len(kUserPin)), 0u);
  ASSERT_EQ(VRK_InitToken(so, nullptr, 0, u8("anew"), 4), 0u);
  EXPECT_EQ(VRK_CheckTokenSession(user), VRK_ERR_SESSION_HANDLE);
  EXPECT_EQ(VRK_CheckTokenSession(so), VRK_OK);
  EXPECT_EQ(VRK_SetTokenLabel(so, u8("made anew"), 9), 0u);
  EXPECT_EQ(VRK_SetTokenNormalUserPin(so, u8("new-user-pin-1"), 14), 0u);
}

}  // namespace
