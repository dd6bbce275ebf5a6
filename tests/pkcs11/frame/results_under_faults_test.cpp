// Every entry point's answer under the failures it can meet on a software
// HSM: no descriptor from some open on (EMFILE, ENFILE: the module lets go of
// what it keeps and tries once more, in vain), a file that will not be
// renamed into place, no memory for one call. Each answer is one its
// function may return (standard_returns.h), whatever the core answered:
// C_Initialize out of descriptors used to pass on the core's 0x50 and C_Login
// the software HSM's 0xA1 for a wrong PIN, and a call with no memory for a
// session's look at the token files ended the process.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/frame/memory_hsm.h"
#include "pkcs11/frame/placed_faults.h"
#include "pkcs11/frame/standard_returns.h"
#include "support/fail_alloc.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"
#include "support/swapped_folder.h"

namespace zt {
namespace {

// The calls of an application's life on a token, in order, each answer
// checked against the table: a login, objects made, read, found and
// destroyed, every kind of operation, the PINs changed and set, the token
// initialised again.
class Walk {
 public:
  // Everything the walk needs is had here (nothing is allocated while it
  // runs but by the module).
  explicit Walk(CK_FUNCTION_LIST_3_0* p11) : p11_(p11), calls_(calls()) {
    (void)StandardReturns::get();
  }

  // Runs the calls while `go_on(i)` (i: the calls made so far) says so, then
  // C_Finalize; what went against the table, one line per call.
  std::string run(const std::function<bool(size_t)>& go_on = [](size_t) { return true; }) {
    for (size_t i = 0; i < calls_.size(); ++i) {
      const CK_RV rv = calls_[i].call();
      const bool stop = !go_on(i + 1);
      note(calls_[i].function, rv);
      if (stop) break;
    }
    note("C_Finalize", p11_->C_Finalize(nullptr));
    return std::string(wrong_, used_);
  }
  size_t size() const { return calls_.size(); }

 private:
  void note(const char* function, CK_RV rv) {
    if (StandardReturns::get().allows(function, rv) || used_ >= sizeof wrong_) return;
    const int n = std::snprintf(wrong_ + used_, sizeof wrong_ - used_, "%s answered 0x%lx\n", function, rv);
    if (n > 0) used_ = std::min(sizeof wrong_, used_ + static_cast<size_t>(n));
  }

  struct Call {
    const char* function;
    std::function<CK_RV()> call;
  };

