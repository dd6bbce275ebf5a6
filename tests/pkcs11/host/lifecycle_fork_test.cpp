// A child forked at any moment of its parent's start-ups and shutdowns. One
// thread of the parent finalises and initialises the module over and over,
// two others list the slots and open sessions meanwhile, and the main thread
// forks child after child; each child lists the slots (refused: the module is
// its parent's), starts the module afresh, lists them again and finalises
// it, then exits. No child crashes or hangs, and the parent's start-ups and
// shutdowns all work. On the software HSM and on the secure-element test
// bed, where each start-up opens a link to the device (a listing opens and
// closes one more) and each shutdown releases it; there the module's test
// seam also stretches each release between forgetting the records of the
// link and freeing it, the moment a child copied at must not find a record
// naming a link that is gone.
//
// And, held at that seam: a child copied while the shutdown of its parent
// stands between the two steps of a release.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/p11_module.h"
#include "support/sanitizer.h"
#include "zebp11/testing.h"

namespace zt {
namespace {

constexpr int kChildren = 300;
// Children alive at once: each waits on the test bed more than it works.
constexpr size_t kAtOnce = 4;
// A child makes four calls, on a loaded machine perhaps under a sanitizer.
constexpr auto kChildLimit = std::chrono::seconds(kThreadSanitizer ? 60 : 20);
constexpr auto kStopLimit = std::chrono::seconds(120);

// A child's exit code: 0, or the step that went wrong.
enum ChildStep : int { kChildOk = 0, kListServed = 2, kInitialize, kList, kNoSlot, kFinalize, kStepCount };
constexpr const char* kStepNames[kStepCount] = {
    "ok", "", "C_GetSlotList served before C_Initialize", "C_Initialize", "C_GetSlotList", "no slot listed",
    "C_Finalize",
};

// What a child does: the calls of a process that starts the module for
// itself.
int child_calls(CK_FUNCTION_LIST_3_0* p11) {
  CK_ULONG n = 0;
  if (p11->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) return kListServed;
  if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
  n = 0;
  if (p11->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return kList;
  if (n == 0) return kNoSlot;
  return p11->C_Finalize(nullptr) == CKR_OK ? kChildOk : kFinalize;
}

// How a child ended, said for a failure message ("" when it exited 0).
std::string ending(int status, bool killed) {
  if (killed) return "did not end within " + std::to_string(kChildLimit.count()) + " s (killed)";
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "ended with status " + std::to_string(status);
  const int code = WEXITSTATUS(status);
  if (code == kChildOk) return "";
  return std::string("failed at ") + (code > 0 && code < kStepCount ? kStepNames[code] : "?");
}

struct Child {
  pid_t pid;
  int index;
  std::chrono::steady_clock::time_point deadline;
};

// Waits for one of `live` to end (or kills the first one past its limit),
// removes it and gives its failure ("" when it exited 0).
std::string reap_one(std::vector<Child>& live) {
  for (;;) {
    for (size_t i = 0; i < live.size(); ++i) {
      int status = 0;
      bool killed = false;
      pid_t r = waitpid(live[i].pid, &status, WNOHANG);
      if (r != live[i].pid && std::chrono::steady_clock::now() > live[i].deadline) {
        kill(live[i].pid, SIGKILL);
        r = waitpid(live[i].pid, &status, 0);
        killed = true;
      }
      if (r == live[i].pid) {
        const std::string e = ending(status, killed);
        const std::string out = e.empty() ? "" : "child " + std::to_string(live[i].index) + " " + e;
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        return out;
      }
    }
    const timespec pause{0, 500'000L};
    nanosleep(&pause, nullptr);
  }
}

enum class Hsm { software, testbed };
const char* hsm_name(Hsm h) { return h == Hsm::software ? "software" : "testbed"; }
void PrintTo(Hsm h, std::ostream* os) { *os << hsm_name(h); }

// The module's seam at a link's release (testbed only), reached by name.
zebp11::testing::SetLinkHook link_hook_setter() {
  return reinterpret_cast<zebp11::testing::SetLinkHook>(P11Module::get().symbol("ZEBTEST_set_link_hook"));
}

class LifecycleFork : public P11Test {
 protected:
  void start(Hsm hsm) {
    // P11Test starts the test bed on 127.0.0.1:5566 when ZEB_TESTBED names it.
    if (hsm == Hsm::testbed) {
      ASSERT_EQ(setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    }
    P11Test::SetUp();
    ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    add_token();
    initialize();
  }
  void SetUp() override {}

  // The body of a thread of the parent, which tells when it has ended.
  template <class Body>
  auto counted(Body body) {
    return std::thread([this, body] {
      body();
      std::lock_guard lock(m_);
      ++ended_;
      cv_.notify_all();
    });
  }

  // Joins `threads` once they have ended; one that never comes back (stuck
  // in the module) fails the test and ends the process, as it cannot be
  // joined.
  void join_or_end(std::vector<std::thread>& threads) {
    {
      std::unique_lock lock(m_);
      if (!cv_.wait_for(lock, kStopLimit, [&] { return ended_ == threads.size(); })) {
        std::fprintf(stderr, "a thread of the parent did not come back within %lld s\n",
                     static_cast<long long>(kStopLimit.count()));
        std::error_code ec;
        std::filesystem::current_path("/", ec);
        std::filesystem::remove_all(dir.path(), ec);
        _exit(1);
      }
    }
    for (auto& t : threads) t.join();
    threads.clear();
    ended_ = 0;
  }

  std::mutex m_;
  std::condition_variable cv_;
  size_t ended_ = 0;
};

class LifecycleForkRacing : public LifecycleFork, public ::testing::WithParamInterface<Hsm> {
 protected:
  void TearDown() override {
    if (const auto set = link_hook_setter(); set != nullptr) set(nullptr);
    LifecycleFork::TearDown();
  }
};

// Stretches each release of a link a little: a child copied then must not
// find a record naming the link.
void linger_at_release(zebp11::testing::LinkPoint) {
  const timespec pause{0, 1'000'000L};
  nanosleep(&pause, nullptr);
}

TEST_P(LifecycleForkRacing, ChildrenForkedDuringStartUpsAndShutdownsWork) {
  // AddressSanitizer's allocator and ThreadSanitizer's stack depot take
  // none of their locks around fork(): a child copied while a thread of the
  // parent allocates may wait for ever, whatever the module does. There the
  // test below holds the shutdown at the release of the link instead.
  if (kAllocatorForkUnsafe) GTEST_SKIP() << "the sanitizer's allocator is not safe across fork()";
  if (kStackDepotForkUnsafe) GTEST_SKIP() << "the sanitizer's stack depot is not safe across fork()";
  start(GetParam());
  if (HasFatalFailure()) return;
  if (GetParam() == Hsm::testbed) {
    const auto set = link_hook_setter();
    ASSERT_NE(set, nullptr);
    set(linger_at_release);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::string lifecycle_failure;
  std::vector<std::thread> threads;
  threads.emplace_back(counted([&] {
    while (!stop.load(std::memory_order_acquire)) {
      const CK_RV finalized = p11->C_Finalize(nullptr);
      const CK_RV initialized = p11->C_Initialize(nullptr);
      if ((finalized != CKR_OK || initialized != CKR_OK) && lifecycle_failure.empty()) {
        lifecycle_failure = "C_Finalize " + std::to_string(finalized) + ", C_Initialize " +
                            std::to_string(initialized) + " at cycle " + std::to_string(cycles.load());
      }
      cycles.fetch_add(1, std::memory_order_release);
    }
  }));
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back(counted([&] {
      while (!stop.load(std::memory_order_acquire)) {
        CK_ULONG n = 0;
        (void)p11->C_GetSlotList(CK_TRUE, nullptr, &n);
        CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
        if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) == CKR_OK) (void)p11->C_CloseSession(s);
      }
    }));
  }

  std::mt19937 moments(45);  // the same spread of moments on every run
  std::vector<Child> live;
  std::vector<std::string> failed;
  for (int i = 0; i < kChildren; ++i) {
    // Somewhere in the next cycle or two of the parent's.
    const timespec pause{0, static_cast<long>(moments() % 2000) * 1000L};
    nanosleep(&pause, nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(child_calls(p11));
    ASSERT_GE(pid, 0);
    live.push_back({pid, i, std::chrono::steady_clock::now() + kChildLimit});
    while (live.size() >= kAtOnce) {
      if (std::string e = reap_one(live); !e.empty()) failed.push_back(e);
    }
  }
  while (!live.empty()) {
    if (std::string e = reap_one(live); !e.empty()) failed.push_back(e);
  }

  stop.store(true, std::memory_order_release);
  join_or_end(threads);

  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kChildren << " children failed, first: " << failed.front();
  EXPECT_EQ(lifecycle_failure, "");
  EXPECT_GT(cycles.load(), 0);
  // The parent's module works on.
  const CK_SESSION_HANDLE s = open();
  CK_BYTE random[16];
  EXPECT_EQ(p11->C_GenerateRandom(s, random, sizeof random), CKR_OK);
}

// Where the shutdown of the test below stands: held at the release of its
// link until let go.
struct ReleaseGate {
  pid_t parent = getpid();  // a child's own shutdowns go on
  std::mutex m;
  std::condition_variable cv;
  bool held = false, leave = false;
};
ReleaseGate* g_gate = nullptr;

void hold_at_release(zebp11::testing::LinkPoint) {
  ReleaseGate& g = *g_gate;
  if (getpid() != g.parent) return;
  std::unique_lock lock(g.m);
  g.held = true;
  g.cv.notify_all();
  g.cv.wait(lock, [&] { return g.leave; });
}

class LifecycleForkHeld : public LifecycleFork {};

// The parent's C_Finalize, on the test bed, is held between forgetting the
// records of its link and releasing the link, and a child is copied there:
// it starts clean all the same. Then the shutdown goes on, and the module
// starts again. Under every sanitizer: the thread held allocates nothing
// while the process is copied.
TEST_F(LifecycleForkHeld, AChildCopiedAsItsParentReleasesTheLinkWorks) {
  start(Hsm::testbed);
  if (HasFatalFailure()) return;
  const auto set = link_hook_setter();
  ASSERT_NE(set, nullptr);
  ReleaseGate gate;
  g_gate = &gate;
  set(hold_at_release);
  struct Unhook {
    zebp11::testing::SetLinkHook set;
    ~Unhook() {
      set(nullptr);
      g_gate = nullptr;
    }
  } unhook{set};

  for (int round = 0; round < 3; ++round) {
    {
      std::lock_guard lock(gate.m);
      gate.held = gate.leave = false;
    }
    CK_RV finalized = CKR_GENERAL_ERROR;
    std::vector<std::thread> threads;
    threads.emplace_back(counted([&] { finalized = p11->C_Finalize(nullptr); }));
    bool held = false;
    {
      std::unique_lock lock(gate.m);
      held = gate.cv.wait_for(lock, kStopLimit, [&] { return gate.held; });
    }
    std::string failure = held ? "" : "the shutdown never reached the release of its link";
    if (held) {
      const pid_t pid = fork();
      if (pid == 0) _exit(child_calls(p11));
      ASSERT_GE(pid, 0);
      std::vector<Child> live{{pid, round, std::chrono::steady_clock::now() + kChildLimit}};
      failure = reap_one(live);
    }
    {
      std::lock_guard lock(gate.m);
      gate.leave = true;
      gate.cv.notify_all();
    }
    join_or_end(threads);
    EXPECT_EQ(failure, "") << "round " << round;
    EXPECT_EQ(finalized, CKR_OK) << "round " << round;
    ASSERT_EQ(p11->C_Initialize(nullptr), CKR_OK) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Hsms, LifecycleForkRacing, ::testing::Values(Hsm::software, Hsm::testbed),
                         [](const auto& info) { return std::string(hsm_name(info.param)); });

}  // namespace
}  // namespace zt
