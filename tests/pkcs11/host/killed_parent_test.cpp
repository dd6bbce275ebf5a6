// The orphan of a host killed mid-write: six threads of the host write token
// objects, its main thread forks, and the host is killed right after. Its
// child shares the open files of the locks the host's threads held at that
// moment. Whether the child initialises the module again and writes, or
// never calls in at all, it keeps none of those locks: the child's writes,
// and a fresh process's beside it, go through at once (the store waits 10 s
// for a lock before it fails). A child made without the C library's fork
// handlers (_Fork(), a raw fork system call) that, as daemons do, closed
// every descriptor it inherited and opened files and pipes of its own at
// those numbers before it calls in keeps them all, its own bytes in them. On
// both ways of telling a child from its parent.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "pkcs11/host/process_paths.h"
#include "support/killed_parent.h"
#include "support/own_descriptors.h"
#include "support/p11_module.h"
#include "support/sanitizer.h"

namespace zt {
namespace {

using namespace std::chrono_literals;

constexpr int kWriters = 6;
constexpr int kRounds = 2;
// Done within a second or two; the store's own wait for a lock is 10 s.
constexpr auto kLimit = 8s;
constexpr int kWriterNice = 10;

// Under AddressSanitizer (kAllocatorForkUnsafe) the host's threads are parked
// between two calls when it forks: its allocator takes no lock around fork,
// and a child that allocates could wait for ever on one a thread held. Under
// ThreadSanitizer too when no fork handler runs (_Fork(), a raw fork): it
// then sees no child, and takes the calls the host's threads made before the
// fork for calls racing with the child's.
bool park_at_fork(ForkFn make) { return kAllocatorForkUnsafe || (kThreadSanitizer && make != fork); }

CK_BBOOL kTrue = CK_TRUE;

CK_RV create_token_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& label,
                        CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BYTE value[24] = {1, 2, 3};
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_TOKEN, &kTrue, sizeof kTrue},
                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                         {CKA_VALUE, value, sizeof value}};
  return p11->C_CreateObject(s, tmpl, 4, h);
}

// A process that starts the module afresh and writes a token object: 0, or
// the step that failed.
enum Step : int { kWrote = 0, kInitialize = 2, kOpen, kLogin, kWrite, kFinalize, kOwnOpened, kOwnLost };

int start_and_write(CK_FUNCTION_LIST_3_0* p11, const char* label) {
  if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
  CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return kOpen;
  if (p11->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), std::string(kP11UserPin).size()) != CKR_OK) return kLogin;
  CK_OBJECT_HANDLE h = 0;
  if (create_token_data(p11, s, label, &h) != CKR_OK) return kWrite;
  return p11->C_Finalize(nullptr) == CKR_OK ? kWrote : kFinalize;
}

std::string outcome(int code) {
  switch (code) {
    case -1:
      return "did not end within the limit (killed)";
    case -2:
      return "crashed";
    case kInitialize:
      return "C_Initialize failed";
    case kOpen:
      return "C_OpenSession failed";
    case kLogin:
      return "C_Login failed";
    case kWrite:
      return "the token object write failed";
    case kFinalize:
      return "C_Finalize failed";
    case kOwnOpened:
      return "it could not open its own files";
    case kOwnLost:
      return "a descriptor of its own was closed or names another file";
    default:
      return "exit code " + std::to_string(code);
  }
}

struct ChildKind {
  const char* name;
  ForkFn make;
  bool reinitialises;  // else it never calls in
  bool replaces_descriptors;  // closes what it inherited and opens its own there first
};

pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

// The child that starts the module afresh: with its own descriptors in place
// of what it inherited, it finds them intact once it has written.
int child_writes(CK_FUNCTION_LIST_3_0* p11, const ChildKind& kind) {
  OwnDescriptors own;
  if (kind.replaces_descriptors && !own.replace_inherited()) return kOwnOpened;
  const int wrote = start_and_write(p11, "from-the-child");
  if (wrote != kWrote) return wrote;
  return own.intact() ? kWrote : kOwnLost;
}
void PrintTo(const ChildKind& k, std::ostream* os) { *os << k.name; }

