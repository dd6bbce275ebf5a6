// A token key destroyed by another process while this one starts operations
// with it: each start either has the key (and its operation runs to its end)
// or answers that the handle names no key; never a failure of the module.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto_fixture.h"
#include "keys.h"
#include "ossl_ec.h"

namespace zt {
namespace {

// The destroying process, stopped and waited for whatever the test does.
class Destroyer {
 public:
  Destroyer(CK_FUNCTION_LIST_3_0* p11, const std::vector<CK_OBJECT_HANDLE>& keys) {
    pid_ = fork();
    if (pid_ != 0) return;
    // A child initialises the module itself, then destroys the keys one
    // after the other, each in its own change of the store.
    if (p11->C_Initialize(nullptr) != CKR_OK) _exit(2);
    CK_SESSION_HANDLE s = 0;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) _exit(3);
    if (p11->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1) != CKR_OK) _exit(4);
    for (const CK_OBJECT_HANDLE k : keys) {
      if (p11->C_DestroyObject(s, k) != CKR_OK) _exit(5);
    }
    _exit(p11->C_Finalize(nullptr) == CKR_OK ? 0 : 6);
  }
  ~Destroyer() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      (void)waitpid(pid_, nullptr, 0);
    }
  }
  Destroyer(const Destroyer&) = delete;
  Destroyer& operator=(const Destroyer&) = delete;
  bool started() const { return pid_ > 0; }
  // Whether it has ended (its exit status then in status()), without a wait.
  bool ended() {
    if (!done_ && waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return done_;
  }
  int status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = 0;
};

class DestroyedKeys : public CryptoTest {};

TEST_F(DestroyedKeys, SignInitRacingAnotherProcessesDestroyAnswersOkOrKeyHandleInvalid) {
  const EcCurveCase& c = ec_curves()[0];
  const Bytes oid = unhex(c.oid_hex);
  Keys keys(p11, s);
  std::vector<CK_OBJECT_HANDLE> token_keys;
  for (int i = 0; i < 64; ++i) {
    EcKeyPtr k = ec_new_key(c.nid);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PRIVATE_KEY), attr_ulong(CKA_KEY_TYPE, CKK_EC),
                           {CKA_EC_PARAMS, oid}, {CKA_VALUE, ec_private_value(k.get(), c.order_len)},
                           attr_bool(CKA_SIGN, true), attr_bool(CKA_TOKEN, true), attr_bool(CKA_PRIVATE, true)},
                          &h),
              CKR_OK);
    token_keys.push_back(h);
  }
  Destroyer destroyer(p11, token_keys);
  ASSERT_TRUE(destroyer.started());

  // Signs with the first key not yet found gone, which is the one the other
  // process destroys next (or is destroying): every start meets its
  // destruction at some step.
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  Bytes digest = random_bytes(c.order_len);
  size_t next = 0, signed_ = 0;
  bool child_ended = false;
  while (next < token_keys.size()) {
    // Once the other process has ended, each key left is met once more.
    if (!child_ended && destroyer.ended()) child_ended = true;
    const CK_RV rv = p11->C_SignInit(s, &ecdsa, token_keys[next]);
    if (rv == CKR_KEY_HANDLE_INVALID) {
      ++next;
      continue;
    }
    ASSERT_EQ(rv, CKR_OK) << "key " << next;
    Bytes sig(2 * c.order_len);
    CK_ULONG len = sig.size();
    ASSERT_EQ(p11->C_Sign(s, digest.data(), digest.size(), sig.data(), &len), CKR_OK) << "key " << next;
    EXPECT_EQ(len, sig.size());
    ++signed_;
    ASSERT_FALSE(child_ended) << "key " << next << " signs after its destruction";
  }
  while (!destroyer.ended()) usleep(1000);
  EXPECT_EQ(destroyer.status(), 0);
  // The session is as it was: no operation left behind, the keys all gone.
  EXPECT_EQ(p11->C_SignInit(s, &ecdsa, token_keys.back()), CKR_KEY_HANDLE_INVALID);
  RecordProperty("signatures", static_cast<int>(signed_));
}

}  // namespace
}  // namespace zt
