// The module under a host whose threads still call while another finalises
// it (a server's exit path): C_Finalize returns CKR_OK, no call hangs, every
// call returns a code such a call meets anyway or
// CKR_CRYPTOKI_NOT_INITIALIZED (the latter for every call that starts after
// C_Finalize returned), and the module starts again with no session left
// over. Rounds finalise at different moments: before the workers' first
// call, during their logins, during their steady calls. And, held at the
// module's test seam, a call that paused in its counting through a whole
// C_Finalize and C_Initialize is waited for by the next C_Finalize.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/p11_module.h"
#include "zebp11/testing.h"

namespace zt {
namespace {

constexpr int kWorkers = 8;
constexpr int kRounds = 200;
// A round takes milliseconds; a hang fails the test after this long.
constexpr auto kRoundLimit = std::chrono::seconds(120);

// What one worker saw: the codes it met, and the calls that started after
// C_Finalize had returned yet were not refused.
struct Seen {
  std::set<CK_RV> codes;
  int late_calls_served = 0;
};

class FinalizeRacing : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
  }

  // One worker's round: sessions opened, logged in, used and closed until a
  // call made after C_Finalize returned has been answered.
  void work(int index, Seen& seen) {
    const auto call = [&](auto&& fn) {
      const bool late = finalized_.load(std::memory_order_acquire);
      const CK_RV rv = fn();
      seen.codes.insert(rv);
      if (late && rv != CKR_CRYPTOKI_NOT_INITIALIZED) ++seen.late_calls_served;
      return late;
    };
    for (bool late = false; !late;) {
      CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
      CK_RV opened = CKR_GENERAL_ERROR;
      late = call([&] { return opened = p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                                           nullptr, &s); });
      if (opened != CKR_OK) continue;
      call([&] { return login(s); });
      CK_BYTE random[32];
      call([&] { return p11->C_GenerateRandom(s, random, sizeof random); });
      CK_SESSION_INFO info{};
      call([&] { return p11->C_GetSessionInfo(s, &info); });
      if (index == 0) {
        // A key pair of session objects: key generation is a call of its own.
        CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
        CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, p256, sizeof p256}};
        CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
        call([&] { return p11->C_GenerateKeyPair(s, &mech, pub, 1, nullptr, 0, &hpub, &hpriv); });
      }
      late = call([&] { return p11->C_CloseSession(s); });
    }
  }

  // A call either works (it was inside the module, or came before) or is
  // refused (it came once C_Finalize began).
  static bool expected(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_CRYPTOKI_NOT_INITIALIZED;
  }

  // Fails the test and ends the process when a round hangs: a thread stuck
  // in the module cannot be joined.
  [[noreturn]] void hung(int round) {
    std::fprintf(stderr, "round %d did not finish within %lld s: a call hangs\n", round,
                 static_cast<long long>(kRoundLimit.count()));
    std::error_code ec;
    std::filesystem::current_path("/", ec);
    std::filesystem::remove_all(dir.path(), ec);
    _exit(1);
  }

  std::atomic<bool> finalized_{false};
};

TEST_F(FinalizeRacing, CallsOfOtherThreadsNeitherHangNorFail) {
  std::mt19937 delays(40);  // the same moments on every run
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK) << "round " << round;
    ASSERT_EQ(token_info().ulSessionCount, 0u) << "a session of round " << round - 1 << " was left";
    finalized_ = false;
    // A tenth of the rounds finalise at once, the others within 3 ms.
    const auto delay = std::chrono::microseconds(round % 10 == 0 ? 0 : delays() % 3000);

    std::vector<Seen> seen(kWorkers);
    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    CK_RV finalize_rv = CKR_GENERAL_ERROR;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back([&, i] {
        work(i, seen[i]);
        std::lock_guard lock(m);
        ++done;
        cv.notify_all();
      });
    }
    threads.emplace_back([&] {
      std::this_thread::sleep_for(delay);
      finalize_rv = p11->C_Finalize(nullptr);
      finalized_.store(true, std::memory_order_release);
      std::lock_guard lock(m);
      ++done;
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, kRoundLimit, [&] { return done == kWorkers + 1; })) hung(round);
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(finalize_rv, CKR_OK) << "round " << round;
    for (int i = 0; i < kWorkers; ++i) {
      for (const CK_RV rv : seen[i].codes) {
        EXPECT_TRUE(expected(rv)) << "round " << round << ", worker " << i << ": 0x" << std::hex << rv;
      }
      EXPECT_EQ(seen[i].late_calls_served, 0) << "round " << round << ", worker " << i;
    }
    if (HasFailure()) return;
  }
  // Usable again afterwards.
  initialize();
  EXPECT_EQ(token_info().ulSessionCount, 0u);
  const CK_SESSION_HANDLE s = open();
  EXPECT_EQ(login(s), CKR_OK);
  CK_BYTE random[32];
  EXPECT_EQ(p11->C_GenerateRandom(s, random, sizeof random), CKR_OK);
}

