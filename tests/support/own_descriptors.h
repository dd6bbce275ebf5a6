// A child's descriptors of its own, opened as daemons do after closing every
// descriptor above 2 they inherited: pipes (bytes waiting in each, the write
// end kept open) and files (bytes in each), at every number up to the
// highest one inherited. Each must still be open later and name what it
// named, its bytes there.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zt {

class OwnDescriptors {
 public:
  // Closes every descriptor above 2 and opens its own in their place. False
  // when one could not be opened.
  bool replace_inherited() {
    int highest = 2;
    const int limit = static_cast<int>(sysconf(_SC_OPEN_MAX));
    for (int fd = 3; fd < limit; ++fd) {
      if (close(fd) == 0) highest = fd;
    }
    while (own_.empty() || own_.back().fd < highest) {
      if (!open_one()) return false;
    }
    return true;
  }

  // Opens a pipe and a file of its own, at the lowest free numbers.
  bool open_beside() { return open_one(); }

  bool intact() const {
    for (const Own& o : own_) {
      if (fcntl(o.fd, F_GETFD) < 0) return false;
      if (o.kind == Kind::pipe_write) {
        if (write(o.fd, "x", 1) != 1) return false;
        continue;
      }
      std::string got(o.bytes.size() + 8, '\0');
      const ssize_t n = o.kind == Kind::file ? pread(o.fd, got.data(), got.size(), 0) : read(o.fd, got.data(), got.size());
      if (n != static_cast<ssize_t>(o.bytes.size()) || got.compare(0, o.bytes.size(), o.bytes) != 0) return false;
    }
    return true;
  }

 private:
  enum class Kind { pipe_read, pipe_write, file };
  struct Own {
    Kind kind;
    int fd;
    std::string bytes;  // to read: a pipe's read end, a file
  };

  // A pipe and a file, each taking the lowest free numbers.
  bool open_one() {
    const std::string tag = std::to_string(own_.size());
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    const std::string sent = "the child's pipe " + tag;
    if (write(p[1], sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return false;
    own_.push_back({Kind::pipe_read, p[0], sent});
    own_.push_back({Kind::pipe_write, p[1], ""});
    const std::string kept = "the child's file " + tag;
    const int f = memfd_create("own", MFD_CLOEXEC);
    if (f < 0 || write(f, kept.data(), kept.size()) != static_cast<ssize_t>(kept.size())) return false;
    own_.push_back({Kind::file, f, kept});
    for (const Own& o : own_) {
      if (o.fd < 0) return false;
    }
    return true;
  }

  std::vector<Own> own_;
};

}  // namespace zt
