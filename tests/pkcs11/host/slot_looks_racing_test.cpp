// Two threads ask for the count of slots, each call a look at the token
// list: one read the list before another process made a token, and is held
// at the module's test seam, after its read, while the other reads the list
// with the new token and offers it a slot. Whichever changes the slots last,
// a list read earlier never undoes what one read later made: the new token
// keeps its slot, and the held call, let go, offers it too.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/p11_module.h"
#include "zebp11/testing.h"

namespace zt {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(60);  // a hang, not a timing

// Holds one thread the first time it has read the token list for the slots.
struct LookGate {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id held;
  int looks = 0;
  bool at_read = false;
  bool leave = false;
};
LookGate* g_gate = nullptr;

void gate_hook(zebp11::testing::CallPoint point) {
  if (point != zebp11::testing::CallPoint::slots_read) return;
  LookGate& g = *g_gate;
  std::unique_lock lock(g.m);
  if (std::this_thread::get_id() != g.held || g.looks++ != 0) return;
  g.at_read = true;
  g.cv.notify_all();
  g.cv.wait_for(lock, kWaitLimit, [&] { return g.leave; });
}

class SlotLooksRacing : public P11Test {};

TEST_F(SlotLooksRacing, AListReadEarlierNeverUndoesALaterOne) {
  add_token();
  initialize();
  LookGate gate;
  g_gate = &gate;
  const auto set_call_hook =
      reinterpret_cast<zebp11::testing::SetCallHook>(P11Module::get().symbol("ZEBTEST_set_call_hook"));
  ASSERT_NE(set_call_hook, nullptr);
  set_call_hook(gate_hook);
  const auto release = [&] {
    std::lock_guard lock(gate.m);
    gate.leave = true;
    gate.cv.notify_all();
  };
  struct Unhook {
    zebp11::testing::SetCallHook set;
    ~Unhook() {
      set(nullptr);
      g_gate = nullptr;
    }
  } unhook{set_call_hook};

  CK_RV held_rv = CKR_GENERAL_ERROR;
  CK_ULONG held_count = 0;
  std::thread looker([&] {
    {
      std::lock_guard lock(gate.m);
      gate.held = std::this_thread::get_id();
    }
    held_rv = p11->C_GetSlotList(CK_TRUE, nullptr, &held_count);
  });
  struct Join {
    std::thread& t;
    std::function<void()> release;
    ~Join() {
      release();
      if (t.joinable()) t.join();
    }
  } join{looker, release};
  {
    std::unique_lock lock(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(lock, kWaitLimit, [&] { return gate.at_read; })) << "the look never read the list";
  }

  std::string out;
  ASSERT_EQ(run_velm_tool({"create", "token", kP11AdminPin, "so-pin-12345678", "new-user-pin-1"}, &out), 0);
  CK_ULONG n = 0;
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 2u);
  release();
  looker.join();
  EXPECT_EQ(held_rv, CKR_OK);
  EXPECT_EQ(held_count, 2u);

  CK_SLOT_ID ids[4] = {};
  n = 4;
  ASSERT_EQ(p11->C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + n), (std::vector<CK_SLOT_ID>{0, 1}));
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11->C_GetTokenInfo(1, &info), CKR_OK);
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  ASSERT_EQ(p11->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(login(s, CKU_USER, "new-user-pin-1"), CKR_OK);
}

}  // namespace
}  // namespace zt
