// A session belongs to the token it was opened on. Once another process
// makes that token anew (VELM_Tool reset; C_InitToken and C_InitPIN;
// VELM_Tool delete token and create token), every call on the session, on
// its login and on its object handles answers CKR_SESSION_HANDLE_INVALID,
// and a session opened at once on the new token's slot stands on it, with
// no login: the slot of a token of the same ID, or the slot the slot list
// offers once read again for a token of another ID (the old slot answers
// that it is no more). A PIN change or an unlock from another process changes the
// token, not which token it is: the session and its handles go on.
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/guarded_child.h"
#include "support/p11_module.h"

namespace zt {
namespace {

constexpr char kNewPin[] = "new-user-pin-5678";
constexpr char kNewSoPin[] = "new-so-pin-5678";
constexpr char kOldValue[] = "the old token's secret";
constexpr char kNewValue[] = "the new token's secret";

CK_BBOOL kTrue = CK_TRUE;

// A data object holding `value`, on the token unless `token` is false.
CK_RV make_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& value, CK_OBJECT_HANDLE* h,
                CK_BBOOL token = CK_TRUE) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  std::string v = value;
  CK_ATTRIBUTE t[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &token, sizeof token}, {CKA_VALUE, v.data(), v.size()}};
  return p11->C_CreateObject(s, t, 3, h);
}

// A token EC P-256 key pair.
CK_RV make_pair(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv) {
  static CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE pt[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_TOKEN, &kTrue, sizeof kTrue}};
  CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &kTrue, sizeof kTrue}};
  CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  return p11->C_GenerateKeyPair(s, &m, pt, 2, kt, 1, pub, priv);
}

std::string value_of(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_RV* rv) {
  char buf[128] = {};
  CK_ATTRIBUTE a{CKA_VALUE, buf, sizeof buf};
  *rv = p11->C_GetAttributeValue(s, h, &a, 1);
  return *rv == CKR_OK ? std::string(buf, a.ulValueLen) : std::string();
}

