// Threads of a client work on sessions of two tokens while another process
// deletes a token, creates one and resets the HSM, again and again, for a
// few seconds: every call returns (the client's watchdog bounds each one),
// a session answers what it answers anyway until its token is gone, and
// CKR_SESSION_HANDLE_INVALID from then on, and the module finalises after.
// On the software HSM and on the secure element.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/host/gone_token_client.h"

namespace zt {
namespace {

using kept::HostChild;

constexpr size_t kWorkers = 6;
constexpr auto kChanging = std::chrono::seconds(3);
const Bytes kData = ascii("data digested while the tokens change");

// A worker's rounds, on a session of each token in turn (slot 0 and 1, or
// the one slot left): a digest in three steps and a find, and every third
// round of a session a close, so that the next one is a new session's, whose
// digest claims an operation entry while the other session, which ran one,
// may be of a token just gone. "" or the first answer that a session of a
// token kept or gone never gives.
std::string work(CK_FUNCTION_LIST_3_0* p11, gone::Watchdog& dog, size_t t, const std::atomic<bool>& stop) {
  CK_BYTE want[32];
  unsigned int want_len = 0;
  EVP_Digest(kData.data(), kData.size(), want, &want_len, EVP_sha256(), nullptr);
  CK_SESSION_HANDLE sessions[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
  for (unsigned round = 0; !stop.load(); ++round) {
    CK_SESSION_HANDLE& s = sessions[round % 2];
    // A session whose token went answers so to every call from then on.
    const auto ended = [&](CK_RV rv, const char* name) -> std::string {
      if (rv != CKR_SESSION_HANDLE_INVALID) return std::string(name) + " answered " + kept::rv_text(rv);
      CK_SESSION_INFO info{};
      const CK_RV again = dog.call(t, "C_GetSessionInfo", [&] { return p11->C_GetSessionInfo(s, &info); });
      s = CK_INVALID_HANDLE;
      return gone::expect(again, CKR_SESSION_HANDLE_INVALID, std::string("C_GetSessionInfo after ") + name);
    };
    if (s == CK_INVALID_HANDLE) {
      CK_ULONG slots = 0;
      if (std::string e = gone::expect(
              dog.call(t, "C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, &slots); }), CKR_OK,
              "C_GetSlotList");
          !e.empty()) {
        return e;
      }
      const CK_SLOT_ID slot = slots > round % 2 ? round % 2 : 0;
      const CK_RV rv = dog.call(t, "C_OpenSession", [&] {
        return p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
      });
      // The slot's token may have gone since the list was read, or be going
      // while it is opened (a secure element then refuses the open of a
      // token whose files it is removing, still listed).
      if (rv == CKR_SLOT_ID_INVALID || rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_FUNCTION_FAILED) continue;
      if (rv != CKR_OK) return "C_OpenSession answered " + kept::rv_text(rv);
    }
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    Bytes in = kData;
    CK_BYTE out[32];
    CK_ULONG n = sizeof out;
    CK_RV rv = dog.call(t, "C_DigestInit", [&] { return p11->C_DigestInit(s, &sha); });
    if (rv == CKR_OK) rv = dog.call(t, "C_DigestUpdate", [&] { return p11->C_DigestUpdate(s, in.data(), in.size()); });
    if (rv == CKR_OK) rv = dog.call(t, "C_DigestFinal", [&] { return p11->C_DigestFinal(s, out, &n); });
    if (rv != CKR_OK) {
      if (std::string e = ended(rv, "a digest's step"); !e.empty()) return e;
      continue;
    }
    if (n != want_len || std::memcmp(out, want, n) != 0) return "C_DigestFinal gave another digest than OpenSSL's";
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    rv = dog.call(t, "C_FindObjectsInit", [&] { return p11->C_FindObjectsInit(s, nullptr, 0); });
    if (rv == CKR_OK) rv = dog.call(t, "C_FindObjects", [&] { return p11->C_FindObjects(s, found, 8, &count); });
    if (rv == CKR_OK) rv = dog.call(t, "C_FindObjectsFinal", [&] { return p11->C_FindObjectsFinal(s); });
    if (rv != CKR_OK) {
      if (std::string e = ended(rv, "a find's step"); !e.empty()) return e;
      continue;
    }
    if (round / 2 % 3 == 2) {
      rv = dog.call(t, "C_CloseSession", [&] { return p11->C_CloseSession(s); });
      if (rv != CKR_OK) {
        if (std::string e = ended(rv, "C_CloseSession"); !e.empty()) return e;
      }
      s = CK_INVALID_HANDLE;
    }
  }
  return "";
}

class TokenChangesRacing : public P11Test, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    } else {
      unsetenv("ZEB_TESTBED");
    }
    P11Test::SetUp();
    for (int i = 0; i < 2; ++i) tokens_.ids.push_back(add_token());
  }
  void TearDown() override {
    P11Test::TearDown();
    unsetenv("ZEB_TESTBED");
  }

  gone::Tokens tokens_;
};

TEST_P(TokenChangesRacing, EveryCallReturnsWhileAnotherProcessDeletesCreatesAndResets) {
  HostChild client([this](HostChild& me) -> std::string {
    gone::Watchdog dog;
    const size_t main = kWorkers;
    if (std::string e = gone::expect(dog.call(main, "C_Initialize", [&] { return p11->C_Initialize(nullptr); }), CKR_OK,
                                     "C_Initialize");
        !e.empty()) {
      return e;
    }
    std::atomic<bool> stop{false};
    std::vector<std::string> said(kWorkers);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < kWorkers; ++t) {
      workers.emplace_back([&, t] { said[t] = work(p11, dog, t, stop); });
    }
    const bool told = me.step("working");
    stop.store(true);
    for (std::thread& w : workers) w.join();
    if (!told) return "not let go on";
    for (size_t t = 0; t < kWorkers; ++t) {
      if (!said[t].empty()) return "thread " + std::to_string(t) + ": " + said[t];
    }
    return gone::expect(dog.call(main, "C_Finalize", [&] { return p11->C_Finalize(nullptr); }), CKR_OK, "C_Finalize");
  });
  ASSERT_TRUE(client.reached("working")) << client.finish().report;
  // Delete the last token (a secure element's first is never deleted), make
  // one, reset the HSM, make one: two tokens again, and round again.
  const auto until = std::chrono::steady_clock::now() + kChanging;
  for (int change = 0; std::chrono::steady_clock::now() < until; ++change) {
    std::string e;
    switch (change % 4) {
      case 0:
        e = tokens_.remove(tokens_.ids.size() - 1);
        break;
      case 2:
        e = tokens_.reset();
        break;
      default:
        e = tokens_.create();
        break;
    }
    ASSERT_EQ(e, "") << "change " << change;
  }
  client.go();
  const HostChild::End end = client.finish();
  ASSERT_FALSE(end.hung) << "the client's watchdog did not end it";
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, TokenChangesRacing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "SecureElement" : "SoftwareHsm");
                         });

}  // namespace
}  // namespace zt
