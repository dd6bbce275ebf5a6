// A parent killed right after it forks, and its orphaned child. The test
// process forks the parent, which gets ready (takes a lock on a thread of its
// own, or sets its threads writing), forks its child and is killed at once:
// whatever its threads held goes with it, but for what the child copied. The
// test process is the child's reaper meanwhile (PR_SET_CHILD_SUBREAPER), so
// that it can wait for the orphan and leaves no process behind.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace zt {

using ForkFn = pid_t (*)();

class KilledParent {
 public:
  // What the child's work returns to stay alive (ready, until the test ends
  // it) rather than exit with its code.
  static constexpr int kStays = -1;

  KilledParent() { (void)prctl(PR_GET_CHILD_SUBREAPER, &was_reaper_); }
  ~KilledParent() {
    end_child();
    (void)prctl(PR_SET_CHILD_SUBREAPER, was_reaper_);
  }
  KilledParent(const KilledParent&) = delete;
  KilledParent& operator=(const KilledParent&) = delete;

  // Forks the parent, which runs `ready` (false: it exits instead of
  // forking), then makes its child with `make` and is killed. The child runs
  // `work`. True once the parent is gone and the child is known.
  bool start(const std::function<bool()>& ready, ForkFn make, const std::function<int()>& work) {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    int report[2];
    if (pipe(report) != 0) return false;
    const pid_t parent = fork();
    if (parent < 0) return false;
    if (parent == 0) {
      close(report[0]);
      if (!ready()) _exit(1);
      const pid_t child = make();
      if (child == 0) {
        const pid_t self = getpid();
        (void)!write(report[1], &self, sizeof self);
        const int code = work();
        if (code != kStays) _exit(code);
        const char r = 'r';
        (void)!write(report[1], &r, 1);
        for (;;) pause();  // until the test ends it
      }
      raise(SIGKILL);  // right after the fork: its threads die where they are
      _exit(1);
    }
    close(report[1]);
    report_ = report[0];
    int status = 0;
    const bool killed = waitpid(parent, &status, 0) == parent && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    pid_t child = -1;
    if (read(report_, &child, sizeof child) == static_cast<ssize_t>(sizeof child)) child_ = child;
    return killed && child_ > 0;
  }

  // Waits up to `limit` for a child that stays to say it is ready.
  bool child_ready(std::chrono::milliseconds limit) {
    pollfd p{report_, POLLIN, 0};
    char r = 0;
    return poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(report_, &r, 1) == 1 && r == 'r';
  }

  // The child's exit code once it ends within `limit`; -1 when it did not
  // (it is killed), -2 when a signal ended it.
  int wait_child(std::chrono::milliseconds limit) {
    if (child_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(child_, &status, WNOHANG);
      if (r == child_) break;
      if (r < 0 || std::chrono::steady_clock::now() > deadline) {
        end_child();
        return -1;
      }
      const timespec pause{0, 1'000'000L};
      nanosleep(&pause, nullptr);
    }
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  // Kills the child (one that stays) and waits for it.
  void end_child() {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
      child_ = -1;
    }
    if (report_ >= 0) close(report_);
    report_ = -1;
  }

 private:
  int was_reaper_ = 0;
  int report_ = -1;
  pid_t child_ = -1;
};

// A process of the test's, with a watchdog: its exit code within `limit`,
// -1 when it did not end in time (killed), -2 when a signal ended it.
inline int run_process(const std::function<int()>& work, std::chrono::milliseconds limit) {
  const pid_t pid = fork();
  if (pid < 0) return -3;
  if (pid == 0) _exit(work());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return -1;
    }
    const timespec pause{0, 1'000'000L};
    nanosleep(&pause, nullptr);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

}  // namespace zt