// The handles a find without a template finds.
std::vector<CK_OBJECT_HANDLE> find_all(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  std::vector<CK_OBJECT_HANDLE> out;
  EXPECT_EQ(p11->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE h[16];
  CK_ULONG n = 0;
  EXPECT_EQ(p11->C_FindObjects(s, h, 16, &n), CKR_OK);
  EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
  out.assign(h, h + n);
  return out;
}

// In a child process: the module started afresh, `body` run on it, and
// C_Finalize. The child's exit status is 0, or the failing step's number
// (its code named on the report descriptor).
using ChildBody = std::function<int(CK_FUNCTION_LIST_3_0*, int fd)>;
GuardedRun in_child(const ChildBody& body) {
  return run_guarded(
      [&](int fd) {
        CK_FUNCTION_LIST_3_0* p11 = P11Module::get().list();
        if (p11->C_Initialize(nullptr) != CKR_OK) return 90;
        const int rc = body(p11, fd);
        (void)p11->C_Finalize(nullptr);
        return rc;
      },
      60);
}

// A step of a child: its number when `rv` is a failure, said on `fd`.
int step(int fd, int n, CK_RV rv) {
  if (rv == CKR_OK) return 0;
  dprintf(fd, "step %d: 0x%lx\n", n, rv);
  return n;
}

#define CHILD_STEP(fd, n, call)                                                    \
  do {                                                                             \
    if (const int child_rc_ = step(fd, n, call); child_rc_ != 0) return child_rc_; \
  } while (0)

// Another process fills the token now in slot 0, logged in with `pin`, as
// this process filled the old one: the same objects in the same order, so
// that the old handles would name them.
void fill_new_token(const std::string& pin) {
  const GuardedRun run = in_child([&](CK_FUNCTION_LIST_3_0* p11, int fd) {
    CK_SESSION_HANDLE s = 0;
    CHILD_STEP(fd, 1, p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CHILD_STEP(fd, 2, p11->C_Login(s, CKU_USER, p11_bytes(pin), pin.size()));
    CK_OBJECT_HANDLE data = 0, pub = 0, priv = 0;
    CHILD_STEP(fd, 3, make_data(p11, s, kNewValue, &data));
    CHILD_STEP(fd, 4, make_pair(p11, s, &pub, &priv));
    return 0;
  });
  ASSERT_EQ(run.status, 0) << run.text;
}

// The token's serial number, as the tool gives it.
std::string token_sn(const std::string& id) {
  std::string out;
  EXPECT_EQ(run_velm_tool({"get", "token", "info", id}, &out), 0);
  std::smatch m;
  const std::regex sn("Token SN: *([0-9]+)");
  EXPECT_TRUE(std::regex_search(out, m, sn)) << out;
  return m.size() > 1 ? m[1].str() : std::string();
}

// The ways another process makes the token of slot 0 anew; each gives the
// user PIN of the new token. `new_id`: the new token has another token ID,
// and so a slot of its own.
struct Remake {
  const char* name;
  std::function<std::string()> run;
  bool new_id = false;
};

void PrintTo(const Remake& r, std::ostream* os) { *os << r.name; }

std::string reset_by_tool() {
  EXPECT_EQ(run_velm_tool({"reset"}), 0);
  // The reset's default token: its user PIN is its serial number.
  return token_sn("Tkn01");
}

std::string reinitialised_in_a_child() {
  const GuardedRun run = in_child([](CK_FUNCTION_LIST_3_0* p11, int fd) {
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "remade", 6);
    CHILD_STEP(fd, 1, p11->C_InitToken(0, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1, label));
    CK_SESSION_HANDLE s = 0;
    CHILD_STEP(fd, 2, p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CHILD_STEP(fd, 3, p11->C_Login(s, CKU_SO, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1));
    CHILD_STEP(fd, 4, p11->C_InitPIN(s, p11_bytes(kNewPin), sizeof kNewPin - 1));
    return 0;
  });
  EXPECT_EQ(run.status, 0) << run.text;
  return kNewPin;
}

std::string deleted_and_created(bool same_id) {
  std::string out;
  EXPECT_EQ(run_velm_tool({"delete", "token", kP11AdminPin, "Tkn01"}), 0);
  // A list whose sequence was lost (one put back from a backup) hands the
  // freed ID out again.
  if (same_id) write_file("SwHsm/TknUser.list", "");
  EXPECT_EQ(run_velm_tool({"create", "token", kP11AdminPin, kNewSoPin, kNewPin}, &out), 0);
  EXPECT_NE(out.find(same_id ? "token id : Tkn01" : "token id : Tkn02"), std::string::npos) << out;
  return kNewPin;
}

const Remake kRemakes[] = {
    {"ResetByTheTool", reset_by_tool},
    {"InitTokenAndInitPin", reinitialised_in_a_child},
    {"DeletedAndCreatedUnderTheSameId", [] { return deleted_and_created(true); }},
    {"DeletedAndCreatedUnderANewId", [] { return deleted_and_created(false); }, true},
};

class RemadeTokenProcess : public P11Test, public ::testing::WithParamInterface<Remake> {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
    initialize();
  }

  // A logged-in read/write session of the token in slot 0.
  CK_SESSION_HANDLE user_session(const std::string& pin = kP11UserPin) {
    const CK_SESSION_HANDLE s = open();
    EXPECT_EQ(login(s, CKU_USER, pin), CKR_OK);
    return s;
  }

  // The new token's slot in this process: slot 0 for a token of the same
  // ID; for one of another ID, slot 0 is a slot without a token and the
  // slot list, read again, offers the new token under the next slot ID.
  CK_SLOT_ID new_token_slot() {
    if (!GetParam().new_id) return 0;
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
    CK_ULONG n = 0;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    CK_SLOT_ID ids[4] = {};
    n = 4;
    EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + n), std::vector<CK_SLOT_ID>{1});
    return 1;
  }
};

