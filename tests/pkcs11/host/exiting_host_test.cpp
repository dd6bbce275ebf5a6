// A host whose main returns while its threads are inside the module's calls,
// with no C_Finalize (support/exiting_host.cpp): the C library's exit runs
// the static destructors and exit handlers of the host and of the module
// while those threads go on calling. The process ends by its exit, never by
// a signal, a sanitizer's report or a hang, however the exit falls among
// their calls. On the software HSM and on the secure-element test bed.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/p11_module.h"
#include "support/sanitizer.h"

namespace zt {
namespace {

// Under a sanitizer a run costs a good second: fewer runs, each checked by
// the sanitizer for any use of what the exit freed.
constexpr int kRuns = kAllocatorForkUnsafe || kThreadSanitizer ? 12 : 40;
// A run loads the module, starts it, logs in and makes a key on each thread,
// on a loaded machine perhaps under a sanitizer.
constexpr auto kRunLimit = std::chrono::seconds(kAllocatorForkUnsafe || kThreadSanitizer ? 120 : 30);

enum class Hsm { software, testbed };
const char* hsm_name(Hsm h) { return h == Hsm::software ? "software" : "testbed"; }
void PrintTo(Hsm h, std::ostream* os) { *os << hsm_name(h); }

// How the host ended: "" when its main returned and the process exited 0.
// `with_key`: the host signs with a key it makes first.
std::string run_host(bool with_key) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(ZEB_EXITING_HOST, ZEB_EXITING_HOST, P11Module::path(), with_key ? nullptr : "--no-key",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return "not started";
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return "did not end within " + std::to_string(kRunLimit.count()) + " s (killed)";
    }
    const timespec pause{0, 2'000'000L};
    nanosleep(&pause, nullptr);
  }
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "ended with status " + std::to_string(status);
  const int code = WEXITSTATUS(status);
  if (code == 0) return "";
  if (code >= 2 && code <= 8) return "could not be set up (step " + std::to_string(code) + ")";
  return "exited " + std::to_string(code) + " (a sanitizer's report?)";
}

class HostExitWithThreadsInCalls : public P11Test, public ::testing::WithParamInterface<Hsm> {
 protected:
  void SetUp() override {
    // P11Test starts the test bed on 127.0.0.1:5566 when ZEB_TESTBED names it.
    if (GetParam() == Hsm::testbed) {
      ASSERT_EQ(setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    }
    P11Test::SetUp();
    ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    add_token();
  }
};

TEST_P(HostExitWithThreadsInCalls, MainReturnsWithoutFinalize) {
  std::vector<std::string> failed;
  for (int run = 0; run < kRuns; ++run) {
    // On the test bed a key generation takes a good part of a second:
    // signing is refused there (no key), the other calls run.
    if (std::string e = run_host(GetParam() == Hsm::software); !e.empty()) failed.push_back("run " + std::to_string(run) + ": " + e);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kRuns << " hosts ended badly, first: " << failed.front();
}

INSTANTIATE_TEST_SUITE_P(Hsms, HostExitWithThreadsInCalls, ::testing::Values(Hsm::software, Hsm::testbed),
                         [](const auto& info) { return std::string(hsm_name(info.param)); });

}  // namespace
}  // namespace zt
