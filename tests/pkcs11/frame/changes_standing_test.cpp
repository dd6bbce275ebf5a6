// A change of a token that stands though the folder sync after its commit
// failed answers what stands: C_InitToken, C_SetPIN and C_InitPIN answer
// CKR_OK with the change in effect (the new PIN logs in; the old one is
// refused and counted only as a wrong PIN is), the failed sync named in the
// module's log. They used to answer CKR_DEVICE_ERROR with the change in
// effect, so that a host retrying the old PIN counted wrong tries. So do a
// token object's creation and destruction that stand though a step after
// their commit failed (the folder's sync, the list found not put back, the
// change's record not cleared, the object's file not removed): CKR_OK, the
// handles made serving (a destroyed one gone), the step named in the log,
// where they used to answer CKR_OK with no word of it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "pkcs11/frame/memory_hsm.h"
#include "pkcs11/frame/placed_faults.h"
#include "pkcs11/frame/token_as_found.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"
#include "support/swapped_folder.h"

namespace zt {
namespace {

constexpr char kNewPin[] = "new-pin-98765";

class ChangesStanding : public MemoryHsmTest {
 protected:
  void SetUp() override {
    MemoryHsmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(make_token(kSoPin), "Tkn01");
    const std::string cfg = read_file("SwHsm/Tkn01/TknUser.cfg");
    serial_ = cfg.substr(3, 16);
    const GuardedRun r = run_guarded([&](int) { return fill(); }, 30);
    ASSERT_EQ(r.status, 0) << r.text;
  }

  int fill() {
    const Label before("before");
    CK_SESSION_HANDLE s = 0;
    if (p11_->C_Initialize(nullptr) != CKR_OK) return 1;
    if (p11_->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(before.bytes)) !=
        CKR_OK) {
      return 2;
    }
    if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 3;
    if (p11_->C_Login(s, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) != CKR_OK) return 4;
    if (p11_->C_InitPIN(s, p11_bytes(kUserPin), std::strlen(kUserPin)) != CKR_OK) return 5;
    return p11_->C_Finalize(nullptr) == CKR_OK ? 0 : 6;
  }

  // In a fresh process: the answers of a login of `user` with `pin`, then
  // with `other`, and the count of the user's wrong PINs the token shows.
  std::string logins(CK_USER_TYPE user, const char* pin, const char* other) {
    const GuardedRun r = run_guarded_text(
        [&] {
          if (p11_->C_Initialize(nullptr) != CKR_OK) return std::string("no start-up");
          CK_SESSION_HANDLE s = 0;
          std::string out;
          if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK) {
            for (const char* p : {pin, other}) {
              const CK_RV rv = p11_->C_Login(s, user, p11_bytes(p), std::strlen(p));
              out += std::to_string(rv) + " ";
              if (rv == CKR_OK) (void)p11_->C_Logout(s);
            }
          }
          CK_TOKEN_INFO info{};
          (void)p11_->C_GetTokenInfo(0, &info);
          const CK_FLAGS low = user == CKU_USER ? CKF_USER_PIN_COUNT_LOW : CKF_SO_PIN_COUNT_LOW;
          out += (info.flags & low) != 0 ? "count low" : "count clear";
          (void)p11_->C_Finalize(nullptr);
          return out;
        },
        30);
    return r.status == 0 ? r.text : "no look";
  }

  std::string serial_;
};

struct Standing {
  const char* name;
  const char* file;  // the file whose rename commits the change; the folder sync after it fails
  // The change, in a started module: its answer.
  std::function<CK_RV(CK_FUNCTION_LIST_3_0*)> change;
  // What a fresh process finds of it afterwards, and what it found before.
  CK_USER_TYPE user;
  const char* new_pin;
  const char* old_pin;
};

CK_RV set_user_pin(CK_FUNCTION_LIST_3_0* p11) {
  CK_SESSION_HANDLE s = 0;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 0x80000001;
  if (p11->C_Login(s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) != CKR_OK) return 0x80000002;
  return p11->C_SetPIN(s, p11_bytes(kUserPin), std::strlen(kUserPin), p11_bytes(kNewPin), std::strlen(kNewPin));
}

