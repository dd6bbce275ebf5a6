// A folder of another user's (uid 65534) swapped, again and again, with a
// link of his to a copy of it that root made in a folder of root's: the
// owner's way to steer root's reads and writes into root's own files while
// root runs the tool or a client in his HSM. The swap is
// renameat2(RENAME_EXCHANGE) of the folder and the link, which the owner
// may do at any moment between two calls of root's. What root's copy holds
// is compared before and after, entry by entry.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/as_other_user.h"
#include "support/sanitizer.h"
#include "support/workdir.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace zt {

// Entry by entry (by its path below the tree's root, "." for the root
// itself): kind and mode, owner and group, inode and change time (a file
// rewritten with the same bytes, a companion made and removed again, a mode
// set to what it was: all show), and a file's bytes or a link's target.
// `exact` false leaves out the inode and change time: what a person listing
// the folder would see.
using TreeState = std::map<std::string, std::string>;

// A file's bytes as a state shows them: their length and FNV-1a hash, and
// the first of them with anything unprintable as '.'.
inline std::string bytes_seen(const std::string& bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char head[41] = {};
  for (size_t i = 0; i < bytes.size() && i + 1 < sizeof head; ++i) {
    head[i] = bytes[i] >= 0x20 && bytes[i] < 0x7f ? bytes[i] : '.';
  }
  char out[128];
  std::snprintf(out, sizeof out, "%zu bytes %016llx \"%s\"", bytes.size(), static_cast<unsigned long long>(h), head);
  return out;
}

inline TreeState tree_state(const std::filesystem::path& root, bool exact = true) {
  namespace fs = std::filesystem;
  TreeState out;
  std::vector<fs::path> paths{root};
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    paths.push_back(it->path());
  }
  for (const fs::path& p : paths) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
    if (exact) {
      what += " ino " + std::to_string(st.st_ino) + " ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
              std::to_string(st.st_ctim.tv_nsec);
    }
    if (S_ISREG(st.st_mode)) what += ", " + bytes_seen(read_file(p.string()));
    if (S_ISLNK(st.st_mode)) what += " -> " + fs::read_symlink(p, ec).string();
    out[p == root ? std::string(".") : p.lexically_relative(root).string()] = what;
  }
  return out;
}

// What changed from `before` to `after`, a line an entry ("" for nothing).
inline std::string tree_changes(const TreeState& before, const TreeState& after) {
  std::string out;
  for (const auto& [path, was] : before) {
    const auto now = after.find(path);
    if (now == after.end()) {
      out += "removed " + path + "\n";
    } else if (now->second != was) {
      out += "changed " + path + ": " + was + "\n     to " + now->second + "\n";
    }
  }
  for (const auto& [path, is] : after) {
    if (before.count(path) == 0) out += "made " + path + ": " + is + "\n";
  }
  return out;
}

// Every entry of `path` and below given to `uid` (links themselves). False
// when a change fails.
inline bool give_tree_to(const std::filesystem::path& path, uid_t uid) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths{path};
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(path))) {
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      paths.push_back(it->path());
    }
  }
  for (const fs::path& p : paths) {
    if (::lchown(p.c_str(), uid, uid) != 0) return false;
  }
  return !ec;
}

