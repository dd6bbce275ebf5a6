// A host that sets up a sandbox after it started the module, one that
// refuses the system calls that look at memory (answering EPERM, ENOSYS,
// EAGAIN for ever, or even EFAULT or ENOMEM as a kernel that looked would),
// where the kernel refuses the wiped page: its session
// goes on drawing random bytes, and each child it makes (fork(), _Fork(), a
// raw fork or clone system call) lives, is refused the inherited session,
// starts the module afresh and draws bytes other than its parent's.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "pkcs11/host/process_paths.h"
#include "support/hex.h"
#include "support/p11_module.h"
#include "support/sandbox.h"

namespace zt {
namespace {

using namespace std::chrono_literals;

struct ChildMaker {
  const char* name;
  pid_t (*make)();
};
void PrintTo(const ChildMaker& m, std::ostream* os) { *os << m.name; }
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }
// clone(2) as fork does it, bypassing the C library too.
pid_t raw_clone() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

constexpr int kChildren = 4;
constexpr size_t kBytes = 32;

// A child's exit code: 0, or the step that went wrong.
enum ChildStep : int { kDrawn = 0, kInheritedSessionServed = 2, kInitialize, kOpen, kDraw, kWrite, kFinalize, kSteps };
constexpr const char* kChildSteps[kSteps] = {"ok",         "",           "the parent's session was served",
                                             "C_Initialize", "C_OpenSession", "C_GenerateRandom",
                                             "writing the bytes", "C_Finalize"};

class SandboxedHost : public P11Test, public ::testing::WithParamInterface<std::tuple<ChildMaker, Refusal>> {
 protected:
  void SetUp() override {
    path_.emplace(ProcessPath::process_id);  // off the wiped page
    P11Test::SetUp();
    add_token();
  }
  void TearDown() override {
    P11Test::TearDown();
    path_.reset();
  }

  // In a child: the parent's session is not its own; a module started
  // afresh serves it.
  int child(CK_SESSION_HANDLE inherited, int fd) {
    CK_BYTE b[kBytes];
    if (p11->C_GenerateRandom(inherited, b, sizeof b) != CKR_CRYPTOKI_NOT_INITIALIZED) return kInheritedSessionServed;
    if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return kOpen;
    if (p11->C_GenerateRandom(s, b, sizeof b) != CKR_OK) return kDraw;
    if (write(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) return kWrite;
    return p11->C_Finalize(nullptr) == CKR_OK ? kDrawn : kFinalize;
  }

  // The sandboxed host: what went wrong, or nothing.
  std::string host() {
    const ChildMaker& maker = std::get<0>(GetParam());
    if (p11->C_Initialize(nullptr) != CKR_OK) return "C_Initialize failed";
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return "C_OpenSession failed";
    Bytes b(kBytes);
    if (p11->C_GenerateRandom(s, b.data(), b.size()) != CKR_OK) return "C_GenerateRandom failed";
    if (!refuse_system_calls(kMemoryLookups, std::get<1>(GetParam()).error)) return "the kernel refused the filter";
    std::set<std::string> drawn;
    for (int i = 0; i < kChildren; ++i) {
      const std::string at = "child " + std::to_string(i) + ": ";
      int fds[2];
      if (pipe(fds) != 0) return at + "no pipe";
      const pid_t pid = maker.make();
      if (pid < 0) return at + "not made";
      if (pid == 0) _exit(child(s, fds[1]));
      close(fds[1]);
      if (p11->C_GenerateRandom(s, b.data(), b.size()) != CKR_OK) return at + "the host's session failed";
      Bytes theirs(kBytes);
      const bool got = read(fds[0], theirs.data(), theirs.size()) == static_cast<ssize_t>(theirs.size());
      close(fds[0]);
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) return at + "lost";
      if (!WIFEXITED(status)) return at + "ended by signal " + std::to_string(WTERMSIG(status));
      const int code = WEXITSTATUS(status);
      if (code != kDrawn || !got) return at + (code > 1 && code < kSteps ? kChildSteps[code] : "failed");
      if (theirs == b) return at + "drew the host's bytes";
      if (!drawn.insert(hex(b)).second) return at + "the host's bytes repeat";
      if (!drawn.insert(hex(theirs)).second) return at + "its bytes repeat";
    }
    CK_SESSION_INFO info{};
    if (p11->C_GetSessionInfo(s, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION) {
      return "the host's session changed";
    }
    return p11->C_Finalize(nullptr) == CKR_OK ? "" : "C_Finalize failed";
  }

  std::optional<ProcessPathScope> path_;
};

TEST_P(SandboxedHost, ChildProcessesLiveAndDrawTheirOwnBytes) {
  const GroupRun run = run_in_own_group(
      [&](int fd) {
        const std::string failed = host();
        return write(fd, failed.data(), failed.size()) == static_cast<ssize_t>(failed.size()) && failed.empty() ? 0
                                                                                                                 : 1;
      },
      60s);
  ASSERT_FALSE(run.hung) << "the host or a child of it did not end; " << run.report;
  EXPECT_EQ(run.status, 0) << run.report;
  EXPECT_EQ(run.report, "");
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, SandboxedHost,
                         ::testing::Combine(::testing::Values(ChildMaker{"fork", fork}, ChildMaker{"glibc_Fork", _Fork},
                                                              ChildMaker{"raw_fork_syscall", raw_fork},
                                                              ChildMaker{"raw_clone_syscall", raw_clone}),
                                            ::testing::ValuesIn(kRefusals)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace zt