// Every kind of call on a session of the old token, each the first call on
// a session of its own: none reaches the new token, each answers that the
// session is no more.
TEST_P(RemadeTokenProcess, EveryCallOnTheOldSessionIsRefused) {
  struct Probe {
    const char* name;
    std::function<CK_RV(CK_SESSION_HANDLE)> call;
  };
  CK_OBJECT_HANDLE data = 0, pub = 0, priv = 0, object = 0;
  const CK_SESSION_HANDLE maker = user_session();
  ASSERT_EQ(make_data(p11, maker, kOldValue, &data), CKR_OK);
  ASSERT_EQ(make_pair(p11, maker, &pub, &priv), CKR_OK);
  ASSERT_EQ(make_data(p11, maker, "session object", &object, CK_FALSE), CKR_OK);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  const Probe probes[] = {
      {"C_GetAttributeValue", [&](CK_SESSION_HANDLE s) {
         CK_RV rv = CKR_OK;
         (void)value_of(p11, s, data, &rv);
         return rv;
       }},
      {"C_GetAttributeValue of the public key", [&](CK_SESSION_HANDLE s) {
         CK_BYTE point[80];
         CK_ATTRIBUTE a{CKA_EC_POINT, point, sizeof point};
         return p11->C_GetAttributeValue(s, pub, &a, 1);
       }},
      {"C_SignInit", [&](CK_SESSION_HANDLE s) { return p11->C_SignInit(s, &ecdsa, priv); }},
      {"C_FindObjectsInit", [&](CK_SESSION_HANDLE s) { return p11->C_FindObjectsInit(s, nullptr, 0); }},
      {"C_CreateObject", [&](CK_SESSION_HANDLE s) {
         CK_OBJECT_HANDLE h = 0;
         return make_data(p11, s, "written after the remake", &h);
       }},
      {"C_DestroyObject", [&](CK_SESSION_HANDLE s) { return p11->C_DestroyObject(s, data); }},
      {"C_GetObjectSize", [&](CK_SESSION_HANDLE s) {
         CK_ULONG n = 0;
         return p11->C_GetObjectSize(s, data, &n);
       }},
      {"C_GetSessionInfo", [&](CK_SESSION_HANDLE s) {
         CK_SESSION_INFO info{};
         return p11->C_GetSessionInfo(s, &info);
       }},
      {"C_DigestInit", [&](CK_SESSION_HANDLE s) { return p11->C_DigestInit(s, &sha); }},
      {"C_GenerateRandom", [&](CK_SESSION_HANDLE s) {
         CK_BYTE r[8];
         return p11->C_GenerateRandom(s, r, sizeof r);
       }},
      {"C_Logout", [&](CK_SESSION_HANDLE s) { return p11->C_Logout(s); }},
      {"C_SetPIN", [&](CK_SESSION_HANDLE s) {
         return p11->C_SetPIN(s, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1, p11_bytes(kNewPin),
                              sizeof kNewPin - 1);
       }},
      {"C_CloseSession", [&](CK_SESSION_HANDLE s) { return p11->C_CloseSession(s); }},
  };
  std::vector<CK_SESSION_HANDLE> sessions;
  for (size_t i = 0; i < std::size(probes); ++i) sessions.push_back(user_session());
  // A public session of the old token: its login would be the new token's.
  const CK_SESSION_HANDLE idle = open();

  const std::string pin = GetParam().run();
  ASSERT_FALSE(HasFailure());
  fill_new_token(pin);

  for (size_t i = 0; i < std::size(probes); ++i) {
    EXPECT_EQ(probes[i].call(sessions[i]), CKR_SESSION_HANDLE_INVALID) << probes[i].name;
    // Gone for good: a second call finds no such session either.
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11->C_GetSessionInfo(sessions[i], &info), CKR_SESSION_HANDLE_INVALID) << probes[i].name;
  }
  EXPECT_EQ(login(idle, CKU_USER, pin), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11->C_CloseSession(maker), CKR_SESSION_HANDLE_INVALID);
  // Nothing of the old sessions is left holding the token.
  EXPECT_EQ(token_info(new_token_slot()).ulSessionCount, 0u);
}

