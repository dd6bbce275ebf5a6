// A token's store lock held by a thread of a process that forks and is
// killed right after (mid-change, or mid-read): the child shares the lock's
// open file, and a copy it kept would hold the lock, and with it every change
// of the token, for as long as the child lives. A change goes through at once
// once the parent is gone, whether the child, made by fork(), never calls in,
// or, made without the C library's fork handlers, has called in (its first
// entry point closes its copies).
#include <sys/syscall.h>

#include <chrono>
#include <thread>
#include <tuple>

#include "oxlu/held_locks.h"
#include "store/sto_internal.h"
#include "store_fixture.h"
#include "support/killed_parent.h"

namespace stt {
namespace {

using namespace std::chrono_literals;
using zt::KilledParent;

struct HeldAs {
  const char* name;
  sto::LockMode mode;
};
void PrintTo(const HeldAs& h, std::ostream* os) { *os << h.name; }

struct ChildKind {
  const char* name;
  zt::ForkFn make;
  bool calls_in;  // oxlu::close_inherited_locks, as the module's first entry point
};
void PrintTo(const ChildKind& k, std::ostream* os) { *os << k.name; }

pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

class StoreLockOfAKilledParent : public Store, public ::testing::WithParamInterface<std::tuple<HeldAs, ChildKind>> {};

TEST_P(StoreLockOfAKilledParent, AChangeGoesThroughOnceTheParentIsGone) {
  const HeldAs& held = std::get<0>(GetParam());
  const ChildKind& child = std::get<1>(GetParam());
  uint32_t first = 0;
  ASSERT_EQ(create("first", "a", &first), STO_OK);
  KilledParent run;
  const bool started = run.start(
      [&] {
        int taken[2];
        if (pipe(taken) != 0) return false;
        std::thread([&] {
          static sto::TokenPaths p{};
          static std::shared_ptr<const sto::HeldFolder> folder;
          static sto::StoreLock lock;
          int err = 0;
          const char r = sto::token_paths(in_, &p) == STO_OK && sto::hold_folder(&p, &folder, &err) == STO_OK &&
                                 lock.acquire(p, held.mode) == STO_OK
                             ? 'y'
                             : 'n';
          (void)!write(taken[1], &r, 1);
          for (;;) pause();
        }).detach();
        char r = 'n';
        return read(taken[0], &r, 1) == 1 && r == 'y';
      },
      child.make,
      [&] {
        if (child.calls_in) oxlu::close_inherited_locks();
        return KilledParent::kStays;
      });
  ASSERT_TRUE(started) << "the parent did not take the lock, fork and die";
  ASSERT_TRUE(run.child_ready(5s));
  // The store waits up to 10 s for a lock: within a few, it was free.
  const int code = zt::run_process(
      [&] {
        uint32_t index = 0;
        return create("second", "b", &index) == STO_OK ? 0 : 1;
      },
      5s);
  EXPECT_EQ(code, 0) << (code == -1 ? "the change waited for the child" : "the change failed");
  run.end_child();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StoreLockOfAKilledParent,
    ::testing::Combine(::testing::Values(HeldAs{"alone", sto::LockMode::Alone}, HeldAs{"shared", sto::LockMode::Shared}),
                       ::testing::Values(ChildKind{"fork_never_calls_in", fork, false},
                                         ChildKind{"glibc_Fork_calls_in", _Fork, true},
                                         ChildKind{"raw_fork_syscall_calls_in", raw_fork, true})),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name; });

}  // namespace
}  // namespace stt
