// A disk that fills up: while a FullDisk lives, the file layer's writes take
// at most `budget` bytes in all and then fail with ENOSPC.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "oxlu/testing.h"

namespace zt {

class FullDisk {
 public:
  explicit FullDisk(size_t budget) {
    refill(budget);
    oxlu::testing::set_write_function(write_until_full);
  }
  ~FullDisk() { oxlu::testing::set_write_function(nullptr); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  // Room for `budget` more bytes.
  void refill(size_t budget) { budget_() = budget; }

 private:
  static size_t& budget_() {
    static size_t left = 0;
    return left;
  }
  static ssize_t write_until_full(int fd, const void* buf, size_t n) {
    size_t& left = budget_();
    if (left == 0) {
      errno = ENOSPC;
      return -1;
    }
    const size_t k = n < left ? n : left;
    left -= k;
    return ::write(fd, buf, k);
  }
};

// A disk that fills at a given write: while a DiskFullFrom lives, the file
// layer's first `n` content writes go through and every later one fails with
// ENOSPC (0: from the first). Stepping `n` up fails a change at each of its
// writes in turn.
class DiskFullFrom {
 public:
  explicit DiskFullFrom(int n) {
    left() = n;
    oxlu::testing::set_write_function(write_until_full);
  }
  ~DiskFullFrom() { oxlu::testing::set_write_function(nullptr); }
  DiskFullFrom(const DiskFullFrom&) = delete;
  DiskFullFrom& operator=(const DiskFullFrom&) = delete;

 private:
  static int& left() {
    static int n = 0;
    return n;
  }
  static ssize_t write_until_full(int fd, const void* buf, size_t n) {
    if (left() <= 0) {
      errno = ENOSPC;
      return -1;
    }
    --left();
    return ::write(fd, buf, n);
  }
};

// A disk that fills at the first content write to a file whose name holds
// `marker`, right after an operator's file (holding `text`) was renamed onto
// that name: the writer's own file, still open, then has no name, and a
// clean-up by name would remove the operator's. The other writes go through.
// path() tells where the operator's file went ("" while none did).
class FullOnceAFileIsPutInPlace {
 public:
  FullOnceAFileIsPutInPlace(const char* marker, const char* text) {
    state() = State{marker, text, ""};
    oxlu::testing::set_write_function(write_or_fill);
  }
  ~FullOnceAFileIsPutInPlace() { oxlu::testing::set_write_function(nullptr); }
  FullOnceAFileIsPutInPlace(const FullOnceAFileIsPutInPlace&) = delete;
  FullOnceAFileIsPutInPlace& operator=(const FullOnceAFileIsPutInPlace&) = delete;
  static const std::string& path() { return state().put; }

 private:
  struct State {
    std::string marker, text, put;
  };
  static State& state() {
    static State s;
    return s;
  }
  static ssize_t write_or_fill(int fd, const void* buf, size_t n) {
    State& s = state();
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(link, target, sizeof target - 1);
    if (!s.put.empty() || len <= 0) return ::write(fd, buf, n);
    target[len] = '\0';
    const char* slash = std::strrchr(target, '/');
    if (std::strstr(slash != nullptr ? slash + 1 : target, s.marker.c_str()) == nullptr) return ::write(fd, buf, n);
    const std::string beside = std::string(target) + ".operator";
    const int op = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool made = op >= 0 && ::write(op, s.text.data(), s.text.size()) == static_cast<ssize_t>(s.text.size());
    if (op >= 0) ::close(op);
    if (made && std::rename(beside.c_str(), target) == 0) s.put = target;
    errno = ENOSPC;
    return -1;
  }
};

}  // namespace zt
