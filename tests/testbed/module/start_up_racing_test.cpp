// Fresh hosts start the module on a secure element, one after the other,
// while another process deletes a token and creates one, again and again:
// every start-up succeeds and serves the token that stands (the device's
// first, which is never deleted), whatever the other token is doing. A
// token deleted between the start-up's listing and its look at the token
// used to fail the start-up (the device's 0x50 for a token it no longer
// has; p11tool --list-tokens failed).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "pkcs11/host/gone_token_client.h"
#include "support/p11_module.h"

namespace zt {
namespace {

using kept::HostChild;

constexpr int kHosts = 80;
constexpr int kAtOnce = 4;
constexpr char kOtherSoPin[] = "other-so-pin-123";
constexpr char kOtherUserPin[] = "other-user-pin-1";

class StartUpRacing : public P11Test {
 protected:
  void SetUp() override {
    setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    P11Test::SetUp();
    add_token();  // Tkn01, which stands
  }
  void TearDown() override {
    P11Test::TearDown();
    unsetenv("ZEB_TESTBED");
  }
};

// One fresh host: the module started, the slots listed, the standing token
// (slot 0) logged in to with its PIN, and the module finalised. "" or what
// went wrong.
std::string start_up() {
  CK_FUNCTION_LIST_3_0* p11 = P11Module::get().list();
  if (CK_RV rv = p11->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize answered " + kept::rv_text(rv);
  CK_ULONG slots = 0;
  if (CK_RV rv = p11->C_GetSlotList(CK_TRUE, nullptr, &slots); rv != CKR_OK || slots == 0) {
    return "C_GetSlotList answered " + kept::rv_text(rv) + " with " + std::to_string(slots) + " slots";
  }
  CK_SESSION_HANDLE s = 0;
  if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
  if (CK_RV rv = p11->C_Finalize(nullptr); rv != CKR_OK) return "C_Finalize answered " + kept::rv_text(rv);
  return "";
}

// `n` fresh hosts started at once, each a child process of its own (ended
// at its limit); what each said, "" when all went right.
std::vector<std::string> fresh_hosts(int n) {
  struct Host {
    pid_t pid = -1;
    int out = -1;
  };
  std::vector<Host> hosts(static_cast<size_t>(n));
  for (Host& h : hosts) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) continue;
    h.pid = fork();
    if (h.pid == 0) {
      alarm(60);  // a start-up that hangs ends here, by the signal
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0) dup2(null, 2);  // the module's lines: its answers are looked at
      const std::string said = start_up();
      (void)!write(fds[1], said.data(), said.size());
      _exit(0);
    }
    close(fds[1]);
    h.out = fds[0];
    if (h.pid < 0) close(fds[0]);
  }
  std::vector<std::string> said;
  for (Host& h : hosts) {
    if (h.pid < 0) {
      said.push_back("fork failed");
      continue;
    }
    std::string text;
    char buf[512];
    for (ssize_t got; (got = read(h.out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(got));
    close(h.out);
    int st = 0;
    while (waitpid(h.pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st)) text += " (ended by signal " + std::to_string(WTERMSIG(st)) + ")";
    said.push_back(text);
  }
  return said;
}

TEST_F(StartUpRacing, EveryFreshHostStartsWhileAnotherProcessDeletesAndCreatesAToken) {
  // The other processes: each makes a token and deletes it, over and over,
  // until told to stop (two, so that deletions come often).
  const auto churning = [](HostChild&) -> std::string {
    const int flags = fcntl(HostChild::kDown, F_GETFL);
    if (flags < 0 || fcntl(HostChild::kDown, F_SETFL, flags | O_NONBLOCK) != 0) return "fcntl failed";
    (void)!write(HostChild::kUp, "step:churning\n", 14);
    for (;;) {
      char go = 0;
      const ssize_t n = read(HostChild::kDown, &go, 1);
      if (n == 1 || n == 0) return "";  // told to stop, or the test is gone
      std::string out;
      const int made = run_velm_tool({"create", "token", kP11AdminPin, kOtherSoPin, kOtherUserPin}, &out);
      std::smatch m;
      if (made != 0 || !std::regex_search(out, m, std::regex("token id : *([A-Za-z0-9]+)"))) {
        return "create token: exit " + std::to_string(made) + ": " + out;
      }
      if (const int gone = run_velm_tool({"delete", "token", kP11AdminPin, m[1].str()}); gone != 0) {
        return "delete token " + m[1].str() + ": exit " + std::to_string(gone);
      }
    }
  };
  HostChild churn(churning), churn2(churning);
  ASSERT_TRUE(churn.reached("churning")) << churn.finish().report;
  ASSERT_TRUE(churn2.reached("churning")) << churn2.finish().report;
  int failed = 0;
  std::string first;
  for (int h = 0; h < kHosts; h += kAtOnce) {
    for (const std::string& e : fresh_hosts(kAtOnce)) {
      if (!e.empty() && failed++ == 0) first = "host " + std::to_string(h) + ": " + e;
    }
  }
  for (HostChild* c : {&churn, &churn2}) {
    c->go();
    const HostChild::End end = c->finish();
    EXPECT_FALSE(end.hung);
    EXPECT_EQ(end.report, "");
  }
  EXPECT_EQ(failed, 0) << "of " << kHosts << " start-ups; the first: " << first;
}

}  // namespace
}  // namespace zt
