// The process numbers off the wiped page, where the kernel gives a process
// the ID of an ancestor that is gone (the seam stands in for the reuse): P
// forks C, C forks G, and G, given P's ID, still has a number of its own. On
// the region no child gets, however its line was made, with no fork handler
// run in it at all too (_Fork(), a raw fork system call); on the process ID
// (no such region to be had), as long as a fork() is in the line (the C
// library's fork handlers count it).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "oxlu/process.h"
#include "oxlu/testing.h"

namespace {

using Fork = pid_t (*)();
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

// How C and G are made, and whether the numbers are on the process ID.
struct Line {
  const char* name;
  Fork child, grandchild;
  bool by_process_id;
};
void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

class ReusedProcessIdNumbers : public ::testing::TestWithParam<Line> {
 protected:
  void SetUp() override {
    oxlu::testing::refuse_process_page(true);
    oxlu::testing::refuse_uncopied_region(GetParam().by_process_id);
  }
  void TearDown() override {
    oxlu::testing::refuse_process_page(false);
    oxlu::testing::refuse_uncopied_region(false);
  }
};

// In C: forks G, which reports P's ID and writes its number.
int child(const Line& line, pid_t p, int fd) {
  const pid_t g = line.grandchild();
  if (g < 0) return 2;
  if (g == 0) {
    oxlu::testing::report_process_id(p);
    const uint64_t n = oxlu::this_process();
    _exit(write(fd, &n, sizeof n) == sizeof n ? 0 : 1);
  }
  int status = 0;
  return waitpid(g, &status, 0) == g && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 3;
}

TEST_P(ReusedProcessIdNumbers, AGrandchildGivenItsGrandparentsIdHasANumberOfItsOwn) {
  const uint64_t p = oxlu::this_process();
  const pid_t p_id = getpid();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t c = GetParam().child();
  ASSERT_GE(c, 0);
  if (c == 0) _exit(child(GetParam(), p_id, fds[1]));
  close(fds[1]);
  uint64_t g = 0;
  const bool got = read(fds[0], &g, sizeof g) == sizeof g;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(c, &status, 0), c);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(got);
  EXPECT_NE(g, p) << "G is taken for P";
  EXPECT_EQ(oxlu::this_process(), p) << "P's number moved";
}

INSTANTIATE_TEST_SUITE_P(Lines, ReusedProcessIdNumbers,
                         ::testing::Values(Line{"fork_fork_on_uncopied_region", fork, fork, false},
                                           Line{"glibc_Fork_glibc_Fork_on_uncopied_region", _Fork, _Fork, false},
                                           Line{"raw_fork_syscall_raw_fork_syscall_on_uncopied_region", raw_fork,
                                                raw_fork, false},
                                           Line{"glibc_Fork_fork_on_uncopied_region", _Fork, fork, false},
                                           Line{"fork_raw_fork_syscall_on_uncopied_region", fork, raw_fork, false},
                                           Line{"fork_fork_on_process_id", fork, fork, true},
                                           Line{"glibc_Fork_fork_on_process_id", _Fork, fork, true},
                                           Line{"fork_glibc_Fork_on_process_id", fork, _Fork, true},
                                           Line{"raw_fork_syscall_fork_on_process_id", raw_fork, fork, true},
                                           Line{"fork_raw_fork_syscall_on_process_id", fork, raw_fork, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
