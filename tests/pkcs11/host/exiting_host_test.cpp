// A host whose main returns while its threads are inside the module's calls,
// with no C_Finalize (support/exiting_host.cpp): the C library's exit runs
// the static destructors and exit handlers of the host and of the module
// while those threads go on calling. The process ends by its exit, never by
// a signal, a sanitizer's report or a hang, however the exit falls among
// their calls, with several hosts at once, each with 8 threads calling. On
// the software HSM and on the secure-element test bed; and on a test bed
// that answers nothing while the threads wait in their calls (stopped):
// nothing an exit runs waits for a call in progress (a lock it holds, a
// reply it waits for).
#include <fcntl.h>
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

// A host started: its process, and the ends of its standard input and
// output the test holds (with --at-word).
struct Host {
  pid_t pid = -1;
  int word = -1;   // its standard input
  int ready = -1;  // its standard output
};

// Starts a host; `args` after the module's path.
Host start_host(const std::vector<const char*>& args) {
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
  Host h;
  h.pid = fork();
  if (h.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    std::vector<const char*> argv{ZEB_EXITING_HOST, P11Module::path()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(nullptr);
    execv(ZEB_EXITING_HOST, const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  h.word = in[1];
  h.ready = out[0];
  return h;
}

// How the host ended, waited for until `limit`: "" when its main returned
// and the process exited 0.
std::string end_of(Host& h, std::chrono::seconds limit) {
  if (h.word >= 0) close(h.word);
  if (h.ready >= 0) close(h.ready);
  h.word = h.ready = -1;
  if (h.pid < 0) return "not started";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(h.pid, &status, WNOHANG) != h.pid) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(h.pid, SIGKILL);
      waitpid(h.pid, &status, 0);
      return "did not end within " + std::to_string(limit.count()) + " s (killed)";
    }
    const timespec pause{0, 2'000'000L};
    nanosleep(&pause, nullptr);
  }
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status)) return "ended with status " + std::to_string(status);
  const int code = WEXITSTATUS(status);
  if (code == 0) return "";
  if (code >= 2 && code <= 9) return "could not be set up (step " + std::to_string(code) + ")";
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
  // On the test bed a key generation takes a good part of a second: signing
  // is refused there (no key), the other calls run. Its 20 sessions are for
  // every process together: two hosts of 8 at once.
  const bool software = GetParam() == Hsm::software;
  const std::vector<const char*> args = software ? std::vector<const char*>{} : std::vector<const char*>{"--no-key"};
  const int at_once = software ? 4 : 2;
  std::vector<std::string> failed;
  for (int run = 0; run < kRuns; run += at_once) {
    std::vector<Host> hosts;
    for (int i = 0; i < at_once; ++i) hosts.push_back(start_host(args));
    for (int i = 0; i < at_once; ++i) {
      if (std::string e = end_of(hosts[static_cast<size_t>(i)], kRunLimit); !e.empty()) {
        failed.push_back("run " + std::to_string(run + i) + ": " + e);
      }
    }
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kRuns << " hosts ended badly, first: " << failed.front();
}

// The test bed stopped (SIGSTOP) once every thread of the host calls: each
// thread waits in its call, for the device's reply (a command's answer may
// take 120 s) or for the lock of the command channel that another holds,
// and main returns. The process still ends by its exit, at once: within a
// limit far below that bound, where an exit that waited for any of those
// calls would be killed.
class HostExitAmidUnansweredCalls : public P11Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1), 0);
    P11Test::SetUp();
    ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    add_token();
  }
};

TEST_F(HostExitAmidUnansweredCalls, MainReturnsWhileTheDeviceAnswersNothing) {
  constexpr int kHosts = 2;  // 16 of the device's 20 sessions
  constexpr auto kExitLimit = std::chrono::seconds(60);
  std::vector<Host> hosts;
  for (int i = 0; i < kHosts; ++i) hosts.push_back(start_host({"--no-key", "--at-word"}));
  std::vector<std::string> said;
  for (Host& h : hosts) {
    char byte = 0;
    if (h.ready < 0 || read(h.ready, &byte, 1) != 1) said.push_back("not calling: " + end_of(h, kRunLimit));
  }
  ASSERT_TRUE(said.empty()) << said.front();
  // Never a pid that names a group or every process.
  ASSERT_TRUE(testbed != nullptr && testbed->pid() > 0);
  ASSERT_EQ(kill(testbed->pid(), SIGSTOP), 0);
  // The calls under way meet the silence, and wait.
  const timespec pause{0, 200'000'000L};
  nanosleep(&pause, nullptr);
  for (Host& h : hosts) (void)!write(h.word, "g", 1);
  for (Host& h : hosts) {
    if (std::string e = end_of(h, kExitLimit); !e.empty()) said.push_back(e);
  }
  ASSERT_EQ(kill(testbed->pid(), SIGCONT), 0);
  EXPECT_TRUE(said.empty()) << said.size() << " of " << kHosts << " hosts ended badly, first: " << said.front();
}

INSTANTIATE_TEST_SUITE_P(Hsms, HostExitWithThreadsInCalls, ::testing::Values(Hsm::software, Hsm::testbed),
                         [](const auto& info) { return std::string(hsm_name(info.param)); });

}  // namespace
}  // namespace zt