// `what` copied to `to`, links as links, every entry of the copy root's.
inline bool copy_as_roots(const std::filesystem::path& what, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::copy(what, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  return !ec && give_tree_to(to, 0);
}

// The owner's folder and his link to root's copy of it, each able to stand
// where the other stands. Made by root for the owner (the link is his); the
// exchange works for either, root or the owner.
class FolderSwap {
 public:
  // `folder`: the owner's folder; `link`: where his link to `target` is
  // made (in a folder of his, on the same file system).
  FolderSwap(const std::filesystem::path& folder, const std::filesystem::path& link,
             const std::filesystem::path& target)
      : folder_(std::filesystem::absolute(folder).string()), link_(std::filesystem::absolute(link).string()) {
    made_ = ::symlink(target.c_str(), link_.c_str()) == 0 && ::lchown(link_.c_str(), kOtherUser, kOtherUser) == 0;
  }
  ~FolderSwap() {
    put_back();
    ::unlink(link_.c_str());
  }
  FolderSwap(const FolderSwap&) = delete;
  FolderSwap& operator=(const FolderSwap&) = delete;

  [[nodiscard]] bool made() const noexcept { return made_; }
  const std::string& folder() const noexcept { return folder_; }
  // One swap (of whatever stands at the two names), by the system call
  // itself: the tests' stand-ins for the file calls never see it.
  bool exchange() const noexcept {
    return ::syscall(SYS_renameat2, AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0;
  }
  // Whether the link stands in the folder's place.
  [[nodiscard]] bool swapped() const noexcept {
    struct stat st {};
    return ::lstat(folder_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  // The folder back in its place (when both are still there).
  void put_back() const noexcept {
    struct stat st {};
    if (swapped() && ::lstat(link_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)exchange();
  }

 private:
  std::string folder_, link_;
  bool made_ = false;
};

// A fresh working directory in memory (/dev/shm, where there is one; else
// beside the others in /tmp): thousands of changes, each syncing its files
// and folders, would spend most of their time waiting for a disk.
class MemoryWorkDir {
 public:
  MemoryWorkDir() {
    struct stat st {};
    const bool shm = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0;
    std::string tmpl = std::string(shm ? "/dev/shm" : "/tmp") + "/zeb-swaps-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr || ::chmod(tmpl.c_str(), 0755) != 0) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  ~MemoryWorkDir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  MemoryWorkDir(const MemoryWorkDir&) = delete;
  MemoryWorkDir& operator=(const MemoryWorkDir&) = delete;
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_, old_;
};

// What a child said (standard output and error together) and how it ended.
struct ChildRun {
  int status = -1;  // its exit status, or the signal that ended it
  bool signaled = false;
  bool hung = false;
  std::string text;
};

// Runs `body` (which returns an exit status) in a child whose standard
// output and error come back here; a child still running after `seconds`
// is ended by its alarm and reported hung.
inline ChildRun run_child(const std::function<int()>& body, unsigned seconds = 60) {
  ChildRun r;
  std::fflush(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    ::alarm(seconds);
    const int status = body();
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) r.text.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  if (pid < 0 || ::waitpid(pid, &st, 0) != pid) return r;
  r.signaled = WIFSIGNALED(st);
  r.status = r.signaled ? WTERMSIG(st) : WEXITSTATUS(st);
  r.hung = r.signaled && WTERMSIG(st) == SIGALRM;
  return r;
}

// The owner's HSM in the working directory, kept aside whole so that every
// try starts from it; the owner's folder for his links ("aside", out of
// the HSM's way); and root's copy of one of the HSM's folders, with the
// owner's link to it ready to be swapped with the folder.
class SwapBed {
 public:
  SwapBed() : kept_("kept"), roots_("roots") {}
  ~SwapBed() { swap_.reset(); }
  SwapBed(const SwapBed&) = delete;
  SwapBed& operator=(const SwapBed&) = delete;

  // Keeps what the working directory holds now, and makes "aside" for the
  // owner. False when a step fails.
  [[nodiscard]] bool keep() {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(".")) {
      fs::copy(e.path(), kept_.path() / e.path().filename(),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec) return false;
    }
    return ::mkdir("aside", 0755) == 0 && ::lchown("aside", kOtherUser, kOtherUser) == 0;
  }
  // The working directory back as it was kept, the owner's (his link aside
  // stays). False when a step fails.
  [[nodiscard]] bool restore() const {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(".")) {
      if (e.path().filename() != "aside" && fs::remove_all(e.path(), ec) == static_cast<std::uintmax_t>(-1)) {
        return false;
      }
    }
    for (const auto& e : fs::directory_iterator(kept_.path())) {
      const fs::path to = e.path().filename();
      fs::copy(e.path(), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      if (ec || !give_tree_to(to, kOtherUser)) return false;
    }
    return true;
  }
  // Root's copy of the owner's `folder` (as root would keep a backup of it,
  // in a folder of root's), and the owner's link to it aside. False when a
  // step fails.
  [[nodiscard]] bool swap_with_roots_copy(const std::string& folder) {
    namespace fs = std::filesystem;
    copy_ = roots_.path() / fs::path(folder).filename();
    if (!copy_as_roots(folder, copy_)) return false;
    swap_ = std::make_unique<FolderSwap>(folder, fs::path("aside") / fs::path(folder).filename(), copy_);
    roots_was_ = tree_state(copy_);
    return swap_->made();
  }
  const FolderSwap& swap() const { return *swap_; }
  // What became of root's copy since it was made ("" for nothing).
  [[nodiscard]] std::string roots_copy_changes() const { return tree_changes(roots_was_, tree_state(copy_)); }

 private:
  ScratchFolder kept_, roots_;
  std::unique_ptr<FolderSwap> swap_;
  std::filesystem::path copy_;
  TreeState roots_was_;
};

// Tries scaled to the build: a sanitizer runs every command several times
// slower, so it gets a quarter of them (at least 20). ZEB_SWAP_TRIES sets a
// percentage of the release build's count (e.g. 1000 for ten times as many).
inline unsigned swap_tries(unsigned release_count) {
  unsigned percent = kThreadSanitizer || kAllocatorForkUnsafe ? 25 : 100;
  if (const char* env = std::getenv("ZEB_SWAP_TRIES"); env != nullptr && std::atoi(env) > 0) {
    percent = static_cast<unsigned>(std::atoi(env));
  }
  const unsigned n = static_cast<unsigned>(uint64_t{release_count} * percent / 100);
  return n < 20 ? 20 : n;
}

// The owner's swaps in a process of his: at go(), the folder and the link
// are exchanged again and again, a few hundred microseconds apart (one
// pause in eight a few microseconds only: two swaps can then fall between
// two calls that follow each other closely, the way a check and a use
// do), until
// stop(), which leaves the folder back in its place. The process is
// stopped by its ID when this goes, and ends by itself after ten minutes
// should this process die first.
class Swapper {
 public:
  Swapper(const FolderSwap& swap, unsigned seed) {
    int cmd[2], ack[2];
    if (::pipe2(cmd, O_CLOEXEC) != 0) return;
    if (::pipe2(ack, O_CLOEXEC) != 0) {
      ::close(cmd[0]);
      ::close(cmd[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(cmd[1]);
      ::close(ack[0]);
      ::alarm(600);
      if (!drop_to_other_user()) ::_exit(kCannotBecomeOtherUser);
      serve(swap, seed, cmd[0], ack[1]);
    }
    ::close(cmd[0]);
    ::close(ack[1]);
    cmd_ = cmd[1];
    ack_ = ack[0];
    // Ready once it is the owner: it answers a first stop.
    started_ = pid_ > 0 && stop() >= 0;
  }
  ~Swapper() {
    if (cmd_ >= 0) ::close(cmd_);  // it puts the folder back and ends
    if (ack_ >= 0) ::close(ack_);
    if (pid_ > 0) {
      int st = 0;
      for (int i = 0; i < 500 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) ::usleep(2000);
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
  }
  Swapper(const Swapper&) = delete;
  Swapper& operator=(const Swapper&) = delete;

  // Whether the process runs as the owner.
  [[nodiscard]] bool started() const noexcept { return started_; }
  void go() const noexcept { (void)!::write(cmd_, "g", 1); }
  // The swaps made since go(), with the folder back in its place; -1 when
  // the process is gone.
  [[nodiscard]] long stop() const noexcept {
    if (::write(cmd_, "s", 1) != 1) return -1;
    long n = -1;
    return ::read(ack_, &n, sizeof n) == static_cast<ssize_t>(sizeof n) ? n : -1;
  }

 private:
  [[noreturn]] static void serve(const FolderSwap& swap, unsigned seed, int cmd, int ack) {
    uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    char c = 0;
    while (::read(cmd, &c, 1) == 1) {
      long n = 0;
      if (c == 'g') {
        for (;;) {
          if (swap.exchange()) ++n;
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          const long ns = x % 8 == 0 ? static_cast<long>(x % 20'000) : static_cast<long>(100'000 + x % 500'000);
          const timespec pause{0, ns};
          ::nanosleep(&pause, nullptr);
          pollfd p{cmd, POLLIN, 0};
          if (::poll(&p, 1, 0) != 0) break;
        }
        if (::read(cmd, &c, 1) != 1) break;
      }
      swap.put_back();
      if (::write(ack, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) break;
    }
    swap.put_back();
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int cmd_ = -1, ack_ = -1;
  bool started_ = false;
};

}  // namespace zt
