// A slot names one token for the life of an initialisation. A host holds
// sessions on two tokens and another process deletes one of them: whatever
// the host calls next (nothing, C_GetSlotInfo, C_GetTokenInfo or
// C_OpenSession on the gone token's slot, or the count of slots), that slot
// stays a slot without a token, as a reader whose token was taken out:
// C_GetSlotInfo answers CKR_OK without CKF_TOKEN_PRESENT, every call that
// needs its token CKR_TOKEN_NOT_PRESENT, never with the other token's
// information or a session on it; the list of slots with a token leaves it
// out, and a token made after takes a new slot ID, never its. The other
// token's sessions keep their slot; C_CloseAllSessions on the gone slot
// ends what is left of that token's sessions (the 20 entries of the session
// table are free again) and leaves the other token's working, logged in.
// Every token shows the same serial number and label, so a host that took
// another token for the slot's would log in to it and sign with it. On the
// software HSM (slots 0 and 1, the first token deleted) and on the secure
// element (slots 1 and 2, the second token deleted: its first is never
// deleted).
#include <cstring>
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
    {"GetSlotInfo",
     [](CK_FUNCTION_LIST_3_0* p11, const Backend& b) {
       CK_SLOT_INFO info{};
       return p11->C_GetSlotInfo(b.gone, &info);
     },
     CKR_OK},
    {"GetTokenInfo",
     [](CK_FUNCTION_LIST_3_0* p11, const Backend& b) {
       CK_TOKEN_INFO info{};
       return p11->C_GetTokenInfo(b.gone, &info);
     },
     CKR_TOKEN_NOT_PRESENT},
    {"OpenSession",
     [](CK_FUNCTION_LIST_3_0* p11, const Backend& b) {
       CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
       return p11->C_OpenSession(b.gone, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
     },
     CKR_TOKEN_NOT_PRESENT},
    {"SlotCount",
     [](CK_FUNCTION_LIST_3_0* p11, const Backend&) {
       CK_ULONG n = 0;
       return p11->C_GetSlotList(CK_TRUE, nullptr, &n);
     },
     CKR_OK},
};

// A host on one back end, with its tokens made before start-up.
class GoneSlotHost : public P11Test {
 protected:
  virtual const Backend& backend() const = 0;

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

  // The slots C_GetSlotList offers, count and list.
  std::vector<CK_SLOT_ID> slot_list(CK_BBOOL present = CK_TRUE) {
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_GetSlotList(present, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n + 1);
    n = ids.size();
    EXPECT_EQ(p11->C_GetSlotList(present, ids.data(), &n), CKR_OK);
    ids.resize(n);
    return ids;
  }

  // What every call on a slot without its token answers, "" when each
  // answers as such a slot does.
  std::string answers_as_empty_slot(CK_SLOT_ID slot) {
    std::string said;
    const auto expect = [&](const char* call, CK_RV got, CK_RV want) {
      if (got != want) said += std::string(call) + " answered " + std::to_string(got) + "; ";
    };
    CK_SLOT_INFO info{};
    expect("C_GetSlotInfo", p11->C_GetSlotInfo(slot, &info), CKR_OK);
    if ((info.flags & CKF_TOKEN_PRESENT) != 0) said += "C_GetSlotInfo shows a token; ";
    CK_TOKEN_INFO token{};
    expect("C_GetTokenInfo", p11->C_GetTokenInfo(slot, &token), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE none = CK_INVALID_HANDLE;
    expect("C_OpenSession", p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &none),
           CKR_TOKEN_NOT_PRESENT);
    CK_ULONG n = 0;
    expect("C_GetMechanismList", p11->C_GetMechanismList(slot, nullptr, &n), CKR_TOKEN_NOT_PRESENT);
    CK_MECHANISM_INFO mech{};
    expect("C_GetMechanismInfo", p11->C_GetMechanismInfo(slot, CKM_SHA256, &mech), CKR_TOKEN_NOT_PRESENT);
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    expect("C_InitToken", p11->C_InitToken(slot, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1, label),
           CKR_TOKEN_NOT_PRESENT);
    expect("C_CloseAllSessions", p11->C_CloseAllSessions(slot), CKR_OK);
    return said;
  }
};

using Cell = std::tuple<Backend, Trigger>;

class GoneTokenSlotProcess : public GoneSlotHost, public ::testing::WithParamInterface<Cell> {
 protected:
  const Backend& backend() const override { return std::get<0>(GetParam()); }
  const Trigger& trigger() const { return std::get<1>(GetParam()); }
};