  std::vector<Call> calls() {
    using F = CK_FUNCTION_LIST_3_0;
    F* f = p11_;
    const CK_ULONG pin_len = std::strlen(kP11UserPin);
    return {
        {"C_Initialize", [=] { return f->C_Initialize(nullptr); }},
        {"C_GetInfo", [=, this] { return f->C_GetInfo(&info_); }},
        {"C_GetSlotList", [=, this] { return f->C_GetSlotList(CK_TRUE, slots_, &(slot_count_ = 4)); }},
        {"C_GetSlotInfo", [=, this] { return f->C_GetSlotInfo(0, &slot_); }},
        {"C_GetTokenInfo", [=, this] { return f->C_GetTokenInfo(0, &token_); }},
        {"C_GetMechanismList", [=, this] { return f->C_GetMechanismList(0, mechs_, &(mech_count_ = 64)); }},
        {"C_GetMechanismInfo", [=, this] { return f->C_GetMechanismInfo(0, CKM_ECDSA_SHA256, &mech_info_); }},
        {"C_OpenSession",
         [=, this] { return f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_); }},
        {"C_OpenSession", [=, this] { return f->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &ro_); }},
        {"C_Login", [=, this] { return f->C_Login(s_, CKU_USER, p11_bytes(kP11UserPin), pin_len); }},
        {"C_Login", [=, this] { return f->C_Login(ro_, CKU_USER, p11_bytes("wrong-pin-000"), 13); }},
        {"C_GetSessionInfo", [=, this] { return f->C_GetSessionInfo(s_, &session_); }},
        {"C_CreateObject", [=, this] { return f->C_CreateObject(s_, data_t_, 4, &data_); }},
        {"C_GetObjectSize", [=, this] { return f->C_GetObjectSize(s_, data_, &size_); }},
        {"C_GetAttributeValue", [=, this] { return f->C_GetAttributeValue(s_, data_, read_t_, 1); }},
        {"C_GetAttributeValue", [=, this] { return f->C_GetAttributeValue(ro_, data_, read_t_, 1); }},
        {"C_FindObjectsInit", [=, this] { return f->C_FindObjectsInit(s_, data_t_ + 2, 1); }},
        {"C_FindObjects", [=, this] { return f->C_FindObjects(s_, found_, 8, &found_count_); }},
        {"C_FindObjectsFinal", [=, this] { return f->C_FindObjectsFinal(s_); }},
        {"C_GenerateKey", [=, this] { return f->C_GenerateKey(s_, &aes_gen_, aes_t_, 4, &aes_); }},
        {"C_GenerateKeyPair",
         [=, this] { return f->C_GenerateKeyPair(s_, &ec_gen_, pub_t_, 2, priv_t_, 2, &pub_, &priv_); }},
        {"C_GenerateKeyPair",
         [=, this] { return f->C_GenerateKeyPair(ro_, &ec_gen_, pub_t_, 2, priv_t_, 2, &pub_, &priv_); }},
        {"C_EncryptInit", [=, this] { return f->C_EncryptInit(s_, &ecb_, aes_); }},
        {"C_Encrypt", [=, this] { return f->C_Encrypt(s_, block_, 16, out_, &(out_len_ = sizeof out_)); }},
        {"C_DecryptInit", [=, this] { return f->C_DecryptInit(s_, &ecb_, aes_); }},
        {"C_DecryptUpdate", [=, this] { return f->C_DecryptUpdate(s_, out_, 16, block_, &(out_len_ = 16)); }},
        {"C_DecryptFinal", [=, this] { return f->C_DecryptFinal(s_, block_, &(out_len_ = 16)); }},
        {"C_DigestInit", [=, this] { return f->C_DigestInit(s_, &sha_); }},
        {"C_DigestUpdate", [=, this] { return f->C_DigestUpdate(s_, block_, 16); }},
        {"C_DigestFinal", [=, this] { return f->C_DigestFinal(s_, out_, &(out_len_ = sizeof out_)); }},
        {"C_SignInit", [=, this] { return f->C_SignInit(s_, &ecdsa_, priv_); }},
        {"C_Sign", [=, this] { return f->C_Sign(s_, block_, 16, sig_, &(sig_len_ = sizeof sig_)); }},
        {"C_VerifyInit", [=, this] { return f->C_VerifyInit(s_, &ecdsa_, pub_); }},
        {"C_Verify", [=, this] { return f->C_Verify(s_, block_, 16, sig_, sig_len_); }},
        {"C_EncryptInit", [=, this] { return f->C_EncryptInit(s_, &ecb_, aes_); }},
        {"C_EncryptUpdate", [=, this] { return f->C_EncryptUpdate(s_, block_, 16, out_, &(out_len_ = sizeof out_)); }},
        {"C_EncryptFinal", [=, this] { return f->C_EncryptFinal(s_, out_ + 16, &(out_len_ = sizeof out_ - 16)); }},
        {"C_DecryptInit", [=, this] { return f->C_DecryptInit(s_, &ecb_, aes_); }},
        {"C_Decrypt", [=, this] { return f->C_Decrypt(s_, out_, 16, block_, &(out_len_ = 16)); }},
        {"C_DigestInit", [=, this] { return f->C_DigestInit(s_, &sha_); }},
        {"C_Digest", [=, this] { return f->C_Digest(s_, block_, 16, out_, &(out_len_ = sizeof out_)); }},
        {"C_SignInit", [=, this] { return f->C_SignInit(s_, &ecdsa_, priv_); }},
        {"C_SignUpdate", [=, this] { return f->C_SignUpdate(s_, block_, 16); }},
        {"C_SignFinal", [=, this] { return f->C_SignFinal(s_, sig_, &(sig_len_ = sizeof sig_)); }},
        {"C_VerifyInit", [=, this] { return f->C_VerifyInit(s_, &ecdsa_, pub_); }},
        {"C_VerifyUpdate", [=, this] { return f->C_VerifyUpdate(s_, block_, 16); }},
        {"C_VerifyFinal", [=, this] { return f->C_VerifyFinal(s_, sig_, sig_len_); }},
        {"C_GetAttributeValue", [=, this] { return f->C_GetAttributeValue(s_, pub_, point_t_, 1); }},
        {"C_DeriveKey", [=, this] { return f->C_DeriveKey(s_, &derive_, priv_, derive_t_, 2, &derived_); }},
        {"C_GenerateRandom", [=, this] { return f->C_GenerateRandom(s_, out_, 32); }},
        {"C_DestroyObject", [=, this] { return f->C_DestroyObject(s_, data_); }},
        {"C_DestroyObject", [=, this] { return f->C_DestroyObject(s_, priv_); }},
        {"C_SetPIN",
         [=, this] { return f->C_SetPIN(s_, p11_bytes(kP11UserPin), pin_len, p11_bytes("user-pin-5678"), 13); }},
        {"C_Logout", [=, this] { return f->C_Logout(s_); }},
        {"C_CloseSession", [=, this] { return f->C_CloseSession(ro_); }},
        {"C_Login", [=, this] { return f->C_Login(s_, CKU_SO, p11_bytes(kP11UserPin), pin_len); }},
        {"C_InitPIN", [=, this] { return f->C_InitPIN(s_, p11_bytes(kP11UserPin), pin_len); }},
        {"C_Logout", [=, this] { return f->C_Logout(s_); }},
        {"C_CloseSession", [=, this] { return f->C_CloseSession(s_); }},
        {"C_CloseAllSessions", [=] { return f->C_CloseAllSessions(0); }},
        {"C_InitToken", [=, this] { return f->C_InitToken(0, p11_bytes(kP11UserPin), pin_len, new_label_); }},
    };
  }

