// What the library works out at its first use (the CPU's features, the
// curves' engines, checks and tables): a child forked while a thread of its
// parent is at it works it out for itself and goes on, never waiting for a
// thread it does not have (as it would on a lazy static's guard).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ec/engine.h"
#include "support/sanitizer.h"

extern char** environ;

namespace {

constexpr const char* kRoundVariable = "ZEB_FIRST_USE_ROUND";
constexpr uint32_t kP521 = 20;

// k * G through the table (built at its first use) and through the ladder on
// G (no table): the same point, or false.
bool base_product_agrees() {
  const quarzel::ec::ecpi_group_t* grp = nullptr;
  if (quarzel::ec::ecpi_group_load_and_alloc(&grp, kP521) != 0) return false;
  const quarzel::ec::ecpi_group_t& g = *grp;
  uint8_t k[ECC_MAX_LEN] = {};
  for (uint32_t i = 0; i < g.byte_size(); ++i) k[i] = static_cast<uint8_t>(0x5A ^ i);
  k[0] = 0;  // below n
  uint8_t tx[ECC_MAX_LEN], ty[ECC_MAX_LEN], lx[ECC_MAX_LEN], ly[ECC_MAX_LEN];
  bool t_inf = true, l_inf = true;
  if (g.mul_base(k, tx, ty, &t_inf) != 0 || g.mul(k, g.G().x, g.G().y, lx, ly, &l_inf) != 0) return false;
  return !t_inf && !l_inf && std::memcmp(tx, lx, g.byte_size()) == 0 && std::memcmp(ty, ly, g.byte_size()) == 0;
}

// One round, in a process of its own so that nothing is built yet: a thread
// makes the first use while the main thread forks, the given number of
// microseconds after the thread began; the child makes its own first use
// under a watchdog.
TEST(FirstUse, Round) {
  const char* delay = std::getenv(kRoundVariable);
  if (delay == nullptr) GTEST_SKIP() << "run by FirstUse.ChildForkedDuringTheParentsFirstUseGoesOn";
  const auto fork_after = std::chrono::microseconds(std::atoi(delay));
  std::atomic<bool> started{false};
  std::atomic<bool> builder_ok{false};
  std::thread builder([&] {
    started.store(true);
    builder_ok.store(base_product_agrees());
  });
  while (!started.load()) {
  }
  for (const auto begun = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - begun < fork_after;) {
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);
    ::_exit(base_product_agrees() ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  builder.join();
  EXPECT_TRUE(builder_ok.load());
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? "the child hung" : "the child's product is wrong");
}

TEST(FirstUse, ChildForkedDuringTheParentsFirstUseGoesOn) {
  if (std::getenv(kRoundVariable) != nullptr) GTEST_SKIP();
  // The first use allocates: under such an allocator a child forked in its
  // middle can hang on the allocator's lock, whatever the library does.
  if (zt::kAllocatorForkUnsafe) GTEST_SKIP() << "the allocator of this build takes no lock around fork()";
  const std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=FirstUse.Round", brief = "--gtest_brief=1";
  // The forks fall every 2 us through the first 160 us (the engines and the
  // curves' checks), then every 500 us through the base table's building.
  std::vector<int> delays;
  for (int us = 0; us < 160; us += 2) delays.push_back(us);
  for (int us = 500; us <= 4000; us += 500) delays.push_back(us);
  for (const int delay : delays) {
    std::string variable = std::string(kRoundVariable) + "=" + std::to_string(delay);
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(variable.data());
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), brief.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, ::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << delay << " us after the first use began";
  }
}

}  // namespace