// A back end, and whether the host saw the gone token's slot without its
// token before it closes the slot's sessions.
class GoneSlotSessions : public GoneSlotHost, public ::testing::WithParamInterface<std::tuple<Backend, bool>> {
 protected:
  const Backend& backend() const override { return std::get<0>(GetParam()); }
  bool looked() const { return std::get<1>(GetParam()); }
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

TEST_P(GoneTokenSlotProcess, TheSlotStaysWithoutItsTokenAndTheOtherTokensSessionsGoOn) {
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

  // The gone token's slot holds no token now, and no call on it reaches
  // the other token; the gone token's session is no more.
  EXPECT_EQ(answers_as_empty_slot(b.gone), "");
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

  // The lists offer the slots of start-up but the gone one, which answers
  // as before; a token made now takes a new slot ID, never the gone one's.
  EXPECT_EQ(slot_list(), b.left);
  EXPECT_EQ(slot_list(CK_FALSE), b.left);
  EXPECT_EQ(answers_as_empty_slot(b.gone), "");
  ASSERT_EQ(run_velm_tool({"create", "token", kP11AdminPin, "so-pin-12345678", "new-user-pin-1"}), 0);
  std::vector<CK_SLOT_ID> now = b.left;
  now.push_back(b.kept + 1);
  EXPECT_EQ(slot_list(), now);
  const CK_SESSION_HANDLE fresh = open(b.kept + 1);
  EXPECT_EQ(login(fresh, CKU_USER, "new-user-pin-1"), CKR_OK);
  EXPECT_EQ(answers_as_empty_slot(b.gone), "");

  // The kept slot's C_CloseAllSessions closes its own sessions.
  EXPECT_EQ(p11->C_CloseAllSessions(b.kept), CKR_OK);
  CK_SESSION_INFO closed{};
  EXPECT_EQ(p11->C_GetSessionInfo(user, &closed), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11->C_GetSessionInfo(idle, &closed), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(session_info(fresh).slotID, b.kept + 1);
}

// The session table has 20 entries. Sessions of a token another process
// deletes hold theirs until their next call; C_CloseAllSessions on the gone
// token's slot ends them, called before any of them, whether or not the
// host saw the slot without its token first: the kept token then opens as
// many sessions as they held. (Nineteen: a secure element counts every
// process's sessions, the tool's among them.)
TEST_P(GoneSlotSessions, CloseAllSessionsOnTheGoneSlotFreesItsSessionsEntries) {
  const Backend& b = backend();
  initialize();
  constexpr int kHeld = 19;
  std::vector<CK_SESSION_HANDLE> doomed;
  for (int i = 0; i < kHeld; ++i) {
    doomed.push_back(open(b.gone, i % 2 == 0 ? CKF_SERIAL_SESSION | CKF_RW_SESSION : CKF_SERIAL_SESSION));
  }
  ASSERT_EQ(login(doomed[0]), CKR_OK);
  ASSERT_EQ(run_velm_tool({"delete", "token", kP11AdminPin, b.gone_token}), 0);
  if (looked()) {
    CK_SLOT_INFO info{};
    ASSERT_EQ(p11->C_GetSlotInfo(b.gone, &info), CKR_OK);
    ASSERT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
  }

  EXPECT_EQ(p11->C_CloseAllSessions(b.gone), CKR_OK);
  for (int i = 0; i < kHeld; ++i) {
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_OpenSession(b.kept, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK) << "session " << i;
  }
  for (const CK_SESSION_HANDLE s : doomed) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  }
  EXPECT_EQ(token_info(b.kept).ulSessionCount, static_cast<CK_ULONG>(kHeld));
}

INSTANTIATE_TEST_SUITE_P(Cells, GoneTokenSlotProcess,
                         ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::ValuesIn(kTriggers)),
                         [](const ::testing::TestParamInfo<Cell>& i) {
                           return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name;
                         });

INSTANTIATE_TEST_SUITE_P(Cells, GoneSlotSessions, ::testing::Combine(::testing::ValuesIn(kBackends), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Backend, bool>>& i) {
                           return std::string(std::get<0>(i.param).name) +
                                  (std::get<1>(i.param) ? "_SlotSeenEmpty" : "_SlotNotLookedAt");
                         });

}  // namespace
}  // namespace zt