  CK_FUNCTION_LIST_3_0* p11_;
  char wrong_[4096] = {};
  size_t used_ = 0;
  CK_SESSION_HANDLE s_ = 0, ro_ = 0;
  CK_OBJECT_HANDLE aes_ = 0, pub_ = 0, priv_ = 0, data_ = 0, derived_ = 0, found_[8] = {};
  CK_SLOT_ID slots_[4] = {};
  CK_ULONG slot_count_ = 0, mech_count_ = 0, size_ = 0, found_count_ = 0, out_len_ = 0, sig_len_ = 0;
  CK_INFO info_{};
  CK_SLOT_INFO slot_{};
  CK_TOKEN_INFO token_{};
  CK_SESSION_INFO session_{};
  CK_MECHANISM_INFO mech_info_{};
  CK_MECHANISM_TYPE mechs_[64] = {};
  CK_OBJECT_CLASS data_class_ = CKO_DATA, key_class_ = CKO_SECRET_KEY;
  CK_BBOOL yes_ = CK_TRUE, no_ = CK_FALSE;
  CK_KEY_TYPE aes_type_ = CKK_AES, generic_ = CKK_GENERIC_SECRET;
  CK_ULONG aes_len_ = 16;
  char label_[7] = {'w', 'a', 'l', 'k', 'e', 'd'}, value_[8] = "a value", got_[64] = {};
  CK_ATTRIBUTE data_t_[4] = {{CKA_CLASS, &data_class_, sizeof data_class_},
                             {CKA_TOKEN, &yes_, sizeof yes_},
                             {CKA_LABEL, label_, 6},
                             {CKA_VALUE, value_, 7}};
  CK_ATTRIBUTE read_t_[1] = {{CKA_LABEL, got_, sizeof got_}};
  CK_MECHANISM aes_gen_{CKM_AES_KEY_GEN, nullptr, 0}, ec_gen_{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_ATTRIBUTE aes_t_[4] = {{CKA_CLASS, &key_class_, sizeof key_class_},
                            {CKA_KEY_TYPE, &aes_type_, sizeof aes_type_},
                            {CKA_TOKEN, &no_, sizeof no_},
                            {CKA_VALUE_LEN, &aes_len_, sizeof aes_len_}};
  CK_BYTE p256_[10] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  CK_ATTRIBUTE pub_t_[2] = {{CKA_TOKEN, &yes_, sizeof yes_}, {CKA_EC_PARAMS, p256_, sizeof p256_}};
  CK_ATTRIBUTE priv_t_[2] = {{CKA_TOKEN, &yes_, sizeof yes_}, {CKA_DERIVE, &yes_, sizeof yes_}};
  CK_MECHANISM ecb_{CKM_AES_ECB, nullptr, 0}, sha_{CKM_SHA256, nullptr, 0}, ecdsa_{CKM_ECDSA_SHA256, nullptr, 0};
  CK_BYTE block_[16] = {1, 2, 3}, out_[256] = {}, sig_[64] = {}, point_[67] = {};
  CK_ATTRIBUTE point_t_[1] = {{CKA_EC_POINT, point_, sizeof point_}};
  // The peer's point: the walk's own public key, as read (DER octet string).
  CK_ECDH1_DERIVE_PARAMS ecdh_{CKD_NULL, 0, nullptr, sizeof point_, point_};
  CK_MECHANISM derive_{CKM_ECDH1_DERIVE, &ecdh_, sizeof ecdh_};
  CK_ATTRIBUTE derive_t_[2] = {{CKA_CLASS, &key_class_, sizeof key_class_}, {CKA_KEY_TYPE, &generic_, sizeof generic_}};
  CK_UTF8CHAR new_label_[32] = {'w', 'a', 'l', 'k', 'e', 'd', ' ', 'a', 'n', 'e', 'w'};
  const std::vector<Call> calls_;
};

// The walks of one test, one after the other in one child process (the
// module loaded once, and initialised and finalised by each walk), each from
// the files as found. What it says goes to the parent as lines: "case" and
// the walk's name as it begins, "wrong" and what went against the table.
class Walker {
 public:
  using Arm = std::function<std::shared_ptr<void>()>;
  Walker(int fd, CK_FUNCTION_LIST_3_0* p11, const AsFound& as_found) : fd_(fd), p11_(p11), as_found_(as_found) {}