CK_RV set_so_pin(CK_FUNCTION_LIST_3_0* p11) {
  CK_SESSION_HANDLE s = 0;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 0x80000001;
  if (p11->C_Login(s, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) != CKR_OK) return 0x80000002;
  return p11->C_SetPIN(s, p11_bytes(kSoPin), std::strlen(kSoPin), p11_bytes(kNewPin), std::strlen(kNewPin));
}

CK_RV init_user_pin(CK_FUNCTION_LIST_3_0* p11) {
  CK_SESSION_HANDLE s = 0;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 0x80000001;
  if (p11->C_Login(s, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) != CKR_OK) return 0x80000002;
  return p11->C_InitPIN(s, p11_bytes(kNewPin), std::strlen(kNewPin));
}

CK_RV init_token(CK_FUNCTION_LIST_3_0* p11) {
  const Label after("after");
  return p11->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(after.bytes));
}

// What the child that ran a change under faults tells: the answer, what
// the caller then holds, and the module's log of the change.
struct Logged {
  std::string answer;
  std::string held;
  std::string log;
};

// Runs `change` in a started module in a child, its log (at the error
// level) kept; `held` tells, after it, what the caller holds.
Logged run_logged(CK_FUNCTION_LIST_3_0* p11, const std::function<CK_RV()>& change,
                  const std::function<std::string()>& held = [] { return std::string(); }) {
  const GuardedRun r = run_guarded(
      [&](int fd) {
        int err[2];
        if (pipe(err) != 0 || p11->C_Initialize(nullptr) != CKR_OK) return 1;
        p11_set_log_level(4);  // errors: the step that failed is named there
        const int saved = dup(2);
        dup2(err[1], 2);
        const CK_RV rv = change();
        const std::string holds = held();
        dup2(saved, 2);
        close(err[1]);
        std::string logged;
        char buf[4096];
        for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) logged.append(buf, static_cast<size_t>(n));
        (void)p11->C_Finalize(nullptr);
        p11_set_log_level(5);
        const std::string out = std::to_string(rv) + "\n" + holds + "\n" + logged;
        (void)!write(fd, out.data(), out.size());
        return 0;
      },
      30);
  EXPECT_EQ(r.status, 0) << r.text;
  Logged l;
  const size_t first = r.text.find('\n');
  const size_t second = first == std::string::npos ? first : r.text.find('\n', first + 1);
  if (second == std::string::npos) return l;
  l.answer = r.text.substr(0, first);
  l.held = r.text.substr(first + 1, second - first - 1);
  l.log = r.text.substr(second + 1);
  return l;
}

CK_RV user_session(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE* s) {
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s) != CKR_OK) return 0x80000001;
  return p11->C_Login(*s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) == CKR_OK ? CKR_OK : 0x80000002;
}

CK_RV make_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const char* value, CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_VALUE, const_cast<char*>(value), std::strlen(value)}};
  return p11->C_CreateObject(s, t, 3, h);
}

// Whether a handle serves: "serves", or the answer of a read through it.
std::string serves(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
  CK_OBJECT_CLASS cls = 0;
  CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
  const CK_RV rv = p11->C_GetAttributeValue(s, h, &a, 1);
  return rv == CKR_OK ? "serves" : std::to_string(rv);
}

