// Threads of a client call on their sessions of a secure element's token
// while another process resets the HSM (`VELM_Tool reset`): each call
// answers as it would with no reset (CKR_OK) until the session's token is
// gone, and CKR_SESSION_HANDLE_INVALID from then on, never anything else
// (it used to be CKR_FUNCTION_FAILED now and then: a device command that
// met the reset between its steps). Several rounds, each on a token made
// anew after the reset before it. Key generation and C_OpenSession are
// raced on their own, each in a loop of nothing else, since a reset must
// land between their device commands to show their faults.
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/host/gone_token_client.h"
#include "support/p11_module.h"

namespace zt {
namespace {

using kept::HostChild;

constexpr size_t kThreads = 4;
constexpr int kRounds = 6;
// Calls on a session after it first answered CKR_SESSION_HANDLE_INVALID,
// each of which must answer the same.
constexpr int kCallsAfter = 3;

CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The answers of one thread's calls: CKR_OK until the first `end` (the
// thread's session or slot gone), `end` from then on, and kCallsAfter calls
// more; what went otherwise is told in `wrong` ("" when every answer was one
// of the two).
class Answers {
 public:
  Answers(gone::Watchdog& dog, size_t t, CK_RV end) : dog_(dog), t_(t), end_(end) {}

  // Runs a call of the module; false when the thread is done with it.
  template <class Fn>
  bool call(const char* name, Fn&& fn) {
    return took(name, dog_.call(t_, name, std::forward<Fn>(fn)));
  }
  bool stopped() const { return after_ >= kCallsAfter || !wrong_.empty(); }
  // Looked at by the client's main thread while the thread runs.
  bool ended() const { return ended_.load(); }
  bool failed() const { return failed_.load(); }
  // Once the thread has been joined.
  const std::string& wrong() const { return wrong_; }
  unsigned calls() const { return calls_; }
  // What went otherwise than the calls' answers tell.
  void wrong(std::string what) {
    wrong_ = std::move(what);
    failed_.store(true);
  }

 private:
  bool took(const char* name, CK_RV rv) {
    ++calls_;
    if (ended_.load()) {
      ++after_;
      if (rv != end_) wrong(std::string(name) + " answered " + kept::rv_text(rv) + " after " + kept::rv_text(end_));
      return false;
    }
    if (rv == end_) {
      ended_.store(true);
      return false;
    }
    if (rv != CKR_OK) wrong(std::string(name) + " answered " + kept::rv_text(rv) + " while the token stood");
    return rv == CKR_OK;
  }

  gone::Watchdog& dog_;
  size_t t_;
  CK_RV end_;
  std::atomic<bool> ended_{false}, failed_{false};
  int after_ = 0;
  unsigned calls_ = 0;
  std::string wrong_;
};

// One thread's session on the token and its keys.
class Worker {
 public:
  Worker(CK_FUNCTION_LIST_3_0* p11, gone::Watchdog& dog, size_t t)
      : p11_(p11), answers_(dog, t, CKR_SESSION_HANDLE_INVALID) {}

