// A host whose standard error no one reads (a pipe gone full: a daemon's
// supervisor that stopped draining it) holds a thread of the module in the
// write of a failure line. The module writes no line while it holds a lock
// that a session's end takes: another thread's C_CloseSession of that very
// session returns, and the held thread's call returns too once the pipe is
// read again.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "pkcs11/host/gone_token_client.h"

namespace zt {
namespace {

using kept::HostChild;

// Whether thread `tid` of this process waits in a write to descriptor `fd`
// (its system call, as /proc shows it: the number, then the arguments).
bool writing_to(pid_t tid, int fd) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  std::string first;
  in >> number >> first;
  return number == SYS_write && first == "0x" + std::to_string(fd);
}

// A pipe in place of standard error, filled up: the next write to it waits
// until someone reads. Its read end, or -1.
int fill_stderr() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[1], STDERR_FILENO) != STDERR_FILENO) return -1;
  close(fds[1]);
  const int flags = fcntl(STDERR_FILENO, F_GETFL);
  fcntl(STDERR_FILENO, F_SETFL, flags | O_NONBLOCK);
  const char block[4096] = {};
  while (write(STDERR_FILENO, block, sizeof block) > 0) {
  }
  while (write(STDERR_FILENO, block, 1) > 0) {
  }
  fcntl(STDERR_FILENO, F_SETFL, flags);
  return fds[0];
}

class BlockedStderrThreads : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    add_token();
  }
};

TEST_F(BlockedStderrThreads, ACloseDoesNotWaitForAnotherThreadsFailureLine) {
  HostChild client([this](HostChild&) -> std::string {
    gone::Watchdog dog;
    constexpr size_t kMain = 0;
    const auto ok = [&](const char* name, auto&& fn) { return gone::expect(dog.call(kMain, name, fn), CKR_OK, name); };
    if (std::string e = ok("C_Initialize", [&] { return p11->C_Initialize(nullptr); }); !e.empty()) return e;
    CK_SESSION_HANDLE s = 0;
    if (std::string e = kept::open_user_session(p11, 0, &s); !e.empty()) return e;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG len = 16;
    CK_ATTRIBUTE tmpl[] = {{CKA_VALUE_LEN, &len, sizeof len}, {CKA_ENCRYPT, &yes, sizeof yes}};
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE aes = 0;
    if (std::string e = ok("C_GenerateKey", [&] { return p11->C_GenerateKey(s, &gen, tmpl, 2, &aes); }); !e.empty()) {
      return e;
    }
    // Failures are written from here on (level 4: errors), and nothing
    // reads them.
    reinterpret_cast<void (*)(int)>(P11Module::get().symbol("ZEBP11_set_log_level"))(4);
    const int drain = fill_stderr();
    if (drain < 0) return "no pipe for standard error";

    // An AES key signs nothing: the Init fails, and its line waits (held on
    // purpose, so not watched: the client's limit bounds it).
    std::atomic<pid_t> tid{0};
    CK_RV held_rv = CKR_OK;
    std::thread held([&] {
      tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
      CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
      held_rv = p11->C_SignInit(s, &ecdsa, aes);
    });
    while (tid.load() == 0 || !writing_to(tid.load(), STDERR_FILENO)) std::this_thread::yield();
    const std::string closed = ok("C_CloseSession", [&] { return p11->C_CloseSession(s); });

    // Read again: the held call ends.
    std::thread reader([drain] {
      char buf[4096];
      while (read(drain, buf, sizeof buf) > 0) {
      }
    });
    held.join();
    const std::string finalized = ok("C_Finalize", [&] { return p11->C_Finalize(nullptr); });
    // The pipe's last writer goes: the reader ends.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
    reader.join();
    if (!closed.empty()) return closed;
    if (held_rv != CKR_KEY_TYPE_INCONSISTENT) return "C_SignInit answered " + kept::rv_text(held_rv);
    return finalized;
  });
  const HostChild::End end = client.finish();
  ASSERT_FALSE(end.hung) << "the client's watchdog did not end it";
  EXPECT_EQ(end.report, "");
  EXPECT_EQ(end.status, 0);
}

}  // namespace
}  // namespace zt
