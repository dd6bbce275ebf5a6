// A host creates token objects in a loop on a logged-in session while
// another process makes the token anew under its ID: C_InitToken, then the
// SO's login and C_InitPIN, or `VELM_Tool reset` (whose default token takes
// the same ID). Every round is judged by a fresh process: the token made
// anew holds no object, its listing and every read pass, and no object file
// lies in its store; each create the host was told CKR_OK landed before the
// change (and went with the rest), and the first that did not answers
// CKR_SESSION_HANDLE_INVALID, the session ended. A create whose keys were
// taken just before the change used to land after it, MACed with the old
// keys: an object nobody could read or destroy, in every round.
#include <cstring>
#include <filesystem>
#include <string>

#include "pkcs11/host/kept_host.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"

namespace zt {
namespace {

using kept::HostChild;

constexpr int kRounds = 8;

std::string rv_hex(CK_RV rv) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%lx", rv);
  return b;
}

// The host: logged in with `pin`, it creates token data objects until one
// is refused, stopping once after the first (the test then starts the
// change). "" when every create answered CKR_OK up to one that answered
// CKR_SESSION_HANDLE_INVALID, its session ended after it.
std::string create_until_refused(CK_FUNCTION_LIST_3_0* p11, HostChild& me, const std::string& pin) {
  CK_SESSION_HANDLE s = 0;
  if (p11->C_Initialize(nullptr) != CKR_OK) return "C_Initialize";
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
    return "C_OpenSession";
  }
  if (const CK_RV rv = p11->C_Login(s, CKU_USER, p11_bytes(pin), pin.size()); rv != CKR_OK) {
    return "C_Login answered " + rv_hex(rv);
  }
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  char label[] = "made in the race";
  CK_BYTE value[64];
  std::memset(value, 0x5a, sizeof value);
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_LABEL, label, sizeof label - 1},
                      {CKA_VALUE, value, sizeof value}};
  for (unsigned made = 0;; ++made) {
    CK_OBJECT_HANDLE h = 0;
    const CK_RV rv = p11->C_CreateObject(s, t, 4, &h);
    if (rv != CKR_OK) {
      if (made == 0) return "the first create answered " + rv_hex(rv);
      if (rv != CKR_SESSION_HANDLE_INVALID) return "create " + std::to_string(made + 1) + " answered " + rv_hex(rv);
      CK_SESSION_INFO info{};
      const CK_RV after = p11->C_GetSessionInfo(s, &info);
      (void)p11->C_Finalize(nullptr);
      return after == CKR_SESSION_HANDLE_INVALID ? "" : "the session goes on after the refusal: " + rv_hex(after);
    }
    if (made == 0 && !me.step("creating")) return "not let go on";
  }
}

// What a fresh process finds of slot 0's token, logged in with `pin`: its
// objects, each read ("objects: 0" for none), or the first call that failed.
std::string fresh_look(CK_FUNCTION_LIST_3_0* p11, const std::string& pin) {
  const GuardedRun r = run_guarded_text(
      [&]() -> std::string {
        CK_SESSION_HANDLE s = 0;
        if (p11->C_Initialize(nullptr) != CKR_OK) return "C_Initialize";
        if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return "C_OpenSession";
        if (const CK_RV rv = p11->C_Login(s, CKU_USER, p11_bytes(pin), pin.size()); rv != CKR_OK) {
          return "C_Login answered " + rv_hex(rv);
        }
        CK_OBJECT_HANDLE found[64];
        CK_ULONG n = 0;
        if (const CK_RV rv = p11->C_FindObjectsInit(s, nullptr, 0); rv != CKR_OK) return "C_FindObjectsInit " + rv_hex(rv);
        if (const CK_RV rv = p11->C_FindObjects(s, found, 64, &n); rv != CKR_OK) return "C_FindObjects " + rv_hex(rv);
        if (const CK_RV rv = p11->C_FindObjectsFinal(s); rv != CKR_OK) return "C_FindObjectsFinal " + rv_hex(rv);
        std::string out = "objects: " + std::to_string(n);
        for (CK_ULONG i = 0; i < n; ++i) {
          CK_BYTE v[256];
          CK_ATTRIBUTE a{CKA_VALUE, v, sizeof v};
          out += ", read " + rv_hex(p11->C_GetAttributeValue(s, found[i], &a, 1));
        }
        (void)p11->C_Finalize(nullptr);
        return out;
      },
      60);
  return r.status == 0 ? r.text : "no look (" + std::to_string(r.status) + "): " + r.text;
}

