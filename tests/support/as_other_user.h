// An HSM folder another user owns while root works in it: children that drop
// to that user (uid 65534, "nobody"), and the tree handed to it. A child run
// under a watchdog is support/guarded_child.h.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zt {

inline constexpr uid_t kOtherUser = 65534;
// A third user, neither the folder's owner nor root: one who can only add
// files of its own to a folder open to all.
inline constexpr uid_t kThirdUser = 65533;

// The exit status of a child that could not become the other user.
inline constexpr int kCannotBecomeOtherUser = 126;

// Gives up root for `uid` (kOtherUser by default), with no other group:
// false when the system refuses.
inline bool drop_to_other_user(uid_t uid = kOtherUser) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Runs `fn` (which returns an exit status) in a child process as `uid`
// (kOtherUser by default): its exit status, kCannotBecomeOtherUser when it
// could not become that user, -1 when it did not exit.
template <class Fn>
int as_other_user(Fn&& fn, uid_t uid = kOtherUser) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!drop_to_other_user(uid)) ::_exit(kCannotBecomeOtherUser);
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

// A process of `uid`'s holding `path` locked (flock, alone) until this goes,
// stopped by its process ID. With `make` the file is his own, made by him
// (0644, "his\n"; nothing may stand at `path` before).
class LockedByUser {
 public:
  LockedByUser(const std::string& path, uid_t uid, bool make) {
    int up[2];
    if (::pipe(up) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::alarm(120);
      char r = 'n';
      if (drop_to_other_user(uid)) {
        const int fd = make ? ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                            : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool made = !make || (::fchmod(fd, 0644) == 0 && ::write(fd, "his\n", 4) == 4);
        if (fd >= 0 && made && ::flock(fd, LOCK_EX) == 0) r = 'y';
      }
      (void)!::write(up[1], &r, 1);
      ::close(up[1]);
      for (;;) ::pause();
    }
    ::close(up[1]);
    char r = 'n';
    held_ = pid_ > 0 && ::read(up[0], &r, 1) == 1 && r == 'y';
    ::close(up[0]);
  }
  ~LockedByUser() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  LockedByUser(const LockedByUser&) = delete;
  LockedByUser& operator=(const LockedByUser&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace zt