  // Walks under the fault `arm` gives (held for the whole walk) while
  // `go_on` says so; what `tell` says once the walk ran, the fault still in
  // place.
  std::string walk(const std::string& where, const Arm& arm, const std::function<bool(size_t)>& go_on,
                   const std::function<std::string()>& tell = [] { return std::string(); }) {
    say("case " + where);
    as_found_.put_back();
    Walk w(p11_);
    std::string told;
    const std::string wrong = [&] {
      const std::shared_ptr<void> fault = arm();
      std::string found = w.run(go_on);
      told = tell();
      return found;
    }();
    if (!wrong.empty()) say("wrong " + where + ":\n" + wrong);
    return told;
  }

 private:
  void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(fd_, text.data(), text.size());
  }
  int fd_;
  CK_FUNCTION_LIST_3_0* p11_;
  const AsFound& as_found_;
};

class ResultsUnderFaults : public MemoryHsmTest {
 protected:
  void SetUp() override {
    MemoryHsmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(make_token(), "Tkn01");
    as_found_ = std::make_unique<AsFound>();
  }

  // Runs `walks` in a child under a watchdog: every walk must go by the
  // table, and the child end by itself.
  void in_child(const std::function<void(Walker&)>& walks) {
    const GuardedRun r = run_guarded(
        [&](int fd) {
          // The module's lines on standard error are not what is looked at.
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (null >= 0) dup2(null, 2);
          Walker walker(fd, p11_, *as_found_);
          walks(walker);
          return 0;
        },
        300);
    const size_t last = r.text.rfind("case ");
    const std::string during = last == std::string::npos ? "" : r.text.substr(last, r.text.find('\n', last) - last);
    EXPECT_FALSE(r.hung) << during;
    EXPECT_EQ(r.status, 0) << "ended by signal " << r.status - 128 << " in the " << during;
    size_t cases = 0;
    for (size_t at = r.text.find("case "); at != std::string::npos; at = r.text.find("case ", at + 1)) ++cases;
    EXPECT_GT(cases, 0u);
    EXPECT_EQ(r.text.find("wrong "), std::string::npos) << r.text.substr(r.text.find("wrong "), 2000);
  }

