// The process numbers off the wiped page in a process that sets up a sandbox
// after its start-up, one that refuses the system calls that look at memory
// (answering EPERM, ENOSYS, EAGAIN for ever, or even EFAULT or ENOMEM as a
// kernel that looked would): the process keeps its
// number, and a child it makes (fork(), _Fork(), a raw fork or clone system
// call) lives, has a number of its own, the same at each call, and so has
// the child's child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <tuple>

#include "oxlu/process.h"
#include "oxlu/testing.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using zt::Refusal;

struct Maker {
  const char* name;
  pid_t (*make)();
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }
// clone(2) as fork does it, bypassing the C library too.
pid_t raw_clone() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

// The sandboxed process's exit code: 0, or the step that went wrong.
enum Step : int { kSeen = 0, kNoSandbox = 2, kNumberMoved, kChildFailed, kReport, kStepCount };
constexpr const char* kStepNames[kStepCount] = {"ok",
                                                "",
                                                "the kernel refused the filter",
                                                "the sandboxed process's number moved",
                                                "its child or the child's child was not made or failed",
                                                "writing the report"};

// What a child reports: its number at two calls, and its own child's.
struct Line {
  uint64_t child = 0, child_again = 0, grandchild = 0;
};

// Makes a child with `make` that writes its Line (its child's number only
// when `deeper`) and ends; false when it failed.
bool child_line(pid_t (*make)(), bool deeper, Line& line) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = make();
  if (pid < 0) return false;
  if (pid == 0) {
    Line mine;
    mine.child = oxlu::this_process();
    mine.child_again = oxlu::this_process();
    Line own;
    if (deeper && !child_line(make, false, own)) _exit(1);
    mine.grandchild = own.child;
    _exit(write(fds[1], &mine, sizeof mine) == sizeof mine ? 0 : 1);
  }
  close(fds[1]);
  const bool got = read(fds[0], &line, sizeof line) == sizeof line;
  close(fds[0]);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got;
}

// The sandboxed process's numbers before and after the filter and at its
// end, and its child's line.
struct Seen {
  uint64_t before = 0, after = 0, at_end = 0;
  Line line;
};

class SandboxedProcessNumbers : public ::testing::TestWithParam<std::tuple<Maker, Refusal>> {
 protected:
  void SetUp() override { oxlu::testing::refuse_process_page(true); }
  void TearDown() override { oxlu::testing::refuse_process_page(false); }
};

TEST_P(SandboxedProcessNumbers, AChildLivesAndHasANumberOfItsOwn) {
  const Maker& maker = std::get<0>(GetParam());
  const Refusal& refusal = std::get<1>(GetParam());
  const zt::GroupRun run = zt::run_in_own_group(
      [&](int fd) {
        Seen seen;
        seen.before = oxlu::this_process();  // started on its region
        if (!zt::refuse_system_calls(zt::kMemoryLookups, refusal.error)) return kNoSandbox;
        seen.after = oxlu::this_process();
        if (seen.after != seen.before) return kNumberMoved;
        if (!child_line(maker.make, true, seen.line)) return kChildFailed;
        seen.at_end = oxlu::this_process();
        return write(fd, &seen, sizeof seen) == sizeof seen ? kSeen : kReport;
      },
      30s);
  ASSERT_FALSE(run.hung) << "the sandboxed process or a child of it did not end";
  ASSERT_EQ(run.status, kSeen) << (run.status > 1 && run.status < kStepCount ? kStepNames[run.status]
                                                                             : "ended by signal or failed");
  Seen seen;
  ASSERT_EQ(run.report.size(), sizeof seen);
  std::memcpy(&seen, run.report.data(), sizeof seen);
  EXPECT_NE(seen.line.child, seen.before) << "the child is taken for its parent";
  EXPECT_EQ(seen.line.child_again, seen.line.child) << "the child's number moved";
  EXPECT_NE(seen.line.grandchild, seen.line.child) << "the child's child is taken for the child";
  EXPECT_NE(seen.line.grandchild, seen.before) << "the child's child is taken for its grandparent";
  EXPECT_EQ(seen.at_end, seen.before) << "the sandboxed process's number moved";
}

INSTANTIATE_TEST_SUITE_P(Sandboxes, SandboxedProcessNumbers,
                         ::testing::Combine(::testing::Values(Maker{"fork", fork}, Maker{"glibc_Fork", _Fork},
                                                              Maker{"raw_fork_syscall", raw_fork},
                                                              Maker{"raw_clone_syscall", raw_clone}),
                                            ::testing::ValuesIn(zt::kRefusals)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
