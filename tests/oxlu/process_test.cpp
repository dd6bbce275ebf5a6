// The number of the process a piece of state belongs to: the same for every
// thread of a process, however many ask at once in its first moment, and a
// new one in every child, however made, and in the child's children. On
// every way of telling them apart: the page the kernel wipes in every child,
// the region no child gets (where the kernel refuses the page), and the
// process ID (where no such region could be had either).
#include "oxlu/process.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "oxlu/testing.h"

namespace {

enum class Path { wiped_page, uncopied_region, process_id };
const char* path_name(Path p) {
  return p == Path::wiped_page ? "wiped_page" : p == Path::uncopied_region ? "uncopied_region" : "process_id";
}

struct Maker {
  const char* name;
  pid_t (*make)();
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

// The child's findings, written to the parent whole.
struct Seen {
  uint64_t child = 0, child_again = 0, grandchild = 0;
};

// Puts the numbers on a path for the test, or skips it where the kernel
// refuses the page.
void take_path(Path path) {
  oxlu::testing::refuse_process_page(path != Path::wiped_page);
  oxlu::testing::refuse_uncopied_region(path == Path::process_id);
  if (path == Path::wiped_page && !oxlu::process_page_in_use()) GTEST_SKIP() << "the kernel refuses MADV_WIPEONFORK";
}
void leave_path() {
  oxlu::testing::refuse_process_page(false);
  oxlu::testing::refuse_uncopied_region(false);
}

const auto kPaths = ::testing::Values(Path::wiped_page, Path::uncopied_region, Path::process_id);

class ProcessNumbers : public ::testing::TestWithParam<std::tuple<Maker, Path>> {
 protected:
  void SetUp() override { take_path(std::get<1>(GetParam())); }
  void TearDown() override { leave_path(); }

  pid_t make() const { return std::get<0>(GetParam()).make(); }

  // In a child: its number twice, and the number of a child of its own.
  int child(int fd) const {
    Seen seen;
    seen.child = oxlu::this_process();
    seen.child_again = oxlu::this_process();
    int fds[2];
    if (pipe(fds) != 0) return 2;
    const pid_t pid = make();
    if (pid < 0) return 3;
    if (pid == 0) {
      const uint64_t n = oxlu::this_process();
      _exit(write(fds[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    int status = 0;
    if (read(fds[0], &seen.grandchild, sizeof seen.grandchild) != sizeof seen.grandchild) return 4;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 5;
    return write(fd, &seen, sizeof seen) == sizeof seen ? 0 : 6;
  }
};

TEST_P(ProcessNumbers, NewInEveryChildAndTheSameWithinEach) {
  const uint64_t parent = oxlu::this_process();
  EXPECT_EQ(oxlu::this_process(), parent);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = make();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child(fds[1]));
  close(fds[1]);
  Seen seen;
  const bool got = read(fds[0], &seen, sizeof seen) == sizeof seen;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(got);
  EXPECT_NE(seen.child, parent);
  EXPECT_EQ(seen.child_again, seen.child);
  EXPECT_NE(seen.grandchild, seen.child);
  EXPECT_NE(seen.grandchild, parent);
  EXPECT_EQ(oxlu::this_process(), parent) << "the parent's number moved";
}

INSTANTIATE_TEST_SUITE_P(Makers, ProcessNumbers,
                         ::testing::Combine(::testing::Values(Maker{"fork", fork}, Maker{"glibc_Fork", _Fork},
                                                              Maker{"raw_fork_syscall", raw_fork}),
                                            kPaths),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + path_name(std::get<1>(info.param));
                         });

class ProcessNumbersOfThreads : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override { take_path(GetParam()); }
  void TearDown() override { leave_path(); }
};

// A child's first moment (of fork(): a child made without the C library
// starts no threads): many threads ask at once; all get one number.
TEST_P(ProcessNumbersOfThreads, EveryThreadOfAChildGetsOneNumber) {
  const uint64_t parent = oxlu::this_process();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    constexpr int kThreads = 8;
    std::array<uint64_t, kThreads> got{};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        got[i] = oxlu::this_process();
      });
    }
    for (auto& t : threads) t.join();
    bool same = true;
    for (const uint64_t n : got) same = same && n == got[0] && n != parent;
    _exit(same && write(fds[1], got.data(), sizeof got[0]) == sizeof got[0] ? 0 : 1);
  }
  close(fds[1]);
  uint64_t child = 0;
  EXPECT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's threads got different numbers";
  EXPECT_NE(child, parent);
}

INSTANTIATE_TEST_SUITE_P(Paths, ProcessNumbersOfThreads, kPaths,
                         [](const auto& info) { return std::string(path_name(info.param)); });

}  // namespace