  std::unique_ptr<AsFound> as_found_;
};

const auto kWholeWalk = [](size_t) { return true; };

// From each of the walk's opens on, every call that gives a descriptor
// fails: EMFILE at odd places, ENFILE at even ones. The walk stops after the
// call that met the first failure (every later call meets it at its first
// open, as a later place tries).
TEST_F(ResultsUnderFaults, OutOfDescriptorsFromEachOpenOn) {
  in_child([](Walker& w) {
    const std::string counted = w.walk(
        "counting the opens", [] { return std::make_shared<OpensFail>(UINT_MAX, 0); }, kWholeWalk,
        [] { return std::to_string(OpensFail::count()); });
    const unsigned opens = static_cast<unsigned>(std::strtoul(counted.c_str(), nullptr, 10));
    for (unsigned k = 1; k <= opens; ++k) {
      const int err = k % 2 == 1 ? EMFILE : ENFILE;
      (void)w.walk("from open " + std::to_string(k) + " of " + std::to_string(opens) + " on, " + std::strerror(err),
                   [=] { return std::make_shared<OpensFail>(k, err); },
                   [=](size_t) { return OpensFail::count() < k; });
    }
  });
}

// Each rename into place of each of the HSM's files fails in turn (EIO),
// until a walk meets no more.
TEST_F(ResultsUnderFaults, AFileThatWillNotBeRenamedIntoPlace) {
  in_child([](Walker& w) {
    for (const char* file : {"TknUser.cfg", "TknUser.list", "TknUser.stamp", "objlist.cfg", "HSM.cfg"}) {
      for (unsigned nth = 1;; ++nth) {
        const std::string met = w.walk(
            std::string(file) + ", rename " + std::to_string(nth),
            [=] { return std::make_shared<FileFault>(Fault::rename_fails, file, nth); }, kWholeWalk,
            [] { return std::string(FileFault::met() ? "met" : ""); });
        if (met.empty()) break;
      }
    }
  });
}

// No memory for the whole of one call, for each call of the walk in turn;
// the walk stops after it.
TEST_F(ResultsUnderFaults, NoMemoryForOneCall) {
  in_child([&](Walker& w) {
    const size_t calls = Walk(p11_).size();
    for (size_t c = 0; c < calls; ++c) {
      std::unique_ptr<FailAllocations> failing;
      (void)w.walk(
          "no memory in call " + std::to_string(c + 1),
          [&]() -> std::shared_ptr<void> {
            if (c == 0) failing = std::make_unique<FailAllocations>(0);
            return nullptr;
          },
          [&](size_t made) {
            failing.reset();
            if (made == c) failing = std::make_unique<FailAllocations>(0);
            return made <= c;
          });
    }
  });
}

}  // namespace
}  // namespace zt
