// A piece of a test run in a child process under a watchdog: a call that
// would wait for ever (an open of a FIFO, a loop) fails the test within
// seconds instead of holding the whole suite, and the child is stopped by
// its process ID.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace zt {

struct GuardedRun {
  bool hung = false;  // stopped by the watchdog
  int status = -1;    // the exit status, or 128 + the signal that ended it
  std::string text;   // what the child wrote to the descriptor it was given
};

// Runs `body(fd)` in a child; `fd` takes the child's report (its standard
// error, once the body makes it so). What the body returns is the child's
// exit status. The child is stopped after `seconds`.
inline GuardedRun run_guarded(const std::function<int(int fd)>& body, int seconds = 10) {
  GuardedRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return r;
  }
  if (pid == 0) {
    close(fds[0]);
    _exit(body(fds[1]));
  }
  close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool open = true;
  int st = 0;
  for (;;) {
    if (waitpid(pid, &st, WNOHANG) == pid) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.hung = true;
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (open && poll(&p, 1, static_cast<int>(left.count() < 20 ? left.count() : 20)) > 0) {
      char buf[4096];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) r.text.append(buf, static_cast<size_t>(n));
      if (n == 0) open = false;
    } else if (!open) {
      usleep(2000);
    }
  }
  // What it wrote last (the child is gone: the pipe ends).
  char buf[4096];
  ssize_t n;
  while (open && (n = read(fds[0], buf, sizeof buf)) > 0) r.text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (!r.hung) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Runs `fn` (which returns a text) in a child under the watchdog: the text
// it returned, and status 0 when it ended by itself.
template <class Fn>
GuardedRun run_guarded_text(Fn&& fn, int seconds = 5) {
  return run_guarded(
      [&](int fd) {
        const std::string said = fn();
        for (size_t put = 0; put < said.size();) {
          const ssize_t n = write(fd, said.data() + put, said.size() - put);
          if (n <= 0) return 1;
          put += static_cast<size_t>(n);
        }
        return 0;
      },
      seconds);
}

}  // namespace zt
