// Fresh hosts start the module, one after the other, while another process
// deletes a token and creates one, again and again: every start-up succeeds,
// serves the token that stands (the first, which is never deleted), whatever
// the other token is doing, and says nothing on standard error. A token
// deleted between the start-up's listing and its look at the token used to
// fail the start-up on a secure element (the device's 0x50 for a token it no
// longer has; p11tool --list-tokens failed), and then, served no more, to be
// told all the same: the device's failure dumps on a secure element, "token
// TknNN is not served: cannot find ..." on a software HSM. On both.
#include <fcntl.h>
#include <sys/mman.h>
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

// A software HSM starts faster, and so meets a deletion less often.
constexpr int kHosts[] = {320, 80};  // by Hsm
constexpr int kAtOnce = 4;
constexpr char kOtherSoPin[] = "other-so-pin-123";
constexpr char kOtherUserPin[] = "other-user-pin-1";

enum class Hsm { software, testbed };
const char* hsm_name(Hsm h) { return h == Hsm::software ? "software" : "testbed"; }
void PrintTo(Hsm h, std::ostream* os) { *os << hsm_name(h); }

class StartUpRacing : public P11Test, public ::testing::WithParamInterface<Hsm> {
 protected:
  void SetUp() override {
    // P11Test starts the test bed on 127.0.0.1:5566 when ZEB_TESTBED names it.
    if (GetParam() == Hsm::testbed) {
      ASSERT_EQ(setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1), 0);
    } else {
      ASSERT_EQ(unsetenv("ZEB_TESTBED"), 0);
    }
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

// What a descriptor's file holds, read from its start.
std::string file_text(int fd) {
  std::string text;
  char buf[512];
  off_t at = 0;
  for (ssize_t got; (got = pread(fd, buf, sizeof buf, at)) > 0; at += got) text.append(buf, static_cast<size_t>(got));
  return text;
}

// `n` fresh hosts started at once, each a child process of its own (ended
// at its limit); what each said, "" when all went right: its start-up's
// failure, or what it wrote on standard error.
std::vector<std::string> fresh_hosts(int n) {
  struct Host {
    pid_t pid = -1;
    int out = -1;
    int err = -1;  // its standard error, a file in memory
  };
  std::vector<Host> hosts(static_cast<size_t>(n));
  for (Host& h : hosts) {
    int fds[2];
    h.err = memfd_create("host-stderr", MFD_CLOEXEC);
    if (h.err < 0 || pipe2(fds, O_CLOEXEC) != 0) continue;
    h.pid = fork();
    if (h.pid == 0) {
      alarm(60);  // a start-up that hangs ends here, by the signal
      dup2(h.err, 2);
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
      if (h.err >= 0) close(h.err);
      said.push_back("not started");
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
    if (const std::string lines = file_text(h.err); !lines.empty()) text += " said on standard error: " + lines;
    close(h.err);
    said.push_back(text);
  }
  return said;
}

TEST_P(StartUpRacing, EveryFreshHostStartsWhileAnotherProcessDeletesAndCreatesAToken) {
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
  const int hosts = kHosts[static_cast<int>(GetParam())];
  for (int h = 0; h < hosts; h += kAtOnce) {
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
  EXPECT_EQ(failed, 0) << "of " << hosts << " start-ups; the first: " << first;
}

INSTANTIATE_TEST_SUITE_P(Hsms, StartUpRacing, ::testing::Values(Hsm::software, Hsm::testbed),
                         [](const auto& info) { return std::string(hsm_name(info.param)); });

}  // namespace
}  // namespace zt
