// The entry points that take a slot ID (and the slot list) on threads of
// their own while another thread finalises and initialises the module again
// and again: each answers as on a started module or, as every call then,
// CKR_CRYPTOKI_NOT_INITIALIZED; never that slot 0, which every start-up
// makes, does not exist. (C_WaitForSlotEvent looks at no slot: it answers
// CKR_FUNCTION_NOT_SUPPORTED once started.)
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "support/p11_module.h"

namespace zt {
namespace {

constexpr int kCycles = 200;

// One entry point: its call on slot 0, and what it answers on a started
// module (besides CKR_CRYPTOKI_NOT_INITIALIZED).
struct SlotCall {
  const char* name;
  std::function<CK_RV(CK_FUNCTION_LIST_3_0*)> call;
  std::vector<CK_RV> answers;
};

std::vector<SlotCall> slot_calls() {
  return {
      {"C_GetSlotList",
       [](CK_FUNCTION_LIST_3_0* p) {
         CK_ULONG n = 0;
         return p->C_GetSlotList(CK_TRUE, nullptr, &n);
       },
       {CKR_OK}},
      {"C_GetSlotInfo",
       [](CK_FUNCTION_LIST_3_0* p) {
         CK_SLOT_INFO info{};
         return p->C_GetSlotInfo(0, &info);
       },
       {CKR_OK}},
      {"C_GetTokenInfo",
       [](CK_FUNCTION_LIST_3_0* p) {
         CK_TOKEN_INFO info{};
         return p->C_GetTokenInfo(0, &info);
       },
       {CKR_OK}},
      {"C_GetMechanismList",
       [](CK_FUNCTION_LIST_3_0* p) {
         CK_ULONG n = 0;
         return p->C_GetMechanismList(0, nullptr, &n);
       },
       {CKR_OK}},
      {"C_GetMechanismInfo",
       [](CK_FUNCTION_LIST_3_0* p) {
         CK_MECHANISM_INFO info{};
         return p->C_GetMechanismInfo(0, CKM_SHA256, &info);
       },
       {CKR_OK}},
      // The empty label is every token's: refused before the token is
      // touched (or while a session of the thread below is open).
      {"C_InitToken",
       [](CK_FUNCTION_LIST_3_0* p) {
         CK_UTF8CHAR empty[32] = {};
         return p->C_InitToken(0, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1, empty);
       },
       {CKR_ARGUMENTS_BAD, CKR_SESSION_EXISTS}},
      {"C_OpenSession",
       [](CK_FUNCTION_LIST_3_0* p) {
         CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
         const CK_RV rv = p->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
         if (rv == CKR_OK) (void)p->C_CloseSession(s);  // or gone with a C_Finalize
         return rv;
       },
       {CKR_OK}},
      {"C_CloseAllSessions", [](CK_FUNCTION_LIST_3_0* p) { return p->C_CloseAllSessions(0); }, {CKR_OK}},
  };
}

class SlotCallsRacingFinalize : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
  }
};

TEST_F(SlotCallsRacingFinalize, AnswerAsEveryOtherCall) {
  const std::vector<SlotCall> calls = slot_calls();
  initialize();
  std::atomic<bool> done{false};
  // Per entry point: the answers met, and how often.
  std::vector<std::map<CK_RV, long>> seen(calls.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, i] {
      // At least one call, however soon the cycles end; each leaves the
      // processor to the cycles between calls.
      do {
        ++seen[i][calls[i].call(p11)];
        std::this_thread::yield();
      } while (!done.load(std::memory_order_relaxed));
    });
  }
  CK_RV cycle_rv = CKR_OK;
  for (int c = 0; c < kCycles && cycle_rv == CKR_OK; ++c) {
    cycle_rv = p11->C_Finalize(nullptr);
    if (cycle_rv == CKR_OK) cycle_rv = p11->C_Initialize(nullptr);
  }
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(cycle_rv, CKR_OK);

  for (size_t i = 0; i < calls.size(); ++i) {
    std::ostringstream met;
    for (const auto& [rv, n] : seen[i]) met << " 0x" << std::hex << rv << std::dec << " (" << n << "x)";
    for (const auto& [rv, n] : seen[i]) {
      const auto& ok = calls[i].answers;
      EXPECT_TRUE(rv == CKR_CRYPTOKI_NOT_INITIALIZED || std::find(ok.begin(), ok.end(), rv) != ok.end())
          << calls[i].name << " answered 0x" << std::hex << rv << "; met:" << met.str();
    }
  }
}

}  // namespace
}  // namespace zt