// The object files in the token's store.
std::string object_files(const std::string& id) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(std::string("Store/") + kP11HsmSn + "/" + id)) {
    if (e.path().extension() == ".obj") out += " " + e.path().filename().string();
  }
  return out;
}

// The user PIN a reset's default token has: its serial number.
std::string token_serial(const std::string& id) {
  const std::string cfg = read_file("SwHsm/" + id + "/TknUser.cfg");
  return cfg.rfind("Sn=", 0) == 0 ? cfg.substr(3, 16) : "";
}

class InitCreateRacing : public P11Test {
 protected:
  void SetUp() override {
    unsetenv("ZEB_TESTBED");
    P11Test::SetUp();
    ASSERT_EQ(add_token(), "Tkn01");
    p11 = P11Module::get().list();
  }

  // One round: the host creating, `change` run meanwhile, then the fresh
  // look with `pin_after`.
  template <class Change>
  void round(int r, const std::string& pin_before, Change&& change, const std::function<std::string()>& pin_after) {
    SCOPED_TRACE("round " + std::to_string(r));
    HostChild host([&](HostChild& me) { return create_until_refused(p11, me, pin_before); });
    ASSERT_TRUE(host.reached("creating")) << host.finish().report;
    host.go();
    ASSERT_EQ(change(), "");
    const HostChild::End end = host.finish();
    EXPECT_EQ(end.status, 0) << end.report;
    EXPECT_EQ(fresh_look(p11, pin_after()), "objects: 0");
    EXPECT_EQ(object_files("Tkn01"), "");
  }
};

TEST_F(InitCreateRacing, InitTokenThenTheSoSetsTheUserPin) {
  for (int r = 0; r < kRounds && !HasFatalFailure(); ++r) {
    round(
        r, kP11UserPin,
        [&, r]() -> std::string {
          const GuardedRun g = run_guarded(
              [&](int fd) {
                CK_UTF8CHAR label[32];
                std::memset(label, ' ', sizeof label);
                const std::string named = "round " + std::to_string(r);  // no label twice in a row
                std::memcpy(label, named.data(), named.size());
                CK_SESSION_HANDLE s = 0;
                if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
                if (const CK_RV rv = p11->C_InitToken(0, p11_bytes(kP11UserPin), std::strlen(kP11UserPin), label);
                    rv != CKR_OK) {
                  const std::string said = rv_hex(rv);
                  (void)!write(fd, said.data(), said.size());
                  return 2;
                }
                if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                  return 3;
                }
                if (p11->C_Login(s, CKU_SO, p11_bytes(kP11UserPin), std::strlen(kP11UserPin)) != CKR_OK) return 4;
                if (p11->C_InitPIN(s, p11_bytes(kP11UserPin), std::strlen(kP11UserPin)) != CKR_OK) return 5;
                return p11->C_Finalize(nullptr) == CKR_OK ? 0 : 6;
              },
              60);
          return g.status == 0 ? "" : "the initialiser stopped at step " + std::to_string(g.status) + " " + g.text;
        },
        [] { return std::string(kP11UserPin); });
  }
}

TEST_F(InitCreateRacing, VelmToolReset) {
  std::string pin = kP11UserPin;
  for (int r = 0; r < kRounds && !HasFatalFailure(); ++r) {
    round(
        r, pin,
        [&]() -> std::string {
          const int status = run_velm_tool({"reset"});
          return status == 0 ? "" : "reset: exit " + std::to_string(status);
        },
        [&] { return pin = token_serial("Tkn01"); });
  }
}

}  // namespace
}  // namespace zt