// Where the threads of the test below stand, as the module's call hook sees
// them: the call it holds (`caller`), and the C_Finalize that must wait for
// it (`finaliser`).
struct CallGate {
  std::mutex m;
  std::condition_variable cv;
  std::thread::id caller, finaliser;
  int side_reads = 0;
  bool at_side_read = false, leave_side_read = false;
  bool counted = false, leave_counted = false;
  bool finaliser_waits = false, finaliser_returned = false;

  // Waits for `done` (under the lock); false after kRoundLimit.
  template <class Pred>
  bool until(std::unique_lock<std::mutex>& lock, Pred done) {
    return cv.wait_for(lock, kRoundLimit, done);
  }
};
CallGate* g_gate = nullptr;

// Holds the caller at its first side read and at its count; notes the
// finaliser's waiting.
void gate_hook(zebp11::testing::CallPoint point) {
  CallGate& g = *g_gate;
  std::unique_lock lock(g.m);
  const std::thread::id me = std::this_thread::get_id();
  if (me == g.caller && point == zebp11::testing::CallPoint::side_read && g.side_reads++ == 0) {
    g.at_side_read = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.leave_side_read; });
  } else if (me == g.caller && point == zebp11::testing::CallPoint::counted && !g.counted) {
    g.counted = true;
    g.cv.notify_all();
    g.cv.wait(lock, [&] { return g.leave_counted; });
  } else if (me == g.finaliser && point == zebp11::testing::CallPoint::draining) {
    g.finaliser_waits = true;
    g.cv.notify_all();
  }
}

// A call pauses after reading which count is current and before counting
// itself, through a whole C_Finalize and C_Initialize of another thread. It
// then runs inside the module; the next C_Finalize must wait for it before
// it tears anything down, however the pause fell.
TEST_F(FinalizeRacing, CallPausedInItsCountingIsWaitedForByTheNextFinalize) {
  initialize();
  const CK_SESSION_HANDLE s = open();
  CallGate gate;
  g_gate = &gate;
  const auto set_call_hook =
      reinterpret_cast<zebp11::testing::SetCallHook>(P11Module::get().symbol("ZEBTEST_set_call_hook"));
  ASSERT_NE(set_call_hook, nullptr);
  set_call_hook(gate_hook);
  struct Unhook {
    zebp11::testing::SetCallHook set;
    ~Unhook() {
      set(nullptr);
      g_gate = nullptr;
    }
  } unhook{set_call_hook};

  CK_RV caller_rv = CKR_GENERAL_ERROR;
  std::thread caller([&] {
    {
      std::lock_guard lock(gate.m);
      gate.caller = std::this_thread::get_id();
    }
    CK_SESSION_INFO info{};
    caller_rv = p11->C_GetSessionInfo(s, &info);
  });
  // Lets the caller go wherever it is held.
  const auto release_all = [&] {
    std::lock_guard lock(gate.m);
    gate.leave_side_read = gate.leave_counted = true;
    gate.cv.notify_all();
  };
  {
    std::unique_lock lock(gate.m);
    ASSERT_TRUE(gate.until(lock, [&] { return gate.at_side_read; })) << "the call never reached its count";
  }
  // Meanwhile the module is finalised (nothing counted: nothing to wait for)
  // and started again.
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  {
    std::unique_lock lock(gate.m);
    gate.leave_side_read = true;
    gate.cv.notify_all();
    if (!gate.until(lock, [&] { return gate.counted; })) {
      lock.unlock();
      release_all();
      caller.join();
      FAIL() << "the call never counted itself";
    }
  }
  // The call is inside the module: C_Finalize must wait for it.
  CK_RV finalize_rv = CKR_GENERAL_ERROR;
  std::thread finaliser([&] {
    {
      std::lock_guard lock(gate.m);
      gate.finaliser = std::this_thread::get_id();
    }
    finalize_rv = p11->C_Finalize(nullptr);
    std::lock_guard lock(gate.m);
    gate.finaliser_returned = true;
    gate.cv.notify_all();
  });
  bool waited = false, returned_early = false;
  {
    std::unique_lock lock(gate.m);
    if (!gate.until(lock, [&] { return gate.finaliser_waits || gate.finaliser_returned; })) hung(0);
    waited = gate.finaliser_waits;
    returned_early = gate.finaliser_returned;
  }
  release_all();
  caller.join();
  finaliser.join();
  EXPECT_TRUE(waited) << "C_Finalize did not wait for a call inside the module";
  EXPECT_FALSE(returned_early) << "C_Finalize returned while a call was inside the module";
  EXPECT_EQ(finalize_rv, CKR_OK);
  // Let go once C_Finalize had begun, the call found the module finalising.
  EXPECT_EQ(caller_rv, CKR_CRYPTOKI_NOT_INITIALIZED);

  // Usable again afterwards.
  initialize();
  const CK_SESSION_HANDLE again = open();
  CK_BYTE random[32];
  EXPECT_EQ(p11->C_GenerateRandom(again, random, sizeof random), CKR_OK);
}

}  // namespace
}  // namespace zt
