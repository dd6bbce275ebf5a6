// A character device of the test's own (1:3, what /dev/null is), and a watch
// that tells whether anything opened it: opening a device can act on it (a
// watchdog arms, a tape rewinds), so a file of the HSM's that is a link to a
// device, or a device, must be looked at without being opened. Looking
// (stat, an O_PATH descriptor) is no open.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace zt {

class DeviceNode {
 public:
  // Makes the node at `path` (root only) and watches it.
  explicit DeviceNode(std::string path) : path_(std::move(path)) {
    if (::mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return;
    watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && ::inotify_add_watch(watch_, path_.c_str(), IN_OPEN) < 0) {
      ::close(watch_);
      watch_ = -1;
    }
  }
  ~DeviceNode() {
    if (watch_ >= 0) ::close(watch_);
    ::unlink(path_.c_str());
  }
  DeviceNode(const DeviceNode&) = delete;
  DeviceNode& operator=(const DeviceNode&) = delete;

  // Whether the node was made, is watched, and an open of it is seen (a
  // file system mounted nodev refuses the open, and would show none).
  [[nodiscard]] bool works() {
    if (watch_ < 0) return false;
    (void)opens();
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return opens() == 1;
  }
  // The opens of the node since the last call, in any process.
  int opens() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    pollfd p{watch_, POLLIN, 0};
    while (watch_ >= 0 && ::poll(&p, 1, 0) > 0) {
      const ssize_t r = ::read(watch_, buf, sizeof buf);
      if (r <= 0) break;
      for (const char* q = buf; q < buf + r;) {
        const auto* e = reinterpret_cast<const inotify_event*>(q);
        if ((e->mask & IN_OPEN) != 0) ++n;
        q += sizeof *e + e->len;
      }
    }
    return n;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int watch_ = -1;
};

}  // namespace zt