// The host: its threads write token objects (create, destroy) until it is
// killed. Lives in the host process only.
class Writers {
 public:
  Writers(CK_FUNCTION_LIST_3_0* p11, bool park_at_fork) : p11_(p11), park_at_fork_(park_at_fork) {}

  bool start() {
    if (p11_->C_Initialize(nullptr) != CKR_OK) return false;
    for (int i = 0; i < kWriters; ++i) {
      CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
      if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return false;
      const CK_RV rv = p11_->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), std::string(kP11UserPin).size());
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return false;
      std::thread([this, s, i] { write(s, i); }).detach();
    }
    // Well into their work before the fork.
    while (writes_.load(std::memory_order_acquire) < kWriters) sched_yield();
    if (park_at_fork_) {
      std::unique_lock lock(m_);
      park_ = true;
      cv_.wait(lock, [&] { return parked_ == kWriters; });
    }
    return !failed_.load();
  }

 private:
  void write(CK_SESSION_HANDLE s, int index) {
    // Busy, but behind the test's processes on a machine of few cores.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWriterNice);
    for (int n = 0;; ++n) {
      if (park_at_fork_) {
        std::unique_lock lock(m_);
        if (park_) {
          ++parked_;
          cv_.notify_all();
          cv_.wait(lock, [] { return false; });  // until the host is killed
        }
      }
      CK_OBJECT_HANDLE h = 0;
      const std::string label = "host-" + std::to_string(index) + "-" + std::to_string(n);
      if (create_token_data(p11_, s, label, &h) != CKR_OK || p11_->C_DestroyObject(s, h) != CKR_OK) failed_.store(true);
      writes_.fetch_add(1, std::memory_order_release);
    }
  }

  CK_FUNCTION_LIST_3_0* p11_;
  const bool park_at_fork_;
  std::atomic<int> writes_{0};
  std::atomic<bool> failed_{false};
  std::mutex m_;
  std::condition_variable cv_;
  bool park_ = false;
  int parked_ = 0;
};

class OrphanOfAKilledHost : public P11Test, public ::testing::WithParamInterface<std::tuple<ChildKind, ProcessPath>> {
 protected:
  void SetUp() override {
    path_.emplace(std::get<1>(GetParam()));
    if (!path_->available()) GTEST_SKIP() << "the kernel refuses MADV_WIPEONFORK";
    P11Test::SetUp();
    add_token();
  }
  void TearDown() override {
    P11Test::TearDown();
    path_.reset();
  }

  std::optional<ProcessPathScope> path_;
};

TEST_P(OrphanOfAKilledHost, KeepsNoLockOfTheHosts) {
  const ChildKind& kind = std::get<0>(GetParam());
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KilledParent run;
    // The host's writers live as long as the host (which is killed).
    const bool started = run.start([&] { return (new Writers(p11, park_at_fork(kind.make)))->start(); }, kind.make, [&] {
      return kind.reinitialises ? child_writes(p11, kind) : KilledParent::kStays;
    });
    ASSERT_TRUE(started) << "the host did not start writing, fork and die";
    if (kind.reinitialises) {
      const int child = run.wait_child(kLimit);
      EXPECT_EQ(child, kWrote) << "the child: " << outcome(child);
    } else {
      ASSERT_TRUE(run.child_ready(kLimit));
    }
    const int fresh = run_process([&] { return start_and_write(p11, "from-a-fresh-process"); }, kLimit);
    EXPECT_EQ(fresh, kWrote) << "a fresh process: " << outcome(fresh);
    run.end_child();
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Children, OrphanOfAKilledHost,
                         ::testing::Combine(::testing::Values(ChildKind{"reinitialises_and_writes", fork, true, false},
                                                              ChildKind{"never_calls_in", fork, false, false},
                                                              ChildKind{"glibc_Fork_replaces_its_descriptors_"
                                                                        "reinitialises_and_writes",
                                                                        _Fork, true, true},
                                                              ChildKind{"raw_fork_syscall_replaces_its_descriptors_"
                                                                        "reinitialises_and_writes",
                                                                        raw_fork, true, true}),
                                            kBothProcessPaths),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + path_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace zt