  // "" or what failed: the session, its login and its keys.
  std::string set_up(CK_SLOT_ID slot) {
    if (std::string e = kept::open_user_session(p11_, slot, &s_); !e.empty()) return e;
    CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_ULONG len = 16;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes, sizeof aes},
                          {CKA_TOKEN, &yes, sizeof yes},       {CKA_VALUE_LEN, &len, sizeof len},
                          {CKA_ENCRYPT, &yes, sizeof yes},     {CKA_DECRYPT, &yes, sizeof yes}};
    if (CK_RV rv = p11_->C_GenerateKey(s_, &aes_gen, key, 6, &aes_); rv != CKR_OK) {
      return "C_GenerateKey: " + kept::rv_text(rv);
    }
    CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_EC_PARAMS, kP256, sizeof kP256}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_SIGN, &yes, sizeof yes}};
    if (CK_RV rv = p11_->C_GenerateKeyPair(s_, &ec_gen, pub, 2, priv, 2, &pub_, &priv_); rv != CKR_OK) {
      return "C_GenerateKeyPair: " + kept::rv_text(rv);
    }
    return "";
  }

  // Calls until the session has answered CKR_SESSION_HANDLE_INVALID and
  // kCallsAfter calls more, or `stop`.
  void run(const std::atomic<bool>& stop) {
    while (!stop.load() && !stopped()) round();
  }
  const Answers& answers() const { return answers_; }

 private:
  template <class Fn>
  bool call(const char* name, Fn&& fn) {
    return answers_.call(name, std::forward<Fn>(fn));
  }

  // Most calls read a key or an object through several device commands,
  // which a reset can fall between; the others ask the device once.
  void round() {
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
    CK_BYTE block[16] = {1, 2, 3}, out[64];
    CK_ULONG n = sizeof out;
    for (int i = 0; i < 4 && !stopped(); ++i) {
      n = sizeof out;
      if (call("C_EncryptInit", [&] { return p11_->C_EncryptInit(s_, &ecb, aes_); })) {
        (void)call("C_Encrypt", [&] { return p11_->C_Encrypt(s_, block, sizeof block, out, &n); });
      }
      if (stopped()) return;
      n = sizeof out;
      if (call("C_SignInit", [&] { return p11_->C_SignInit(s_, &ecdsa, priv_); })) {
        (void)call("C_Sign", [&] { return p11_->C_Sign(s_, block, sizeof block, out, &n); });
      }
      if (stopped()) return;
      CK_ULONG value_len = 0;
      CK_ATTRIBUTE a{CKA_VALUE_LEN, &value_len, sizeof value_len};
      (void)call("C_GetAttributeValue", [&] { return p11_->C_GetAttributeValue(s_, aes_, &a, 1); });
    }
    if (stopped()) return;
    CK_SESSION_INFO info{};
    if (!call("C_GetSessionInfo", [&] { return p11_->C_GetSessionInfo(s_, &info); }) && stopped()) return;
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    if (call("C_FindObjectsInit", [&] { return p11_->C_FindObjectsInit(s_, nullptr, 0); })) {
      if (call("C_FindObjects", [&] { return p11_->C_FindObjects(s_, found, 4, &count); })) {
        (void)call("C_FindObjectsFinal", [&] { return p11_->C_FindObjectsFinal(s_); });
      }
    }
    if (stopped()) return;
    (void)call("C_GenerateRandom", [&] { return p11_->C_GenerateRandom(s_, out, 16); });
    if (stopped()) return;
    CK_OBJECT_HANDLE data = 0;
    if (call("C_CreateObject", [&] { return kept::create_data(p11_, s_, "raced", Bytes{1, 2}, &data); })) {
      (void)call("C_DestroyObject", [&] { return p11_->C_DestroyObject(s_, data); });
    }
  }
  bool stopped() const { return answers_.stopped(); }

  CK_FUNCTION_LIST_3_0* p11_;
  Answers answers_;
  CK_SESSION_HANDLE s_ = 0;
  CK_OBJECT_HANDLE aes_ = 0, pub_ = 0, priv_ = 0;
};

class ResetRacing : public P11Test {
 protected:
  void SetUp() override {
    setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    P11Test::SetUp();
    tokens_.ids.push_back(add_token());
  }
  void TearDown() override {
    P11Test::TearDown();
    unsetenv("ZEB_TESTBED");
  }
  gone::Tokens tokens_;
};