TEST_F(ChangesStanding, ObjectChangesThatStandAnswerOkWithTheirHandlesAndTheStepNamed) {
  // The faults of each case, placed while the change runs.
  using Faults = std::function<std::shared_ptr<void>()>;
  // The folder's sync after the list's rename fails, and the list found
  // cannot be renamed back (the second rename on).
  const Faults unsynced = [] {
    struct Both {
      FileFault sync{Fault::folder_sync_fails, "objlist.cfg"};
      CallsFail put_back{Call::rename, 2, EIO, true};
    };
    return std::make_shared<Both>();
  };
  // A creation's fourth content write: its record's clearing, past the
  // record, the object and the list.
  const Faults not_cleared = [] { return std::make_shared<CallsFail>(Call::write, 4, EIO, false); };
  const Faults not_removed = [] { return std::make_shared<CallsFail>(Call::unlink, 1, EIO, true); };
  struct Case {
    const char* name;
    Faults faults;
    bool destroys;
    bool pair;
    const char* named;  // the step the log names
    const char* found;  // what a fresh process then finds of the token
  };
  const Case cases[] = {
      {"C_CreateObject, unsynced and not put back", unsynced, false, false, "cannot sync",
       "label \"before\", SO PIN as set, user PIN as set, objects: made"},
      {"C_CreateObject, its record not cleared", not_cleared, false, false, "objlist.lock",
       "label \"before\", SO PIN as set, user PIN as set, objects: made"},
      {"C_GenerateKeyPair, unsynced and not put back", unsynced, false, true, "cannot sync",
       "label \"before\", SO PIN as set, user PIN as set, objects: (unreadable) (unreadable)"},
      {"C_DestroyObject, its file not removed", not_removed, true, false, "cannot remove",
       "label \"before\", SO PIN as set, user PIN as set, objects:"},
  };
  const std::unique_ptr<AsFound> as_found = std::make_unique<AsFound>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    as_found->put_back();
    CK_SESSION_HANDLE s = 0;
    CK_OBJECT_HANDLE h[2] = {};
    const Logged l = run_logged(
        p11_,
        [&] {
          if (const CK_RV rv = user_session(p11_, &s); rv != CKR_OK) return rv;
          if (c.destroys && make_data(p11_, s, "made", &h[0]) != CKR_OK) return CK_RV{0x80000003};
          const std::shared_ptr<void> armed = c.faults();
          if (c.destroys) return p11_->C_DestroyObject(s, h[0]);
          if (!c.pair) return make_data(p11_, s, "made", &h[0]);
          CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
          CK_BBOOL yes = CK_TRUE;
          CK_BYTE p256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
          CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_EC_PARAMS, p256, sizeof p256}};
          CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes}};
          return p11_->C_GenerateKeyPair(s, &m, pub, 2, priv, 1, &h[0], &h[1]);
        },
        [&] { return serves(p11_, s, h[0]) + (c.pair ? " " + serves(p11_, s, h[1]) : ""); });
    EXPECT_EQ(l.answer, std::to_string(CKR_OK)) << l.log;
    EXPECT_EQ(l.held, c.destroys ? std::to_string(CKR_OBJECT_HANDLE_INVALID) : c.pair ? "serves serves" : "serves");
    const size_t said = l.log.find("the change stands, but the disk did not confirm its write: ");
    ASSERT_NE(said, std::string::npos) << l.log;
    EXPECT_NE(l.log.find(c.named, said), std::string::npos) << l.log;
    const GuardedRun seen = run_guarded_text([&] { return token_as_found(p11_, serial_); }, 30);
    EXPECT_EQ(seen.text, c.found);
  }
}

// C_InitToken on a token in use whose wiped object's file cannot be removed
// after the commit: the token stands initialised, CKR_OK, the file named in
// the log, and a fresh process finds no object. It used to answer CKR_OK
// with no word of the file left.
TEST_F(ChangesStanding, AnInitialisationWhoseObjectFileStaysAnswersOkAndNamesIt) {
  const GuardedRun made = run_guarded(
      [&](int) {
        CK_SESSION_HANDLE s = 0;
        CK_OBJECT_HANDLE h = 0;
        if (p11_->C_Initialize(nullptr) != CKR_OK || user_session(p11_, &s) != CKR_OK) return 1;
        if (make_data(p11_, s, "made", &h) != CKR_OK) return 2;
        return p11_->C_Finalize(nullptr) == CKR_OK ? 0 : 3;
      },
      30);
  ASSERT_EQ(made.status, 0);
  ASSERT_TRUE(std::filesystem::exists("Store/" + std::string(kP11HsmSn) + "/Tkn01/1.obj"));
  const Logged l = run_logged(p11_, [&] {
    const FileFault fault(Fault::unlink_fails, "1.obj");
    return init_token(p11_);
  });
  EXPECT_EQ(l.answer, std::to_string(CKR_OK)) << l.log;
  EXPECT_NE(l.log.find("the change stands, but the disk did not confirm its write: cannot remove ./Store/"),
            std::string::npos)
      << l.log;
  EXPECT_NE(l.log.find("/Tkn01/1.obj: Input/output error"), std::string::npos) << l.log;
  const GuardedRun seen = run_guarded_text([&] { return token_as_found(p11_, serial_); }, 30);
  EXPECT_EQ(seen.text, "label \"after\", SO PIN as set, user PIN the serial number, objects:");
  EXPECT_FALSE(std::filesystem::exists("Store/" + std::string(kP11HsmSn) + "/Tkn01/1.obj"));
}

