// C_InitToken out of descriptors: EMFILE and ENFILE from each of its opens
// on (the module lets go of what it keeps and tries once more, in vain), and
// a host that holds all but a few descriptors. Whatever it answers (a code
// C_InitToken may return), a fresh process finds the token as it was before
// (objects, label, both PINs) or, after CKR_OK, initialised with its label.
// It used to answer 0x6, 0x30 or 0xE0 with the token's objects gone and its
// old label, and from some open on its user PIN reset as well.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/frame/placed_faults.h"
#include "pkcs11/frame/standard_returns.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"
#include "support/swapped_folder.h"

namespace zt {
namespace {

constexpr char kSoPin[] = "so-pin-12345";
constexpr char kUserPin[] = "user-pin-1234";

// A PKCS#11 label field: `text`, blank padded.
struct Label {
  explicit Label(const std::string& text) {
    std::memset(bytes, ' ', sizeof bytes);
    std::memcpy(bytes, text.data(), text.size());
  }
  CK_UTF8CHAR bytes[32];
};

// What a fresh process finds of slot 0's token: its label, which PINs open
// it, and its objects' values.
std::string token_as_found(CK_FUNCTION_LIST_3_0* p11, const std::string& serial) {
  std::string out;
  if (p11->C_Initialize(nullptr) != CKR_OK) return "no start-up";
  CK_TOKEN_INFO info{};
  if (p11->C_GetTokenInfo(0, &info) != CKR_OK) return "no token";
  out += "label \"" + p11_text(info.label) + "\"";
  CK_SESSION_HANDLE s = 0;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return out;
  // The SO PIN the test knows, and the user PIN as it was set or as an
  // initialisation makes it (the serial number).
  const bool so = p11->C_Login(s, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) == CKR_OK;
  out += so ? ", SO PIN as set" : ", SO PIN changed";
  if (so) (void)p11->C_Logout(s);
  std::string user = "neither";
  if (p11->C_Login(s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) == CKR_OK) {
    user = "as set";
  } else if (p11->C_Login(s, CKU_USER, p11_bytes(serial), serial.size()) == CKR_OK) {
    user = "the serial number";
  }
  out += ", user PIN " + user + ", objects:";
  if (user != "neither" && p11->C_FindObjectsInit(s, nullptr, 0) == CKR_OK) {
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    (void)p11->C_FindObjects(s, h, 16, &n);
    (void)p11->C_FindObjectsFinal(s);
    for (CK_ULONG i = 0; i < n; ++i) {
      char value[64] = {};
      CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
      const CK_RV rv = p11->C_GetAttributeValue(s, h[i], &a, 1);
      out += " " + (rv == CKR_OK ? std::string(value, a.ulValueLen) : "(unreadable)");
    }
  }
  (void)p11->C_Finalize(nullptr);
  return out;
}

class InitTokenOutOfDescriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZEB_TESTBED") != nullptr) GTEST_SKIP() << "the faults are placed in the software HSM's files";
    p11_ = P11Module::get().list();
    p11_set_log_level(5);
    dir_ = std::make_unique<MemoryWorkDir>();  // a synced write costs nothing there
    make_software_hsm(".");
    ASSERT_FALSE(HasFatalFailure());
  }
  void TearDown() override { dir_.reset(); }

