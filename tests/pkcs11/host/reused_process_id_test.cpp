// A process given the ID of an ancestor that is gone. P initialises the
// module, logs in and draws random bytes; it forks C, which never calls the
// module; C forks G, which the kernel gives P's ID (the seam stands in for
// the kernel's reuse: P is still there). G is a new process all the same: P's
// session is refused it, its C_Finalize ends P's initialisation at once (when
// P's threads were inside the module at the fork too), and once it has
// started the module afresh, its random bytes are not those P drew after the
// fork. Whether the line was made by fork() or, with no fork handler run in
// it at all, by _Fork() or a raw fork system call; on both ways of telling a
// child from its parent.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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
#include "support/hex.h"
#include "support/p11_module.h"
#include "support/sanitizer.h"

namespace zt {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 6;
// Done within a second or two.
constexpr auto kLimit = 8s;
constexpr int kThreadNice = 10;
// Under AddressSanitizer (kAllocatorForkUnsafe) P's threads are parked
// between two calls when it forks: its allocator takes no lock around fork.
// Under ThreadSanitizer too when no fork handler runs (_Fork(), a raw fork):
// it then sees no child, and takes the calls P's threads made before the
// fork for calls racing with G's.
bool park_at_fork(pid_t (*make)()) { return kAllocatorForkUnsafe || (kThreadSanitizer && make != fork); }

const CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
CK_BBOOL kTrue = CK_TRUE;

// G's exit code: 0, or the step that went wrong.
enum Step : int {
  kNew = 0,
  kParentDrawServed = 2,
  kParentKeyServed,
  kFinalizeInherited,
  kInitialize,
  kOpen,
  kDraw,
  kReport,
  kFinalize,
  kHung,  // C's word for a G it killed
  kCrashed,
  kStepCount
};
constexpr const char* kStepNames[kStepCount] = {"ok",
                                                "",
                                                "P's session drew random bytes",
                                                "P's session began a signature with P's key",
                                                "C_Finalize of P's initialisation",
                                                "C_Initialize",
                                                "C_OpenSession",
                                                "C_GenerateRandom",
                                                "writing the bytes",
                                                "C_Finalize",
                                                "did not end within the limit (killed)",
                                                "crashed"};

struct Parent {
  const char* name;
  int threads;  // inside the module when P forks
};
void PrintTo(const Parent& p, std::ostream* os) { *os << p.name; }

// How P forks C, and C forks G: fork(), or with no fork handler run at all.
struct Maker {
  const char* name;
  pid_t (*make)();
};
void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }
pid_t raw_fork() { return static_cast<pid_t>(syscall(SYS_fork)); }