TEST_F(ResetRacing, SessionsCallingWhileAnotherProcessResetsAnswerOkThenSessionHandleInvalid) {
  HostChild client([](HostChild& me) -> std::string {
    CK_FUNCTION_LIST_3_0* p11 = P11Module::get().list();
    gone::Watchdog dog;
    unsigned calls = 0;
    for (int r = 0; r < kRounds; ++r) {
      const std::string round = "round " + std::to_string(r) + ": ";
      if (CK_RV rv = dog.call(kThreads, "C_Initialize", [&] { return p11->C_Initialize(nullptr); }); rv != CKR_OK) {
        return round + "C_Initialize answered " + kept::rv_text(rv);
      }
      // The newest token is the last slot's.
      CK_ULONG slots = 0;
      if (CK_RV rv = p11->C_GetSlotList(CK_TRUE, nullptr, &slots); rv != CKR_OK || slots == 0) {
        return round + "C_GetSlotList answered " + kept::rv_text(rv);
      }
      std::deque<Worker> workers;  // in place: each keeps its atomics
      for (size_t t = 0; t < kThreads; ++t) workers.emplace_back(p11, dog, t);
      for (Worker& w : workers) {
        if (std::string e = w.set_up(slots - 1); !e.empty()) return round + e;
      }
      if (!me.step("calling")) return round + "not let go on";
      // Bounded: the reset is seen at the first call after it returned.
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (Worker& w : workers) threads.emplace_back([&w, &stop] { w.run(stop); });
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool all_ended = false;
      while (!all_ended && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        all_ended = true;
        for (const Worker& w : workers) all_ended = all_ended && (w.answers().ended() || w.answers().failed());
      }
      stop.store(true);
      for (std::thread& th : threads) th.join();
      for (size_t t = 0; t < kThreads; ++t) {
        const Answers& a = workers[t].answers();
        calls += a.calls();
        if (!a.wrong().empty()) return round + "thread " + std::to_string(t) + ": " + a.wrong();
        if (!a.ended()) return round + "thread " + std::to_string(t) + ": its session outlived the reset";
      }
      if (CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK) return round + "C_Finalize answered " + kept::rv_text(rv);
      if (!me.step("round done")) return round + "not let go on";
    }
    return calls > 0 ? "" : "no call was made";
  });
  for (int r = 0; r < kRounds; ++r) {
    ASSERT_TRUE(client.reached("calling")) << "round " << r << ": " << client.finish().report;
    client.go();
    ASSERT_EQ(tokens_.reset(), "") << "round " << r;
    ASSERT_TRUE(client.reached("round done")) << "round " << r << ": " << client.finish().report;
    // A token of the user PIN the client logs in with, the last slot's.
    ASSERT_EQ(tokens_.create(), "") << "round " << r;
    client.go();
  }
  const HostChild::End end = client.finish();
  EXPECT_FALSE(end.hung);
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);
}

// ---- Keys generated and sessions opened as the reset lands ----------------

// What C_OpenSession answers on a slot whose token is gone: the one place
// this test names it.
constexpr CK_RV kGoneSlot = CKR_TOKEN_NOT_PRESENT;

constexpr int kMakingRounds = 10;
constexpr size_t kMakers = 4;   // threads generating keys on the newest token
constexpr size_t kOpeners = 4;  // threads opening sessions of the token a reset makes anew

// Generates keys on its logged-in session, each destroyed again: an AES
// token key, and an EC pair of session keys.
void make_keys(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, Answers& a, const std::atomic<bool>& stop) {
  CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
  CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  CK_ULONG len = 32;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE key[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &aes, sizeof aes},
                        {CKA_TOKEN, &yes, sizeof yes},       {CKA_VALUE_LEN, &len, sizeof len},
                        {CKA_ENCRYPT, &yes, sizeof yes},     {CKA_DECRYPT, &no, sizeof no}};
  CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_EC_PARAMS, kP256, sizeof kP256}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &no, sizeof no}, {CKA_SIGN, &yes, sizeof yes}};
  while (!stop.load() && !a.stopped()) {
    CK_OBJECT_HANDLE k = 0, pk = 0, sk = 0;
    if (a.call("C_GenerateKey", [&] { return p11->C_GenerateKey(s, &aes_gen, key, 6, &k); })) {
      (void)a.call("C_DestroyObject", [&] { return p11->C_DestroyObject(s, k); });
    }
    if (a.stopped()) return;
    if (a.call("C_GenerateKeyPair", [&] { return p11->C_GenerateKeyPair(s, &ec_gen, pub, 2, priv, 2, &pk, &sk); })) {
      if (a.call("C_DestroyObject", [&] { return p11->C_DestroyObject(s, sk); })) {
        (void)a.call("C_DestroyObject", [&] { return p11->C_DestroyObject(s, pk); });
      }
    }
  }
}

// Opens and closes sessions of the slot until `stop` or the slot is gone.
void open_sessions(CK_FUNCTION_LIST_3_0* p11, CK_SLOT_ID slot, Answers& a, const std::atomic<bool>& stop) {
  while (!stop.load() && !a.stopped()) {
    CK_SESSION_HANDLE s = 0;
    if (a.call("C_OpenSession", [&] { return p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s); })) {
      // Of a token made anew, or of the token the slot named, whose session
      // ends with it: either answer closes it.
      if (const CK_RV rv = p11->C_CloseSession(s); rv != CKR_OK && rv != CKR_SESSION_HANDLE_INVALID) {
        a.wrong("C_CloseSession answered " + kept::rv_text(rv));
      }
    }
  }
}