TEST_F(ChangesStanding, FolderSyncFailedAfterTheCommitAnswersOkWithTheChangeInEffect) {
  const Standing cases[] = {
      {"C_SetPIN of the user", "TknUser.cfg", set_user_pin, CKU_USER, kNewPin, kUserPin},
      {"C_SetPIN of the SO", "TknUser.cfg", set_so_pin, CKU_SO, kNewPin, kSoPin},
      {"C_InitPIN", "TknUser.cfg", init_user_pin, CKU_USER, kNewPin, kUserPin},
      {"C_InitToken", "TknUser.list", init_token, CKU_USER, nullptr, kUserPin},
  };
  const std::unique_ptr<AsFound> as_found = std::make_unique<AsFound>();
  for (const Standing& c : cases) {
    SCOPED_TRACE(c.name);
    as_found->put_back();
    const GuardedRun r = run_guarded(
        [&](int fd) {
          int err[2];
          if (pipe(err) != 0 || p11_->C_Initialize(nullptr) != CKR_OK) return 1;
          p11_set_log_level(4);  // errors: the failed sync is named there
          const int saved = dup(2);
          dup2(err[1], 2);
          CK_RV rv = CKR_VENDOR_DEFINED;
          bool met = false;
          {
            const FileFault fault(Fault::folder_sync_fails, c.file);
            rv = c.change(p11_);
            met = FileFault::met();
          }
          dup2(saved, 2);
          close(err[1]);
          std::string logged;
          char buf[4096];
          for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) logged.append(buf, static_cast<size_t>(n));
          (void)p11_->C_Finalize(nullptr);
          p11_set_log_level(5);
          const std::string out = std::to_string(rv) + (met ? "" : " (fault not met)") + "\n" + logged;
          (void)!write(fd, out.data(), out.size());
          return 0;
        },
        30);
    ASSERT_EQ(r.status, 0) << r.text;
    const std::string answer = r.text.substr(0, r.text.find('\n'));
    EXPECT_EQ(answer, std::to_string(CKR_OK));
    EXPECT_NE(r.text.find("the change stands, but the disk did not confirm its write: cannot sync the folder of"),
              std::string::npos)
        << r.text;
    // The new PIN opens the token; the old one is refused as a wrong PIN,
    // counted once, and the new one still opens it after.
    const std::string new_pin = c.new_pin != nullptr ? c.new_pin : serial_;
    EXPECT_EQ(logins(c.user, new_pin.c_str(), c.old_pin),
              std::to_string(CKR_OK) + " " + std::to_string(CKR_PIN_INCORRECT) + " count low");
    EXPECT_EQ(logins(c.user, new_pin.c_str(), new_pin.c_str()),
              std::to_string(CKR_OK) + " " + std::to_string(CKR_OK) + " count clear");
    if (c.new_pin == nullptr) {
      const GuardedRun seen = run_guarded_text([&] { return token_as_found(p11_, serial_); }, 30);
      EXPECT_EQ(seen.text, "label \"after\", SO PIN as set, user PIN the serial number, objects:");
    }
  }
}

}  // namespace
}  // namespace zt
