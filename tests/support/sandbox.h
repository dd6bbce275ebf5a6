// A sandbox a process sets up after its start: a seccomp filter that answers
// some system calls with an error, for the calling thread and every thread
// and child process it makes after. It can never be lifted: only for a child
// process of a test, run in a process group of its own so that nothing it
// makes outlives the test.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <initializer_list>
#include <ostream>
#include <string>

namespace zt {

// The calls that tell whether memory is mapped at an address, and read it
// without a fault where it may not be: what a process looks for a region no
// child gets with.
inline constexpr std::initializer_list<long> kMemoryLookups = {SYS_mincore, SYS_process_vm_readv};

// An answer of the sandbox, for test names: a refusal, a call the kernel
// lacks, one to ask again (for ever), and answers that would mean "nothing
// there" or "no memory" from a kernel that looked.
struct Refusal {
  const char* name;
  int error;
};
inline void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
inline constexpr Refusal kRefusals[] = {
    {"EPERM", EPERM}, {"ENOSYS", ENOSYS}, {"EAGAIN", EAGAIN}, {"EFAULT", EFAULT}, {"ENOMEM", ENOMEM}};

// Answers each of `calls` with `error` from now on, in this thread and what
// it makes. False (and nothing set) when the kernel refuses the filter.
inline bool refuse_system_calls(std::initializer_list<long> calls, int error) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  constexpr uint32_t kArch = 0;  // no filter written for this machine
#endif
  constexpr size_t kMaxCalls = 8;
  if (kArch == 0 || calls.size() > kMaxCalls) return false;
  std::array<sock_filter, 4 + 2 * kMaxCalls> prog{};
  size_t n = 0;
  // The numbers are this machine's calls' (another ABI's go through).
  prog[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  prog[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0);
  prog[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  prog[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
  for (const long call : calls) {
    prog[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1);
    prog[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA));
  }
  prog[n++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog fprog{static_cast<unsigned short>(n), prog.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0;
}

struct GroupRun {
  bool hung = false;   // killed at the limit
  int status = -1;     // the exit status, or 128 + the signal that ended it
  std::string report;  // what the child and its descendants wrote to `fd`
};

// Runs `body(fd)` in a child process that leads a process group of its own;
// what it returns is its exit status. Once it has ended (or at the limit,
// when it is killed), the whole group is killed: no process it made is left.
template <class Body>
GroupRun run_in_own_group(Body&& body, std::chrono::seconds limit) {
  GroupRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    setpgid(0, 0);
    close(fds[0]);
    _exit(body(fds[1]));
  }
  setpgid(pid, pid);  // whichever side comes first
  close(fds[1]);
  (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.report.append(buf, static_cast<size_t>(n));
    siginfo_t info{};
    // Not reaped yet: the group keeps its ID until it is killed.
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      r.hung = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    (void)poll(&p, 1, 20);
  }
  killpg(pid, SIGKILL);
  int st = 0;
  waitpid(pid, &st, 0);
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.report.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (!r.hung) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace zt
