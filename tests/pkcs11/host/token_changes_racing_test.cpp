// Threads of a client work on sessions of two tokens while another process
// deletes a token, creates one and resets the HSM, again and again, for a
// few seconds: every call returns (the client's watchdog bounds each one),
// a session answers what it answers anyway until its token is gone, and
// CKR_SESSION_HANDLE_INVALID from then on, and the module finalises after.
// An open answers CKR_OK, or CKR_TOKEN_NOT_PRESENT once its slot's token is
// gone; a slot that once answered so is never offered or opened again (a
// token made since has a slot of its own). On the software HSM and on the
// secure element.
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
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

// A worker's rounds, on a session of each of the first two slots the list
// offers in turn (or of the one slot offered): a digest in three steps and
// a find, and every third round of a session a close, so that the next one
// is a new session's, whose digest claims an operation entry while the other
// session, which ran one, may be of a token just gone. "" or the first
// answer that a session of a token kept or gone never gives, or a slot gone
// before the call began offered or opened.
std::string work(CK_FUNCTION_LIST_3_0* p11, gone::Watchdog& dog, size_t t, const std::atomic<bool>& stop,
                 gone::GoneSlots& gone_slots) {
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
      // The list read again: the tokens made since have their slots then.
      const std::set<CK_SLOT_ID> gone_before = gone_slots.now();
      CK_ULONG count = 0;
      if (std::string e = gone::expect(
              dog.call(t, "C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, &count); }), CKR_OK,
              "C_GetSlotList");
          !e.empty()) {
        return e;
      }
      CK_SLOT_ID ids[16];
      CK_ULONG n = 16;
      if (std::string e = gone::expect(
              dog.call(t, "C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, ids, &n); }), CKR_OK,
              "C_GetSlotList with a list");
          !e.empty()) {
        return e;
      }
      for (CK_ULONG i = 0; i < n; ++i) {
        if (gone_before.count(ids[i]) != 0) return "the list offers slot " + std::to_string(ids[i]) + ", gone before";
      }
      if (n == 0) continue;
      const CK_SLOT_ID slot = ids[round % 2 % n];
      const bool was_gone = gone_slots.now().count(slot) != 0;
      const CK_RV rv = dog.call(t, "C_OpenSession", [&] {
        return p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s);
      });
      if (rv == CKR_OK && was_gone) return "slot " + std::to_string(slot) + " opened after it was gone";
      // The slot's token may have gone since the list was read.
      if (rv == CKR_TOKEN_NOT_PRESENT) {
        gone_slots.add(slot);
        continue;
      }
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

using TokenChangesRacing = gone::TwoTokensOnEachBackend;

TEST_P(TokenChangesRacing, EveryCallReturnsWhileAnotherProcessDeletesCreatesAndResets) {
  HostChild client([this](HostChild& me) { return gone::threaded_client(p11, me, kWorkers, work); });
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
