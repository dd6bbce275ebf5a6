// A host's child made without the C library's fork handlers (glibc's
// _Fork(), a raw fork system call) that keeps using the module without
// initialising it again: the bytes C_GenerateRandom gives it are never its
// parent's, though it inherits the parent's generator state.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>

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

class ChildWithoutForkHandlers : public P11Test, public ::testing::WithParamInterface<ChildMaker> {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
    initialize();
    s_ = open();
  }

  Bytes draw() {
    Bytes b(32);
    EXPECT_EQ(p11->C_GenerateRandom(s_, b.data(), b.size()), CKR_OK);
    return b;
  }

  // The child's 32 bytes, or nothing when it failed or hung (then killed).
  std::optional<Bytes> child_draw(int fd, pid_t pid) {
    Bytes b(32);
    pollfd p{fd, POLLIN, 0};
    const bool ready = poll(&p, 1, kChildWaitMs) == 1 && read(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
    if (!ready) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ready || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return b;
  }

  CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
};

TEST_P(ChildWithoutForkHandlers, DrawsRandomOtherThanItsParents) {
  std::set<std::string> drawn = {hex(draw())};  // the session's generator is seeded
  for (int i = 0; i < kChildren; ++i) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = GetParam().make();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CK_BYTE b[32];
      const bool ok = p11->C_GenerateRandom(s_, b, sizeof b) == CKR_OK && write(fds[1], b, sizeof b) == sizeof b;
      _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    const Bytes parent = draw();
    const std::optional<Bytes> child = child_draw(fds[0], pid);
    close(fds[0]);
    ASSERT_TRUE(child.has_value()) << "child " << i << " failed";
    EXPECT_NE(hex(*child), hex(parent)) << "child " << i;
    EXPECT_TRUE(drawn.insert(hex(parent)).second) << "parent " << i << " repeats";
    EXPECT_TRUE(drawn.insert(hex(*child)).second) << "child " << i << " repeats";
  }
}

INSTANTIATE_TEST_SUITE_P(Makers, ChildWithoutForkHandlers,
                         ::testing::Values(ChildMaker{"glibc_Fork", fork_without_handlers},
                                           ChildMaker{"raw_fork_syscall", raw_fork}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
