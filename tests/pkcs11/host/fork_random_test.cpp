// A host's child made without the C library's fork handlers (glibc's
// _Fork(), a raw fork system call): the session it inherited is refused, and
// once it has initialised the module again the bytes C_GenerateRandom gives
// it are never its parent's. On both ways of telling a child from its parent.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "pkcs11/host/process_paths.h"
#include "support/hex.h"
#include "support/p11_module.h"

namespace zt {
namespace {

using Fork = pid_t (*)();

// _Fork() (glibc 2.34) runs no pthread_atfork handlers; the system call
// bypasses the C library altogether.
pid_t fork_without_handlers() { return _Fork(); }
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

struct ChildMaker {
  const char* name;
  Fork make;
};

void PrintTo(const ChildMaker& m, std::ostream* os) { *os << m.name; }

constexpr int kChildren = 8;
constexpr int kChildWaitMs = 60'000;  // a child that deadlocks fails the test

// What a child reports: its 32 bytes, or the step that went wrong.
enum ChildStep : int { kDrawn = 0, kInheritedSessionServed = 2, kInitialize, kOpen, kDraw, kWrite, kFinalize };

class ChildWithoutForkHandlers : public P11Test,
                                 public ::testing::WithParamInterface<std::tuple<ChildMaker, ProcessPath>> {
 protected:
  void SetUp() override {
    path_.emplace(std::get<1>(GetParam()));
    if (!path_->available()) GTEST_SKIP() << "the kernel refuses MADV_WIPEONFORK";
    P11Test::SetUp();
    add_token();
    initialize();
    s_ = open();
  }
  void TearDown() override {
    P11Test::TearDown();
    path_.reset();
  }

  Bytes draw() {
    Bytes b(32);
    EXPECT_EQ(p11->C_GenerateRandom(s_, b.data(), b.size()), CKR_OK);
    return b;
  }

  // In the child: the parent's session is not its own; a module started
  // afresh serves it.
  int child(int fd) {
    CK_BYTE b[32];
    if (p11->C_GenerateRandom(s_, b, sizeof b) != CKR_CRYPTOKI_NOT_INITIALIZED) return kInheritedSessionServed;
    if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return kOpen;
    if (p11->C_GenerateRandom(s, b, sizeof b) != CKR_OK) return kDraw;
    if (write(fd, b, sizeof b) != sizeof b) return kWrite;
    return p11->C_Finalize(nullptr) == CKR_OK ? kDrawn : kFinalize;
  }

  // The child's 32 bytes, or nothing when it failed or hung (then killed).
  std::optional<Bytes> child_draw(int fd, pid_t pid) {
    Bytes b(32);
    pollfd p{fd, POLLIN, 0};
    const bool ready = poll(&p, 1, kChildWaitMs) == 1 && read(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    if (!ready) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDrawn)
        << "child status " << status << " (exit code: the step that failed)";
    if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != kDrawn) return std::nullopt;
    return b;
  }

  std::optional<ProcessPathScope> path_;
  CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

TEST_P(ChildWithoutForkHandlers, DrawsRandomOtherThanItsParents) {
  std::set<std::string> drawn = {hex(draw())};  // the session's generator is seeded
  for (int i = 0; i < kChildren; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = std::get<0>(GetParam()).make();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(child(fds[1]));
    close(fds[1]);
    const Bytes parent = draw();
    const std::optional<Bytes> child = child_draw(fds[0], pid);
    close(fds[0]);
    ASSERT_TRUE(child.has_value()) << "child " << i << " failed";
    EXPECT_NE(hex(*child), hex(parent)) << "child " << i;
    EXPECT_TRUE(drawn.insert(hex(parent)).second) << "parent " << i << " repeats";
    EXPECT_TRUE(drawn.insert(hex(*child)).second) << "child " << i << " repeats";
  }
  // The parent's session went on untouched.
  EXPECT_EQ(session_info(s_).state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
}

INSTANTIATE_TEST_SUITE_P(Makers, ChildWithoutForkHandlers,
                         ::testing::Combine(::testing::Values(ChildMaker{"glibc_Fork", fork_without_handlers},
                                                              ChildMaker{"raw_fork_syscall", raw_fork}),
                                            kBothProcessPaths),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + path_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zt