// A session opened at once on the new token's slot is on the new token: it
// starts with no login, the old PIN does not open it, and it sees the new
// token's objects only.
TEST_P(RemadeTokenProcess, ANewSessionOpensAtOnceOnTheNewToken) {
  const CK_SESSION_HANDLE old = user_session();
  CK_OBJECT_HANDLE data = 0;
  ASSERT_EQ(make_data(p11, old, kOldValue, &data), CKR_OK);

  const std::string pin = GetParam().run();
  ASSERT_FALSE(HasFailure());
  fill_new_token(pin);

  const CK_SLOT_ID slot = new_token_slot();
  CK_SESSION_HANDLE s = 0;
  ASSERT_EQ(p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(session_info(s).state, CKS_RW_PUBLIC_SESSION);
  EXPECT_TRUE(find_all(p11, s).empty());
  EXPECT_EQ(login(s, CKU_USER, kP11UserPin), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(s, CKU_USER, pin), CKR_OK);
  const auto found = find_all(p11, s);
  EXPECT_EQ(found.size(), 3u);
  std::vector<std::string> values;
  for (CK_OBJECT_HANDLE h : found) {
    CK_RV rv = CKR_OK;
    const std::string v = value_of(p11, s, h, &rv);
    if (rv == CKR_OK) values.push_back(v);
  }
  EXPECT_EQ(values, std::vector<std::string>{kNewValue});
  // The old session is gone with its token.
  CK_RV rv = CKR_OK;
  (void)value_of(p11, old, data, &rv);
  EXPECT_EQ(rv, CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(token_info(slot).ulSessionCount, 1u);
  EXPECT_EQ(session_info(s).slotID, slot);
}

INSTANTIATE_TEST_SUITE_P(Remakes, RemadeTokenProcess, ::testing::ValuesIn(kRemakes),
                         [](const ::testing::TestParamInfo<Remake>& i) { return std::string(i.param.name); });

// What changes a token without making it anew, done by another process: the
// session keeps its login and its handles, and signs with the same key.
struct Change {
  const char* name;
  std::function<void()> run;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

void change_user_pin() {
  const GuardedRun run = in_child([](CK_FUNCTION_LIST_3_0* p11, int fd) {
    CK_SESSION_HANDLE s = 0;
    CHILD_STEP(fd, 1, p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CHILD_STEP(fd, 2, p11->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1));
    CHILD_STEP(fd, 3, p11->C_SetPIN(s, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1, p11_bytes(kNewPin),
                                    sizeof kNewPin - 1));
    return 0;
  });
  EXPECT_EQ(run.status, 0) << run.text;
}

void change_so_pin() {
  EXPECT_EQ(run_velm_tool({"change", "token_su", "pin", "Tkn01", kP11UserPin, kNewSoPin}), 0);
}

// Wrong PINs lock the user out; the SO unlocks the token with the tool.
void lock_and_unlock() {
  const GuardedRun run = in_child([](CK_FUNCTION_LIST_3_0* p11, int fd) {
    CK_SESSION_HANDLE s = 0;
    CHILD_STEP(fd, 1, p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 20 && rv != CKR_PIN_LOCKED; ++i) rv = p11->C_Login(s, CKU_USER, p11_bytes(kNewPin), 17);
    return rv == CKR_PIN_LOCKED ? 0 : step(fd, 2, rv);
  });
  EXPECT_EQ(run.status, 0) << run.text;
  EXPECT_EQ(run_velm_tool({"unlock", "token_nu", "Tkn01", kP11UserPin}), 0);
}

const Change kChanges[] = {
    {"UserPinChanged", change_user_pin},
    {"SoPinChangedByTheTool", change_so_pin},
    {"LockedAndUnlocked", lock_and_unlock},
};

class ChangedTokenProcess : public P11Test, public ::testing::WithParamInterface<Change> {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
    initialize();
  }
};

TEST_P(ChangedTokenProcess, TheSessionGoesOn) {
  const CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s, CKU_USER), CKR_OK);
  CK_OBJECT_HANDLE data = 0, pub = 0, priv = 0;
  ASSERT_EQ(make_data(p11, s, kOldValue, &data), CKR_OK);
  ASSERT_EQ(make_pair(p11, s, &pub, &priv), CKR_OK);
  const CK_SESSION_HANDLE idle = open();

  GetParam().run();
  ASSERT_FALSE(HasFailure());

  CK_RV rv = CKR_OK;
  EXPECT_EQ(value_of(p11, s, data, &rv), kOldValue);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(session_info(s).state, CKS_RW_USER_FUNCTIONS);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_BYTE digest[32] = {1, 2, 3};
  CK_BYTE sig[64];
  CK_ULONG n = sizeof sig;
  ASSERT_EQ(p11->C_SignInit(s, &ecdsa, priv), CKR_OK);
  ASSERT_EQ(p11->C_Sign(s, digest, sizeof digest, sig, &n), CKR_OK);
  ASSERT_EQ(p11->C_VerifyInit(s, &ecdsa, pub), CKR_OK);
  EXPECT_EQ(p11->C_Verify(s, digest, sizeof digest, sig, n), CKR_OK);
  EXPECT_EQ(find_all(p11, s).size(), 3u);
  EXPECT_EQ(session_info(idle).state, CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(token_info().ulSessionCount, 2u);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedTokenProcess, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& i) { return std::string(i.param.name); });