class ReusedProcessId : public P11Test,
                        public ::testing::WithParamInterface<std::tuple<Parent, Maker, ProcessPath>> {
 protected:
  void SetUp() override {
    path_.emplace(std::get<2>(GetParam()));
    if (!path_->available()) GTEST_SKIP() << "the kernel refuses MADV_WIPEONFORK";
    P11Test::SetUp();
    report_ = reinterpret_cast<zebp11::testing::ReportProcessId>(P11Module::get().symbol("ZEBTEST_report_process_id"));
    ASSERT_NE(report_, nullptr) << "the module has no ZEBTEST_report_process_id";
    add_token();
    initialize();
    s_ = open();
    ASSERT_EQ(login(s_), CKR_OK);
    // On the token: every session of P's signs with it.
    CK_ATTRIBUTE pub[] = {{CKA_EC_PARAMS, const_cast<CK_BYTE*>(kP256), sizeof kP256},
                          {CKA_TOKEN, &kTrue, sizeof kTrue}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &kTrue, sizeof kTrue}};
    CK_MECHANISM mech{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hpub = 0;
    ASSERT_EQ(p11->C_GenerateKeyPair(s_, &mech, pub, 2, priv, 1, &hpub, &priv_), CKR_OK);
  }
  void TearDown() override {
    stop_threads();
    P11Test::TearDown();
    path_.reset();
  }

  Bytes draw(CK_SESSION_HANDLE s) {
    Bytes b(32);
    EXPECT_EQ(p11->C_GenerateRandom(s, b.data(), b.size()), CKR_OK);
    return b;
  }

  // P's threads: each signs and draws on a session of its own until stopped.
  void start_threads(int n) {
    for (int i = 0; i < n; ++i) {
      const CK_SESSION_HANDLE s = open();
      ASSERT_EQ(login(s), CKR_OK);
      threads_.emplace_back([this, s] {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kThreadNice);
        CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
        CK_BYTE msg[32] = {7}, sig[64], b[32];
        while (!stop_.load(std::memory_order_acquire)) {
          if (park_.load(std::memory_order_acquire)) {
            std::unique_lock lock(m_);
            ++parked_;
            cv_.notify_all();
            cv_.wait(lock, [&] { return !park_.load(std::memory_order_acquire); });
            --parked_;
            continue;
          }
          CK_ULONG n = sizeof sig;
          bool ok = p11->C_SignInit(s, &mech, priv_) == CKR_OK && p11->C_Sign(s, msg, sizeof msg, sig, &n) == CKR_OK;
          ok = ok && p11->C_GenerateRandom(s, b, sizeof b) == CKR_OK;
          if (!ok) failed_.store(true);
          calls_.fetch_add(1, std::memory_order_release);
        }
      });
    }
    while (calls_.load(std::memory_order_acquire) < n) sched_yield();
  }
  void park_threads(bool on) {
    if (!park_at_fork(std::get<1>(GetParam()).make) || threads_.empty()) return;
    std::unique_lock lock(m_);
    park_.store(on, std::memory_order_release);
    cv_.notify_all();
    if (on) cv_.wait(lock, [&] { return parked_ == static_cast<int>(threads_.size()); });
  }
  void stop_threads() {
    stop_.store(true, std::memory_order_release);
    park_threads(false);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // G: given P's ID, it is a new process all the same.
  int grandchild(pid_t p, int fd) {
    report_(static_cast<int>(p));
    CK_BYTE b[32];
    if (p11->C_GenerateRandom(s_, b, sizeof b) != CKR_CRYPTOKI_NOT_INITIALIZED) return kParentDrawServed;
    CK_MECHANISM mech{CKM_ECDSA, nullptr, 0};
    if (p11->C_SignInit(s_, &mech, priv_) != CKR_CRYPTOKI_NOT_INITIALIZED) return kParentKeyServed;
    if (p11->C_Finalize(nullptr) != CKR_OK) return kFinalizeInherited;
    if (p11->C_Initialize(nullptr) != CKR_OK) return kInitialize;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) return kOpen;
    if (p11->C_GenerateRandom(s, b, sizeof b) != CKR_OK) return kDraw;
    if (write(fd, b, sizeof b) != static_cast<ssize_t>(sizeof b)) return kReport;
    return p11->C_Finalize(nullptr) == CKR_OK ? kNew : kFinalize;
  }

  // C: never calls the module; forks G and answers for it (its exit code,
  // or kHung when it is killed at the limit).
  int child(pid_t p, int fd) {
    const pid_t g = std::get<1>(GetParam()).make();
    if (g < 0) return kCrashed;
    if (g == 0) _exit(grandchild(p, fd));
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    int status = 0;
    while (waitpid(g, &status, WNOHANG) != g) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(g, SIGKILL);
        waitpid(g, nullptr, 0);
        return kHung;
      }
      const timespec pause{0, 1'000'000L};
      nanosleep(&pause, nullptr);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kCrashed;
  }

  std::optional<ProcessPathScope> path_;
  zebp11::testing::ReportProcessId report_ = nullptr;
  CK_SESSION_HANDLE s_ = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE priv_ = CK_INVALID_HANDLE;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false}, park_{false}, failed_{false};
  std::atomic<int> calls_{0};
  int parked_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
};

TEST_P(ReusedProcessId, IsANewProcessAllTheSame) {
  const Bytes before = draw(s_);  // P's session's generator is seeded
  start_threads(std::get<0>(GetParam()).threads);
  if (HasFatalFailure()) return;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t p = getpid();
  park_threads(true);
  const pid_t c = std::get<1>(GetParam()).make();
  if (c == 0) _exit(child(p, fds[1]));
  park_threads(false);
  ASSERT_GT(c, 0);
  close(fds[1]);
  const Bytes after = draw(s_);  // what G would draw as P
  Bytes drawn(32);
  pollfd pf{fds[0], POLLIN, 0};
  const bool got = poll(&pf, 1, static_cast<int>(std::chrono::milliseconds(2 * kLimit).count())) == 1 &&
                   read(fds[0], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(c, &status, 0), c);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : kCrashed;
  EXPECT_EQ(code, kNew) << "G: " << (code > 1 && code < kStepCount ? kStepNames[code] : "?");
  if (got) {
    EXPECT_NE(hex(drawn), hex(after)) << "G drew P's bytes";
    EXPECT_NE(hex(drawn), hex(before));
  }
  stop_threads();
  EXPECT_FALSE(failed_.load()) << "a call of P's threads failed";
  EXPECT_EQ(session_info(s_).state, static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS)) << "P's session changed";
}

INSTANTIATE_TEST_SUITE_P(Parents, ReusedProcessId,
                         ::testing::Combine(::testing::Values(Parent{"idle", 0}, Parent{"busy", kThreads}),
                                            ::testing::Values(Maker{"fork", fork}, Maker{"glibc_Fork", _Fork},
                                                              Maker{"raw_fork_syscall", raw_fork}),
                                            kBothProcessPaths),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name + "_" +
                                  path_name(std::get<2>(info.param));
                         });

}  // namespace
}  // namespace zt
