// An HSM folder another user owns while root works in it: children that drop
// to that user (uid 65534, "nobody"), the tree handed to it, and a child's
// run under a watchdog, for calls that must not hang.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace zt {

inline constexpr uid_t kOtherUser = 65534;

// The exit status of a child that could not become the other user.
inline constexpr int kCannotBecomeOtherUser = 126;

// Runs `fn` (which returns an exit status) in a child process as
// kOtherUser: its exit status, kCannotBecomeOtherUser when it could not
// become that user, -1 when it did not exit.
template <class Fn>
int as_other_user(Fn&& fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
      ::_exit(kCannotBecomeOtherUser);
    }
    ::_exit(fn());
  }
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Gives the working directory and everything below it to kOtherUser (links
// themselves, not what they name), its folders open to all on the way down
// as an HSM's usually are. False when a change fails.
inline bool give_tree_to_other_user() {
  std::vector<std::string> paths{"."};
  for (const auto& e : std::filesystem::recursive_directory_iterator(".")) paths.push_back(e.path().string());
  for (const std::string& p : paths) {
    struct stat st {};
    if (::lchown(p.c_str(), kOtherUser, kOtherUser) != 0 || ::lstat(p.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode) && ::chmod(p.c_str(), 0755) != 0) return false;
  }
  return true;
}

// What a child run under a watchdog said, or that it did not end by itself
// (the watchdog ended it, or it crashed).
struct Watched {
  bool hung = false;
  std::string said;
};

// Runs `fn` (which returns a text) in a child process that a watchdog ends
// after `seconds`: the text, or hung.
template <class Fn>
Watched under_watchdog(Fn&& fn, unsigned seconds = 5) {
  Watched out;
  int fds[2];
  if (::pipe(fds) != 0) return {true, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    const std::string said = fn();
    size_t put = 0;
    while (put < said.size()) {
      const ssize_t n = ::write(fds[1], said.data() + put, said.size() - put);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.said.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  out.hung = pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0;
  return out;
}

}  // namespace zt