  // A token initialised (label "before", the SO PIN and user PIN above,
  // two objects) or, with `fresh`, one never initialised (its SO PIN the
  // HSM's serial number), kept as found.
  void make_token_as_found(bool fresh) {
    ASSERT_EQ(make_token(kSoPin, fresh), "Tkn01");
    serial_ = token_serial();
    if (!fresh) {
      const GuardedRun r = run_guarded([&](int) { return fill(); });
      ASSERT_EQ(r.status, 0) << r.text;
    }
    as_found_ = std::make_unique<AsFound>();
  }
  // In a child: the token initialised anew with its label, PINs and objects.
  int fill() {
    CK_SESSION_HANDLE s = 0;
    const Label before("before");
    if (p11_->C_Initialize(nullptr) != CKR_OK) return 1;
    if (p11_->C_InitToken(0, p11_bytes(kSoPin), std::strlen(kSoPin), const_cast<CK_UTF8CHAR*>(before.bytes)) != CKR_OK) {
      return 2;
    }
    if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 3;
    if (p11_->C_Login(s, CKU_SO, p11_bytes(kSoPin), std::strlen(kSoPin)) != CKR_OK) return 4;
    if (p11_->C_InitPIN(s, p11_bytes(kUserPin), std::strlen(kUserPin)) != CKR_OK) return 5;
    (void)p11_->C_Logout(s);
    if (p11_->C_Login(s, CKU_USER, p11_bytes(kUserPin), std::strlen(kUserPin)) != CKR_OK) return 6;
    for (const char* value : {"first", "second"}) {
      CK_OBJECT_CLASS cls = CKO_DATA;
      CK_BBOOL yes = CK_TRUE;
      CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_VALUE, const_cast<char*>(value), std::strlen(value)}};
      CK_OBJECT_HANDLE h = 0;
      if (p11_->C_CreateObject(s, t, 3, &h) != CKR_OK) return 7;
    }
    return p11_->C_Finalize(nullptr) == CKR_OK ? 0 : 8;
  }
  // The token's serial number, from its file's first line ("Sn=...").
  std::string token_serial() {
    const std::string cfg = read_file("SwHsm/Tkn01/TknUser.cfg");
    EXPECT_EQ(cfg.rfind("Sn=", 0), 0u);
    return cfg.substr(3, 16);
  }
  std::string found() {
    const GuardedRun r = run_guarded_text([&] { return token_as_found(p11_, serial_); }, 30);
    EXPECT_EQ(r.status, 0);
    return r.text;
  }

  // C_InitToken in a child, from the files as found, with `pin` and the
  // label "after", under the fault `arm` gives for the call (after the
  // start-up); then what a fresh process finds. The child's answer, and the
  // number of descriptors the call asked for.
  struct Outcome {
    CK_RV rv = CKR_VENDOR_DEFINED;
    unsigned opens = 0;
    std::string found;
  };
  using Arm = std::function<std::shared_ptr<void>()>;
  Outcome init_token(const char* pin, const Arm& arm) {
    as_found_->put_back();
    const GuardedRun r = run_guarded_text(
        [&] {
          const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
          if (null >= 0) dup2(null, 2);  // the module's lines are not what is looked at
          if (p11_->C_Initialize(nullptr) != CKR_OK) return std::string("no start-up");
          const Label after("after");
          CK_RV rv = CKR_OK;
          unsigned opens = 0;
          {
            const std::shared_ptr<void> fault = arm();
            rv = p11_->C_InitToken(0, p11_bytes(pin), std::strlen(pin), const_cast<CK_UTF8CHAR*>(after.bytes));
            opens = OpensFail::count();
          }
          (void)p11_->C_Finalize(nullptr);
          return std::to_string(rv) + " " + std::to_string(opens);
        },
        30);
    Outcome o;
    EXPECT_EQ(r.status, 0) << r.text;
    if (std::sscanf(r.text.c_str(), "%lu %u", &o.rv, &o.opens) != 2) ADD_FAILURE() << r.text;
    o.found = found();
    return o;
  }

  // Every placed fault on the initialisation with `pin`: the answer is
  // C_InitToken's, and what a fresh process finds is the token as found or,
  // answered CKR_OK, as the initialisation without a fault leaves it.
  void each_placed_fault(const char* pin) {
    const std::string before = found();
    const Outcome done = init_token(pin, [] { return std::make_shared<OpensFail>(UINT_MAX, 0); });
    ASSERT_EQ(done.rv, CKR_OK);
    ASSERT_NE(done.found, before);
    ASSERT_GT(done.opens, 5u) << "the stand-ins for the file calls saw next to none of the module's";
    unsigned failed = 0;
    for (unsigned k = 1; k <= done.opens; ++k) {
      for (const int err : {EMFILE, ENFILE}) {
        SCOPED_TRACE("from open " + std::to_string(k) + " of " + std::to_string(done.opens) + " on, " +
                     std::strerror(err));
        const Outcome o = init_token(pin, [=] { return std::make_shared<OpensFail>(k, err); });
        EXPECT_TRUE(StandardReturns::get().allows("C_InitToken", o.rv)) << "0x" << std::hex << o.rv;
        EXPECT_EQ(o.found, o.rv == CKR_OK ? done.found : before) << "answered 0x" << std::hex << o.rv;
        failed += o.rv != CKR_OK;
      }
      if (HasFailure()) return;
    }
    EXPECT_GT(failed, 0u) << "no placed fault failed the call";
  }

  CK_FUNCTION_LIST_3_0* p11_ = nullptr;
  std::unique_ptr<MemoryWorkDir> dir_;
  std::unique_ptr<AsFound> as_found_;
  std::string serial_;
};

// A token initialised already, with objects: initialised again.
TEST_F(InitTokenOutOfDescriptors, AgainFromEachOpenOn) {
  make_token_as_found(false);
  ASSERT_FALSE(HasFatalFailure());
  each_placed_fault(kSoPin);
}

// A token never initialised: its SO PIN set, with its label.
TEST_F(InitTokenOutOfDescriptors, FirstFromEachOpenOn) {
  make_token_as_found(true);
  ASSERT_FALSE(HasFatalFailure());
  each_placed_fault(kSoPin);
}

// A host that holds every descriptor but a few once the module started.
TEST_F(InitTokenOutOfDescriptors, AgainInAHostThatHoldsAllButAFew) {
  make_token_as_found(false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = found();
  const Outcome done = init_token(kSoPin, [] { return std::shared_ptr<void>(); });
  ASSERT_EQ(done.rv, CKR_OK);
  bool worked = false;
  for (int free = 0; free <= 12 && !worked; ++free) {
    SCOPED_TRACE(std::to_string(free) + " descriptors free");
    const Outcome o = init_token(kSoPin, [=] {
      // The host's descriptors, given back when the call is over.
      auto held = std::make_shared<std::vector<int>>();
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held->push_back(fd);
      for (int i = 0; i < free && !held->empty(); ++i) {
        ::close(held->back());
        held->pop_back();
      }
      return std::shared_ptr<void>(held.get(), [held](void*) {
        for (const int fd : *held) ::close(fd);
      });
    });
    EXPECT_TRUE(StandardReturns::get().allows("C_InitToken", o.rv)) << "0x" << std::hex << o.rv;
    EXPECT_EQ(o.found, o.rv == CKR_OK ? done.found : before) << "answered 0x" << std::hex << o.rv;
    worked = o.rv == CKR_OK;
  }
  EXPECT_TRUE(worked) << "no room of up to 12 descriptors let the initialisation through";
}

}  // namespace
}  // namespace zt
