// A slot names one token for the life of an initialisation. A host holds
// sessions on two tokens and another process deletes one of them: whatever
// the host calls next (nothing, C_GetTokenInfo or C_OpenSession on the gone
// token's slot, or the count of slots), that slot answers
// CKR_SLOT_ID_INVALID, never with the other token's information or a
// session on it; the other token's sessions keep their slot; and
// C_CloseAllSessions on the gone slot leaves them working, logged in. Every
// token shows the same serial number and label, so a host that took another
// token for the slot's would log in to it and sign with it. On the software
// HSM (slots 0 and 1, the first token deleted) and on the secure element
// (slots 1 and 2, the second token deleted: its first is never deleted).
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/p11_module.h"

namespace zt {
namespace {

struct Backend {
  const char* name;
  bool secure_element;
  int tokens;               // made before start-up, slot i the i-th
  const char* gone_token;   // the one another process deletes
  CK_SLOT_ID gone;          // its slot
  CK_SLOT_ID kept;          // the slot of the token the host works on
  std::vector<CK_SLOT_ID> left;  // the slots the list offers after
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

const Backend kBackends[] = {
    {"SoftwareHsm", false, 2, "Tkn01", 0, 1, {1}},
    {"SecureElement", true, 3, "Tkn02", 1, 2, {0, 2}},
};

// The host's first call after the deletion, and what that call answers.
struct Trigger {
  const char* name;
  CK_RV (*call)(CK_FUNCTION_LIST_3_0* p11, const Backend& b);
  CK_RV answer;
};
void PrintTo(const Trigger& t, std::ostream* os) { *os << t.name; }

const Trigger kTriggers[] = {
    {"NoCall", [](CK_FUNCTION_LIST_3_0*, const Backend&) { return CKR_OK; }, CKR_OK},
    {"GetTokenInfo",
     [](CK_FUNCTION_LIST_3_0* p11, const Backend& b) {
       CK_TOKEN_INFO info{};
       return p11->C_GetTokenInfo(b.gone, &info);
     },
     CKR_SLOT_ID_INVALID},
    {"OpenSession",
     [](CK_FUNCTION_LIST_3_0* p11, const Backend& b) {
       CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
       return p11->C_OpenSession(b.gone, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
     },
     CKR_SLOT_ID_INVALID},
    {"SlotCount",
     [](CK_FUNCTION_LIST_3_0* p11, const Backend&) {
       CK_ULONG n = 0;
       return p11->C_GetSlotList(CK_TRUE, nullptr, &n);
     },
     CKR_OK},
};

using Cell = std::tuple<Backend, Trigger>;

class GoneTokenSlotProcess : public P11Test, public ::testing::WithParamInterface<Cell> {
 protected:
  void SetUp() override {
    if (backend().secure_element) {
      setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    } else {
      unsetenv("ZEB_TESTBED");
    }
    P11Test::SetUp();
    for (int i = 0; i < backend().tokens; ++i) add_token();
  }
  void TearDown() override {
    P11Test::TearDown();
    unsetenv("ZEB_TESTBED");
  }

  const Backend& backend() const { return std::get<0>(GetParam()); }
  const Trigger& trigger() const { return std::get<1>(GetParam()); }

  // The slots C_GetSlotList offers, count and list.
  std::vector<CK_SLOT_ID> slot_list() {
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n + 1);
    n = ids.size();
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }
};

// A signature with the key pair, checked with its public key.
CK_RV sign_and_verify(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv) {
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_BYTE digest[32] = {1, 2, 3};
  CK_BYTE sig[64];
  CK_ULONG n = sizeof sig;
  CK_RV rv = p11->C_SignInit(s, &ecdsa, priv);
  if (rv == CKR_OK) rv = p11->C_Sign(s, digest, sizeof digest, sig, &n);
  if (rv == CKR_OK) rv = p11->C_VerifyInit(s, &ecdsa, pub);
  if (rv == CKR_OK) rv = p11->C_Verify(s, digest, sizeof digest, sig, n);
  return rv;
}

TEST_P(GoneTokenSlotProcess, TheSlotIsNoMoreAndTheOtherTokensSessionsGoOn) {
  const Backend& b = backend();
  initialize();
  // The kept token: a logged-in session with a key pair of its own, and a
  // public one; the token that goes: a logged-in session.
  const CK_SESSION_HANDLE user = open(b.kept);
  ASSERT_EQ(login(user), CKR_OK);
  static CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE pub_template[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(p11->C_GenerateKeyPair(user, &gen, pub_template, 1, nullptr, 0, &pub, &priv), CKR_OK);
  const CK_SESSION_HANDLE idle = open(b.kept, CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE doomed = open(b.gone);
  ASSERT_EQ(login(doomed), CKR_OK);

  ASSERT_EQ(run_velm_tool({"delete", "token", kP11AdminPin, b.gone_token}), 0);
  EXPECT_EQ(trigger().call(p11, b), trigger().answer);

  // The kept sessions are where they were opened.
  EXPECT_EQ(session_info(user).slotID, b.kept);
  EXPECT_EQ(session_info(idle).slotID, b.kept);

  // The gone token's slot names no token now, and no call on it reaches
  // the other token.
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11->C_GetTokenInfo(b.gone, &info), CKR_SLOT_ID_INVALID);
  CK_SLOT_INFO slot{};
  EXPECT_EQ(p11->C_GetSlotInfo(b.gone, &slot), CKR_SLOT_ID_INVALID);
  CK_SESSION_HANDLE none = CK_INVALID_HANDLE;
  EXPECT_EQ(p11->C_OpenSession(b.gone, CKF_SERIAL_SESSION, nullptr, nullptr, &none), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(p11->C_CloseAllSessions(b.gone), CKR_SLOT_ID_INVALID);
  CK_SESSION_INFO gone{};
  EXPECT_EQ(p11->C_GetSessionInfo(doomed, &gone), CKR_SESSION_HANDLE_INVALID);

  // The other token's sessions go on: logged in, with the key they made.
  const CK_SESSION_INFO after = session_info(user);
  EXPECT_EQ(after.slotID, b.kept);
  EXPECT_EQ(after.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(sign_and_verify(p11, user, pub, priv), CKR_OK);
  EXPECT_EQ(session_info(idle).state, CKS_RO_PUBLIC_SESSION);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 0;
  ASSERT_EQ(p11->C_FindObjectsInit(idle, nullptr, 0), CKR_OK);
  EXPECT_EQ(p11->C_FindObjects(idle, found, 4, &n), CKR_OK);
  EXPECT_EQ(p11->C_FindObjectsFinal(idle), CKR_OK);
  EXPECT_EQ(token_info(b.kept).ulSessionCount, 2u);

  // The list offers the slots of start-up but the gone one, and the kept
  // slot's C_CloseAllSessions closes its own sessions.
  EXPECT_EQ(slot_list(), b.left);
  EXPECT_EQ(p11->C_CloseAllSessions(b.kept), CKR_OK);
  CK_SESSION_INFO closed{};
  EXPECT_EQ(p11->C_GetSessionInfo(user, &closed), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11->C_GetSessionInfo(idle, &closed), CKR_SESSION_HANDLE_INVALID);
}

INSTANTIATE_TEST_SUITE_P(Cells, GoneTokenSlotProcess,
                         ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kTriggers)),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

}  // namespace
}  // namespace zt

