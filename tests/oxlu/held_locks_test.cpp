// The lock descriptors a process lists (oxlu/held_locks.h), as its child finds
// them. A child made without the C library's fork handlers (_Fork(), a raw
// fork or clone system call) closes its copies at its first call into the
// module (close_inherited_locks, as the core's first call does), and only
// those numbers that still name its parent's lock files: a child that, as
// daemons do, closed every descriptor above 2 and opened files and pipes of
// its own there keeps them all, and reads its own bytes from them; one that
// did not close them has its copies closed. And a fork that falls between a
// lock's open and its listing leaves the child no copy of the lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <tuple>
#include <vector>

#include "oxlu/held_locks.h"
#include "support/own_descriptors.h"
#include "support/workdir.h"

namespace {

using Fork = pid_t (*)();
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }
pid_t raw_clone() { return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

struct Maker {
  const char* name;
  Fork make;
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

struct ChildKind {
  const char* name;
  bool closes_first;  // closes every descriptor above 2 and opens its own there
};
void PrintTo(const ChildKind& k, std::ostream* os) { *os << k.name; }

constexpr int kLocks = 3;

// The child's exit codes.
enum ChildCode : int { kIntact = 0, kCannotOpen = 2, kOwnLost, kLockCopyKept };

// A lock file, as the file layer opens one: with what it names.
int open_named(const std::string& name, struct stat* st) {
  const int fd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0 && fstat(fd, st) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class LocksOfAChild : public zt::WorkDirTest, public ::testing::WithParamInterface<std::tuple<Maker, ChildKind>> {};

// The child: closes what it inherited and opens its own in its place, or
// opens its own beside what it inherited; calls in; finds its own intact,
// and none of the lock numbers it left open still open.
int child(const std::vector<int>& locks, bool closes_first) {
  zt::OwnDescriptors own;
  if (!(closes_first ? own.replace_inherited() : own.open_beside())) return kCannotOpen;
  oxlu::close_inherited_locks();
  if (!own.intact()) return kOwnLost;
  if (!closes_first) {
    for (const int lock : locks) {
      if (fcntl(lock, F_GETFD) >= 0) return kLockCopyKept;
    }
  }
  return kIntact;
}

TEST_P(LocksOfAChild, AreClosedWhereTheyStillAreAndTheChildsOwnStay) {
  const Maker& maker = std::get<0>(GetParam());
  const bool closes_first = std::get<1>(GetParam()).closes_first;
  std::vector<int> locks;
  for (int i = 0; i < kLocks; ++i) {
    const std::string name = "./lock-" + std::to_string(i);
    struct stat st {};
    const int fd = oxlu::open_held_lock(&st, [&](struct stat* opened) { return open_named(name, opened); });
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    locks.push_back(fd);
  }
  const pid_t pid = maker.make();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(child(locks, closes_first));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  EXPECT_NE(code, kCannotOpen) << "the child could not open its own files";
  EXPECT_NE(code, kOwnLost) << "a descriptor of the child's own was closed for it";
  EXPECT_NE(code, kLockCopyKept) << "the child kept a copy of a lock";
  EXPECT_EQ(code, kIntact);
  for (const int fd : locks) {
    EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true) << "the parent's lock descriptor went";
    (void)flock(fd, LOCK_UN);
    oxlu::close_held_lock(fd);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LocksOfAChild,
                         ::testing::Combine(::testing::Values(Maker{"glibc_Fork", _Fork},
                                                              Maker{"raw_fork_syscall", raw_fork},
                                                              Maker{"raw_clone_syscall", raw_clone}),
                                            ::testing::Values(ChildKind{"closes_its_descriptors_first", true},
                                                              ChildKind{"keeps_them", false})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

class LockOpenedAsAForkBegins : public zt::WorkDirTest {};

// fork() falls between the lock's open and its listing (inside the open):
// the child has a copy of that descriptor that nothing lists, so the lock
// is taken on another, opened after the fork. The holder then lets go
// without unlocking, as when it is killed: with no copy in the child, the
// lock is free.
TEST_F(LockOpenedAsAForkBegins, LeavesTheChildNoCopyOfTheLock) {
  pid_t pid = -1;
  int opens = 0;
  struct stat st {};
  const int fd = oxlu::open_held_lock(&st, [&](struct stat* opened) {
    const int f = open_named("./f.lock", opened);
    if (opens++ == 0) {
      pid = fork();
      if (pid == 0) {
        for (;;) pause();  // until the test ends it
      }
    }
    return f;
  });
  ASSERT_GT(pid, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(opens, 2) << "the descriptor a fork may have copied was kept";
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  oxlu::close_held_lock(fd);
  const int probe = open("./f.lock", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the child holds the lock through its copy";
  close(probe);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
