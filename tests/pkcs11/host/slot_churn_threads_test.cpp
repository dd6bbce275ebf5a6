// A threaded host calls on its slots while another process creates and
// deletes other tokens, again and again, for a few seconds: on the slot of
// a token left alone, C_GetTokenInfo and C_OpenSession answer CKR_OK every
// time; on the slot of a token that goes, CKR_OK until it is gone and
// CKR_TOKEN_NOT_PRESENT from then on, never a failure (a token deleted
// between the token list's read and its file's is gone, not failing). Each
// thread reads the list of slots again (the count) as it goes round, so
// that it meets the tokens made meanwhile. On the software HSM and on the
// secure element (whose first token, the one left alone, is never deleted).
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkcs11/host/gone_token_client.h"

namespace zt {
namespace {

using kept::HostChild;

constexpr size_t kWorkers = 8;
constexpr auto kChanging = std::chrono::seconds(4);
constexpr CK_SLOT_ID kKeptSlot = 0;  // the first token's, never deleted

// What one call on a slot answered: "" when it is an answer that slot may
// give now.
std::string judge(const char* call, CK_SLOT_ID slot, CK_RV rv, bool gone_before, gone::GoneSlots& gone) {
  const std::string at = std::string(call) + " on slot " + std::to_string(slot);
  if (rv == CKR_OK) return gone_before ? at + " answered CKR_OK after the slot was seen without its token" : "";
  if (rv == CKR_TOKEN_NOT_PRESENT && slot != kKeptSlot) {
    gone.add(slot);
    return "";
  }
  return at + " answered " + kept::rv_text(rv);
}

// A worker's rounds: the count and the list of slots, then on each slot
// C_GetTokenInfo and a session opened and closed. "" or the first answer
// out of place.
std::string work(CK_FUNCTION_LIST_3_0* p11, gone::Watchdog& dog, size_t t, const std::atomic<bool>& stop,
                 gone::GoneSlots& gone) {
  while (!stop.load()) {
    CK_ULONG n = 0;
    if (std::string e = gone::expect(
            dog.call(t, "C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, nullptr, &n); }), CKR_OK,
            "C_GetSlotList");
        !e.empty()) {
      return e;
    }
    CK_SLOT_ID ids[16];
    n = 16;
    if (std::string e = gone::expect(dog.call(t, "C_GetSlotList", [&] { return p11->C_GetSlotList(CK_TRUE, ids, &n); }),
                                     CKR_OK, "C_GetSlotList with a list");
        !e.empty()) {
      return e;
    }
    bool kept_listed = false;
    for (CK_ULONG i = 0; i < n; ++i) {
      const CK_SLOT_ID slot = ids[i];
      kept_listed = kept_listed || slot == kKeptSlot;
      bool was_gone = gone.has(slot);
      CK_TOKEN_INFO info{};
      const CK_RV got = dog.call(t, "C_GetTokenInfo", [&] { return p11->C_GetTokenInfo(slot, &info); });
      if (std::string e = judge("C_GetTokenInfo", slot, got, was_gone, gone); !e.empty()) return e;
      was_gone = gone.has(slot);
      CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
      const CK_RV opened = dog.call(t, "C_OpenSession", [&] {
        return p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
      });
      if (std::string e = judge("C_OpenSession", slot, opened, was_gone, gone); !e.empty()) return e;
      if (opened != CKR_OK) continue;
      // The session of a token that went meanwhile is no more.
      const CK_RV closed = dog.call(t, "C_CloseSession", [&] { return p11->C_CloseSession(s); });
      if (closed != CKR_OK && (slot == kKeptSlot || closed != CKR_SESSION_HANDLE_INVALID)) {
        return "C_CloseSession on slot " + std::to_string(slot) + " answered " + kept::rv_text(closed);
      }
    }
    if (!kept_listed) return "the list leaves out slot 0, whose token stays";
  }
  return "";
}

using SlotChurnThreads = gone::TwoTokensOnEachBackend;

TEST_P(SlotChurnThreads, ALiveSlotAnswersCkrOkAndAGoneOneTokenNotPresent) {
  HostChild client([this](HostChild& me) { return gone::threaded_client(p11, me, kWorkers, work); });
  ASSERT_TRUE(client.reached("working")) << client.finish().report;
  // The second token goes, a new one comes and goes, again and again: the
  // first stays.
  const auto until = std::chrono::steady_clock::now() + kChanging;
  for (int change = 0; std::chrono::steady_clock::now() < until; ++change) {
    const std::string e = change % 2 == 0 ? tokens_.remove(1) : tokens_.create();
    ASSERT_EQ(e, "") << "change " << change;
  }
  client.go();
  const HostChild::End end = client.finish();
  ASSERT_FALSE(end.hung) << "the client's watchdog did not end it";
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, SlotChurnThreads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "SecureElement" : "SoftwareHsm");
                         });

}  // namespace
}  // namespace zt
