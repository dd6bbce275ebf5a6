// A lock whose holder's process forked and was killed right after: the child
// shares the lock's open file with its parent, and a copy it kept would hold
// the lock for as long as the child lives. The lock is free once the parent
// is gone, for every kind of lock of the file layer: a child of fork() closes
// its copies as it begins, whether it ever calls in or not; one made without
// the C library's fork handlers (_Fork(), a raw fork system call) at its
// first call (close_inherited_locks); and what the child opens of its own is
// never closed for it.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>

#include "oxlu/file.h"
#include "oxlu/held_locks.h"
#include "support/killed_parent.h"
#include "support/workdir.h"

namespace {

using namespace std::chrono_literals;
using zt::KilledParent;

constexpr uid_t kNobody = 65534;

// A lock of the file layer, taken by a thread of the parent, and the file a
// test takes it on: the companion, or the file itself.
struct LockKind {
  const char* name;
  bool (*take)();  // on a thread of the parent; keeps what it took
  const char* locked_file;
};

bool take_writer() {
  static oxlu::WriteLock lock;  // mid-way through a read-modify-write
  return lock.acquire("./w.cfg") == OXLU_OK;
}
bool take_reader() { return fopen_safe("./r.cfg", "r") != nullptr; }
// A folder where the parent can make no companion: the file itself carries
// the reader's lock. Root makes one anywhere, so the parent is another user.
bool take_reader_of_read_only_folder() {
  if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) return false;
  return fopen_safe("./ro/r.cfg", "r") != nullptr;
}

const LockKind kKinds[] = {{"writer", take_writer, "./w.cfg.lock"},
                           {"reader", take_reader, "./r.cfg.lock"},
                           {"reader_where_no_companion_can_be_made", take_reader_of_read_only_folder, "./ro/r.cfg"}};

void PrintTo(const LockKind& k, std::ostream* os) { *os << k.name; }

// How the child is made and what it does: stays without calling in, or
// calls in (close_inherited_locks, as the module's first entry point does)
// after opening files of its own.
struct ChildKind {
  const char* name;
  zt::ForkFn make;
  bool calls_in;
};

pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

const ChildKind kChildren[] = {{"fork_never_calls_in", fork, false},
                               {"fork_calls_in", fork, true},
                               {"glibc_Fork_calls_in", _Fork, true},
                               {"raw_fork_syscall_calls_in", raw_fork, true}};

void PrintTo(const ChildKind& k, std::ostream* os) { *os << k.name; }

// The child's exit code when a file of its own was closed for it.
constexpr int kOwnFileClosed = 3;

// Opens files of its own (where a number of the closed copies is, the
// lowest free numbers first), calls in, and finds them all still open.
int call_in() {
  int own[32];
  for (int& fd : own) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  oxlu::close_inherited_locks();
  for (const int fd : own) {
    if (fd < 0 || fcntl(fd, F_GETFD) < 0) return kOwnFileClosed;
  }
  return KilledParent::kStays;
}

class LockOfAKilledParent : public zt::WorkDirTest, public ::testing::WithParamInterface<std::tuple<LockKind, ChildKind>> {
 protected:
  void SetUp() override {
    zt::WorkDirTest::SetUp();
    zt::write_file("./w.cfg", "w\n");
    zt::write_file("./r.cfg", "r\n");
    std::filesystem::create_directory("./ro");
    zt::write_file("./ro/r.cfg", "r\n");
    // Another user may read the folder's file, and make nothing beside it.
    ASSERT_EQ(chmod(".", 0755), 0);
    ASSERT_EQ(chmod("./ro/r.cfg", 0644), 0);
    ASSERT_EQ(chmod("./ro", 0555), 0);
  }
  void TearDown() override {
    (void)chmod("./ro", 0755);
    zt::WorkDirTest::TearDown();
  }
};

TEST_P(LockOfAKilledParent, IsFreeOnceTheParentIsGone) {
  const LockKind& kind = std::get<0>(GetParam());
  const ChildKind& child = std::get<1>(GetParam());
  KilledParent run;
  const bool started = run.start(
      [&] {
        // The thread that takes the lock keeps it (and the parent's other
        // thread forks) until the parent is killed.
        int taken[2];
        if (pipe(taken) != 0) return false;
        std::thread([&] {
          const char r = kind.take() ? 'y' : 'n';
          (void)!write(taken[1], &r, 1);
          for (;;) pause();
        }).detach();
        char r = 'n';
        return read(taken[0], &r, 1) == 1 && r == 'y';
      },
      child.make, [&] { return child.calls_in ? call_in() : KilledParent::kStays; });
  ASSERT_TRUE(started) << "the parent did not take the lock, fork and die";
  ASSERT_TRUE(run.child_ready(5s)) << "the child failed: exit code " << run.wait_child(1s);
  // Only the child may hold it now.
  const int fd = open(kind.locked_file, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the child keeps the dead parent's lock";
  close(fd);
  run.end_child();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockOfAKilledParent, ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kChildren)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

}  // namespace