// Every session of the table but one ran a digest, and left another
// running, on a token another process then deletes: each keeps its
// operation until its own next call ends it, and a session of the other
// token still starts one (the table of operations has room for every open
// session); once they have ended, their room serves new sessions. In a
// child, under its watchdog: a call that waits for ever fails the test.
class FullTableTokenGoneProcess : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    gone_ = add_token();
    add_token();
  }
  std::string gone_;
};

TEST_F(FullTableTokenGoneProcess, TheOneSessionLeftStartsItsOperationAndTheEndedOnesMakeRoom) {
  constexpr int kTable = 20;
  const GuardedRun run = in_child([&](CK_FUNCTION_LIST_3_0* p11, int fd) {
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    CK_BYTE data[] = "one digest";
    const auto digest = [&](CK_SESSION_HANDLE s) {
      CK_BYTE out[32];
      CK_ULONG n = sizeof out;
      const CK_RV rv = p11->C_DigestInit(s, &sha);
      return rv != CKR_OK ? rv : p11->C_Digest(s, data, sizeof data, out, &n);
    };
    const auto open_on = [&](CK_SLOT_ID slot, CK_SESSION_HANDLE* s) {
      return p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, s);
    };
    std::vector<CK_SESSION_HANDLE> doomed(kTable - 1);
    for (CK_SESSION_HANDLE& s : doomed) {
      CHILD_STEP(fd, 1, open_on(0, &s));
      CHILD_STEP(fd, 2, digest(s));
      CHILD_STEP(fd, 3, p11->C_DigestInit(s, &sha));
    }
    if (run_velm_tool({"delete", "token", kP11AdminPin, gone_}) != 0) return step(fd, 4, CKR_FUNCTION_FAILED);

    CK_SESSION_HANDLE last = 0;
    CHILD_STEP(fd, 5, open_on(1, &last));
    CHILD_STEP(fd, 6, digest(last));
    for (CK_SESSION_HANDLE s : doomed) {
      if (const CK_RV rv = digest(s); rv != CKR_SESSION_HANDLE_INVALID) {
        dprintf(fd, "step 7: a session of the token gone answered 0x%lx\n", rv);
        return 7;
      }
    }
    for (int i = 0; i < kTable - 1; ++i) {
      CK_SESSION_HANDLE s = 0;
      CHILD_STEP(fd, 8, open_on(1, &s));
      CHILD_STEP(fd, 9, digest(s));
    }
    CHILD_STEP(fd, 10, digest(last));
    return 0;
  });
  EXPECT_FALSE(run.hung) << "a call waited for ever";
  EXPECT_EQ(run.status, 0) << run.text;
}

}  // namespace
}  // namespace zt