// Makers generate keys on the newest token while openers open sessions of
// the first, the Tkn01 a reset makes anew: a key generation answers CKR_OK
// until its session answers CKR_SESSION_HANDLE_INVALID, and C_OpenSession
// CKR_OK (the token before the reset, or the one it made, which keeps the
// slot) until the slot answers as one whose token is gone. A reset used to
// be answered CKR_FUNCTION_FAILED by both: a key made whose object's write
// the device refused, and an open the device refused for a token it did not
// have at that moment, while the list read after it named the token made
// since under its ID.
TEST_F(ResetRacing, KeysGeneratedAndSessionsOpenedAsAnotherProcessResetsAnswerOkThenTheirEnd) {
  // The makers' token beside the fixture's first, which stands for the
  // Tkn01 of the first round.
  ASSERT_EQ(tokens_.create(), "");
  ASSERT_EQ(tokens_.ids.front(), "Tkn01");
  HostChild client([](HostChild& me) -> std::string {
    CK_FUNCTION_LIST_3_0* p11 = P11Module::get().list();
    gone::Watchdog dog;
    constexpr size_t kMain = kMakers + kOpeners;
    for (int r = 0; r < kMakingRounds; ++r) {
      const std::string round = "round " + std::to_string(r) + ": ";
      if (CK_RV rv = dog.call(kMain, "C_Initialize", [&] { return p11->C_Initialize(nullptr); }); rv != CKR_OK) {
        return round + "C_Initialize answered " + kept::rv_text(rv);
      }
      CK_ULONG slots = 0;
      if (CK_RV rv = p11->C_GetSlotList(CK_TRUE, nullptr, &slots); rv != CKR_OK || slots < 2) {
        return round + "C_GetSlotList answered " + kept::rv_text(rv) + " with " + std::to_string(slots) + " slots";
      }
      std::deque<Answers> answers;  // in place: each keeps its atomics
      std::vector<CK_SESSION_HANDLE> sessions(kMakers);
      for (size_t t = 0; t < kMakers; ++t) {
        if (std::string e = kept::open_user_session(p11, slots - 1, &sessions[t]); !e.empty()) return round + e;
        answers.emplace_back(dog, t, CKR_SESSION_HANDLE_INVALID);
      }
      for (size_t t = kMakers; t < kMain; ++t) answers.emplace_back(dog, t, kGoneSlot);
      // Calling before the reset is asked for, so that it lands among the
      // calls.
      std::atomic<bool> stop{false};
      std::vector<std::thread> threads;
      for (size_t t = 0; t < kMain; ++t) {
        Answers& a = answers[t];
        if (t < kMakers) {
          threads.emplace_back([p11, s = sessions[t], &a, &stop] { make_keys(p11, s, a, stop); });
        } else {
          threads.emplace_back([p11, &a, &stop] { open_sessions(p11, 0, a, stop); });
        }
      }
      const bool went_on = me.step("calling");
      // Bounded: the reset is seen at the first call after it returned. The
      // openers of a slot that kept its token made anew open on until then.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      bool makers_ended = false;
      while (went_on && !makers_ended && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        makers_ended = true;
        for (size_t t = 0; t < kMakers; ++t) makers_ended = makers_ended && (answers[t].ended() || answers[t].failed());
      }
      stop.store(true);
      for (std::thread& th : threads) th.join();
      if (!went_on) return round + "not let go on";
      for (size_t t = 0; t < kMain; ++t) {
        const Answers& a = answers[t];
        if (!a.wrong().empty()) return round + "thread " + std::to_string(t) + ": " + a.wrong();
        if (t < kMakers && !a.ended()) return round + "thread " + std::to_string(t) + ": its session outlived the reset";
      }
      if (CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK) return round + "C_Finalize answered " + kept::rv_text(rv);
      if (!me.step("round done")) return round + "not let go on";
    }
    return "";
  });
  for (int r = 0; r < kMakingRounds; ++r) {
    ASSERT_TRUE(client.reached("calling")) << "round " << r << ": " << client.finish().report;
    client.go();
    ASSERT_EQ(tokens_.reset(), "") << "round " << r;
    ASSERT_TRUE(client.reached("round done")) << "round " << r << ": " << client.finish().report;
    // A token of the user PIN the makers log in with, the last slot's.
    ASSERT_EQ(tokens_.create(), "") << "round " << r;
    client.go();
  }
  const HostChild::End end = client.finish();
  EXPECT_FALSE(end.hung);
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);
}

}  // namespace
}  // namespace zt
