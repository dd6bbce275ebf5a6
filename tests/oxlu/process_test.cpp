// The number of the process a piece of state belongs to: the same for every
// thread of a process, however many ask at once in its first moment, and a
// new one in every child, however made, and in the child's children. On
// every way of telling them apart: the page the kernel wipes in every child,
// the region no child gets (where the kernel refuses the page), and the
// process ID (where no such region could be had either).
#include "oxlu/process.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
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

// A child (given its parent's ID) that, before its first call, mapped memory
// of its own where its parent's region was: a file it may only read, memory
// it writes, or memory no one may read (a reservation, a guard), which its
// own child then inherits. Its number is its own all the same, nothing of its
// memory is read or written for it, and its child has a number of its own
// too.
enum class Fill { read_only_file, anonymous_memory, inaccessible_memory };
struct Filling {
  const char* name;
  Fill fill;
};
void PrintTo(const Filling& f, std::ostream* os) { *os << f.name; }

const size_t kRegionBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Where the region no child gets lies, as the kernel lists it ("dc": not
// copied on fork); 0 unless there is exactly one.
uintptr_t uncopied_region() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  unsigned long start = 0, end = 0;
  uintptr_t found = 0;
  int count = 0;
  while (std::getline(smaps, line)) {
    unsigned long a = 0, b = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2) {
      start = a;
      end = b;
    } else if (line.rfind("VmFlags:", 0) == 0 && end - start == kRegionBytes && (line + " ").find(" dc ") != std::string::npos) {
      found = start;
      ++count;
    }
  }
  return count == 1 ? found : 0;
}

// The child's exit codes.
enum FillCode : int { kFilled = 0, kNotMapped = 2, kMemoryWritten, kNoGrandchild, kReport };

class ProcessNumbersOverAFilledRegion : public ::testing::TestWithParam<std::tuple<Maker, Filling>> {
 protected:
  void SetUp() override { take_path(Path::uncopied_region); }
  void TearDown() override { leave_path(); }
};

TEST_P(ProcessNumbersOverAFilledRegion, AreTheChildsOwn) {
  const Maker& maker = std::get<0>(GetParam());
  const Filling& filling = std::get<1>(GetParam());
  const uint64_t parent = oxlu::this_process();
  const uintptr_t region = uncopied_region();
  ASSERT_NE(region, 0u) << "no page that forks do not copy";
  const pid_t parent_id = getpid();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = maker.make();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    void* want = reinterpret_cast<void*>(region);
    void* at = MAP_FAILED;
    if (filling.fill == Fill::read_only_file) {
      const int fd = memfd_create("zeros", MFD_CLOEXEC);
      if (fd >= 0 && ftruncate(fd, static_cast<off_t>(kRegionBytes)) == 0) {
        at = mmap(want, kRegionBytes, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, fd, 0);
      }
    } else {
      const int prot = filling.fill == Fill::anonymous_memory ? PROT_READ | PROT_WRITE : PROT_NONE;
      at = mmap(want, kRegionBytes, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    }
    if (at != want) _exit(kNotMapped);
    oxlu::testing::report_process_id(parent_id);
    std::array<uint64_t, 2> seen{oxlu::this_process(), 0};
    if (filling.fill == Fill::inaccessible_memory && mprotect(at, kRegionBytes, PROT_READ) != 0) _exit(kNotMapped);
    for (size_t i = 0; i < kRegionBytes; ++i) {
      if (static_cast<const unsigned char*>(at)[i] != 0) _exit(kMemoryWritten);
    }
    int own[2];
    if (pipe(own) != 0) _exit(kNoGrandchild);
    const pid_t g = maker.make();
    if (g < 0) _exit(kNoGrandchild);
    if (g == 0) {
      const uint64_t n = oxlu::this_process();
      _exit(write(own[1], &n, sizeof n) == sizeof n ? 0 : 1);
    }
    close(own[1]);
    int status = 0;
    if (read(own[0], &seen[1], sizeof seen[1]) != sizeof seen[1] || waitpid(g, &status, 0) != g) _exit(kNoGrandchild);
    _exit(write(fds[1], seen.data(), sizeof seen) == sizeof seen ? kFilled : kReport);
  }
  close(fds[1]);
  std::array<uint64_t, 2> seen{};
  const bool got = read(fds[0], seen.data(), sizeof seen) == sizeof seen;
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_NE(WEXITSTATUS(status), kNotMapped) << "the child could not map memory where the region was";
  EXPECT_NE(WEXITSTATUS(status), kMemoryWritten) << "the child's own memory was written";
  ASSERT_EQ(WEXITSTATUS(status), kFilled);
  ASSERT_TRUE(got);
  EXPECT_NE(seen[0], parent) << "the child is taken for its parent";
  EXPECT_NE(seen[1], seen[0]) << "the grandchild is taken for the child";
  EXPECT_NE(seen[1], parent) << "the grandchild is taken for its grandparent";
}

INSTANTIATE_TEST_SUITE_P(Fillings, ProcessNumbersOverAFilledRegion,
                         ::testing::Combine(::testing::Values(Maker{"glibc_Fork", _Fork},
                                                              Maker{"raw_fork_syscall", raw_fork}),
                                            ::testing::Values(Filling{"read_only_file", Fill::read_only_file},
                                                              Filling{"anonymous_memory", Fill::anonymous_memory},
                                                              Filling{"inaccessible_memory",
                                                                      Fill::inaccessible_memory})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
