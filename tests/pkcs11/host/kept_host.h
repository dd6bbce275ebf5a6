// What the tests of the descriptors the module keeps between calls share: a
// host run in a child process and stepped by the test, a look at a
// process's descriptor table, and the token objects the hosts make and read.
#pragma once

#include <fcntl.h>
#include <linux/kcmp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/p11_module.h"
#include "support/sanitizer.h"

namespace zt::kept {

// Generous: a host makes tokens' objects and reads them (well under a few
// seconds), on a loaded machine perhaps under a sanitizer.
inline constexpr auto kHostLimit = std::chrono::seconds(kAllocatorForkUnsafe || kThreadSanitizer ? 180 : 60);

// ---- A host in a child process ---------------------------------------------------

// A host in a child process that leads a process group of its own (whatever
// it makes goes with it), killed at its limit. It begins with descriptors 0,
// 1 and 2 and its two pipes to the test, at kUp and kDown: whatever else the
// test process held is closed first, so that its table is its own. At each
// step() it stops until the test lets it go on (go()), so that another
// process can act between two of its calls.
class HostChild {
 public:
  static constexpr int kUp = 3;    // the child's reports
  static constexpr int kDown = 4;  // the test's word to go on

  // `body` runs in the child; what it returns ("": all went right) is its
  // report, and its exit status 0 or 1.
  HostChild(const std::function<std::string(HostChild&)>& body, std::chrono::seconds limit = kHostLimit)
      : deadline_(std::chrono::steady_clock::now() + limit) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0) return;
    if (pipe2(down, O_CLOEXEC) != 0) {
      close(up[0]);
      close(up[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      close(up[0]);
      close(down[1]);
      _exit(run_child(body, up[1], down[0]));
    }
    close(up[1]);
    close(down[0]);
    if (pid_ < 0) {
      close(up[0]);
      close(down[1]);
      return;
    }
    setpgid(pid_, pid_);  // whichever side comes first
    up_ = up[0];
    down_ = down[1];
  }
  ~HostChild() { (void)finish(); }
  HostChild(const HostChild&) = delete;
  HostChild& operator=(const HostChild&) = delete;

  // In the child: tells the test it reached `name` and waits for its word.
  bool step(const std::string& name) {
    const std::string line = "step:" + name + "\n";
    char go = 0;
    return write(kUp, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && read(kDown, &go, 1) == 1;
  }

  // In the test: whether the child stopped at step `name` (false: it ended,
  // or stopped elsewhere, or its limit came).
  bool reached(const std::string& name) {
    for (;;) {
      const size_t nl = got_.find('\n');
      if (got_.rfind("step:", 0) == 0 && nl != std::string::npos) {
        const std::string at = got_.substr(5, nl - 5);
        got_.erase(0, nl + 1);
        return at == name;
      }
      if (got_.rfind("end:", 0) == 0 || !read_some()) return false;
    }
  }
  void go() {
    if (down_ >= 0) (void)!write(down_, "g", 1);
  }

  struct End {
    bool hung = false;   // killed at its limit
    int status = -1;     // its exit status, or 128 + the signal that ended it
    std::string report;  // what its body returned
  };
  // Waits for the child's end (killing it at its limit) and for no process
  // of its group to be left.
  End finish() {
    if (pid_ <= 0) return end_;
    if (down_ >= 0) close(down_);  // a child waiting at a step goes on, and fails it
    down_ = -1;
    int st = 0;
    for (;;) {
      siginfo_t info{};
      // Not reaped yet: the group keeps its ID until it is killed.
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        killpg(pid_, SIGKILL);  // what it made, holding the pipe
        while (read_some()) {
        }
        break;
      }
      if (!read_some() && std::chrono::steady_clock::now() >= deadline_) {
        end_.hung = true;
        break;
      }
    }
    killpg(pid_, SIGKILL);  // the child at its limit
    waitpid(pid_, &st, 0);
    close(up_);
    up_ = -1;
    pid_ = -1;
    if (!end_.hung) end_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    const size_t at = got_.find("end:");
    end_.report = at == std::string::npos ? "(no report)" : got_.substr(at + 4);
    return end_;
  }

 private:
  static int run_child(const std::function<std::string(HostChild&)>& body, int up, int down) {
    // Moved up out of the way, everything else closed, then put at kUp and kDown.
    const int u = fcntl(up, F_DUPFD_CLOEXEC, 64);
    const int d = fcntl(down, F_DUPFD_CLOEXEC, 64);
    if (u < 0 || d < 0 || u == d) return 2;
    const int lo = u < d ? u : d;
    const int hi = u < d ? d : u;
    if (close_range(3, static_cast<unsigned>(lo - 1), 0) != 0 ||
        (hi > lo + 1 && close_range(static_cast<unsigned>(lo + 1), static_cast<unsigned>(hi - 1), 0) != 0) ||
        close_range(static_cast<unsigned>(hi + 1), ~0U, 0) != 0) {
      return 2;
    }
    if (dup3(u, kUp, O_CLOEXEC) != kUp || dup3(d, kDown, O_CLOEXEC) != kDown) return 2;
    close(u);
    close(d);
    HostChild self;
    std::string report;
    try {
      report = body(self);
    } catch (const std::exception& e) {
      report = std::string("thrown: ") + e.what();
    }
    const std::string line = "end:" + report;
    for (size_t put = 0; put < line.size();) {
      const ssize_t n = write(kUp, line.data() + put, line.size() - put);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    return report.empty() ? 0 : 1;
  }
  HostChild() = default;  // the child's own, for its steps

  // Reads what the child wrote, waiting a moment for it; false at the end
  // of what it wrote, or at its limit.
  bool read_some() {
    if (up_ < 0) return false;
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{up_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count() < 100 ? left.count() : 100));
    if (ready == 0) return true;
    char buf[4096];
    const ssize_t n = read(up_, buf, sizeof buf);
    if (n <= 0) return n < 0 && errno == EINTR;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int up_ = -1;
  int down_ = -1;
  std::chrono::steady_clock::time_point deadline_{};
  std::string got_;
  End end_;
};

// ---- The descriptor table ---------------------------------------------------------

// A descriptor and where its link leads (" (deleted)" for a file or folder
// removed since).
struct Link {
  int fd;
  std::string target;
};

inline std::vector<Link> links() {
  std::vector<Link> out;
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    fds.push_back(std::atoi(e.path().filename().c_str()));
  }
  for (const int fd : fds) {
    const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    if (!ec) out.push_back({fd, target});  // the listing's own descriptor is gone by now
  }
  return out;
}

inline bool deleted(const Link& l) {
  constexpr std::string_view mark = " (deleted)";
  return l.target.size() > mark.size() && l.target.compare(l.target.size() - mark.size(), mark.size(), mark) == 0;
}

// The descriptors whose links lead into the HSM's folders under `work` (the
// working directory a P11Test made): the device files' and the store's.
inline std::vector<Link> links_into_hsm(const std::string& work) {
  std::vector<Link> out;
  for (const Link& l : links()) {
    for (const char* folder : {"/SwHsm", "/Store"}) {
      const std::string base = work + folder;
      if (l.target.rfind(base, 0) == 0 &&
          (l.target.size() == base.size() || l.target[base.size()] == '/' || l.target[base.size()] == ' ')) {
        out.push_back(l);
      }
    }
  }
  return out;
}

inline std::string shown(const std::vector<Link>& ls) {
  std::string out;
  for (const Link& l : ls) out += "\n  " + std::to_string(l.fd) + " -> " + l.target;
  return out;
}

// The access mode of this process's descriptor `fd` (O_RDONLY, O_WRONLY,
// O_RDWR), as /proc/self/fdinfo shows its flags; -1 when it cannot be read.
inline int access_mode(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      return static_cast<int>(std::strtol(octal.c_str(), nullptr, 8) & O_ACCMODE);
    }
  }
  return -1;
}

// Whether this process's descriptor `fd` and process `other`'s descriptor
// `other_fd` are one open file (a copy made by a fork), as kcmp tells.
inline bool same_open_file(int fd, pid_t other, int other_fd) {
  return syscall(SYS_kcmp, getpid(), other, KCMP_FILE, fd, other_fd) == 0;
}
// Whether the kernel answers kcmp here.
inline bool kcmp_works() { return syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, 0, 0) == 0; }

// ---- Token objects ----------------------------------------------------------------

inline std::string rv_text(CK_RV rv) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
  return buf;
}

inline CK_BBOOL kTrue = CK_TRUE;

// A private data object on the token.
inline CK_RV create_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& label, const Bytes& value,
                         CK_OBJECT_HANDLE* h) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_TOKEN, &kTrue, sizeof kTrue},
                         {CKA_PRIVATE, &kTrue, sizeof kTrue},
                         {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                         {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
  return p11->C_CreateObject(s, tmpl, 5, h);
}

inline CK_RV value_of(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, Bytes* value) {
  value->assign(512, 0);
  CK_ATTRIBUTE a = {CKA_VALUE, value->data(), value->size()};
  const CK_RV rv = p11->C_GetAttributeValue(s, h, &a, 1);
  value->resize(rv == CKR_OK ? a.ulValueLen : 0);
  return rv;
}

// The objects a label finds (all the session sees, with an empty label).
inline std::vector<CK_OBJECT_HANDLE> find(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const std::string& label,
                                          CK_RV* rv) {
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
  std::vector<CK_OBJECT_HANDLE> found(256);
  CK_ULONG n = 0;
  *rv = p11->C_FindObjectsInit(s, label.empty() ? nullptr : tmpl, label.empty() ? 0 : 1);
  if (*rv != CKR_OK) return {};
  *rv = p11->C_FindObjects(s, found.data(), found.size(), &n);
  const CK_RV ended = p11->C_FindObjectsFinal(s);
  if (*rv == CKR_OK) *rv = ended;
  found.resize(n);
  return found;
}

// A logged-in read/write session on `slot`; "" or what failed.
inline std::string open_user_session(CK_FUNCTION_LIST_3_0* p11, CK_SLOT_ID slot, CK_SESSION_HANDLE* s) {
  CK_RV rv = p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s);
  if (rv != CKR_OK) return "C_OpenSession on slot " + std::to_string(slot) + ": " + rv_text(rv);
  rv = p11->C_Login(*s, CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1);
  return rv == CKR_OK ? "" : "C_Login on slot " + std::to_string(slot) + ": " + rv_text(rv);
}

}  // namespace zt::kept
