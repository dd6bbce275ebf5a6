// Where a store test runs its cases: the test's own folder, or a file system
// mounted for it in a child's own mount namespace (a tmpfs, an ext4 on a loop
// device, with change times in whole seconds or in nanoseconds), which goes
// with the child. And what a fresh process answers there.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "store_fixture.h"

namespace stt {

enum class Place { TestFolder, Tmpfs, Ext4WholeSeconds, Ext4Nanoseconds };

inline const char* name_of(Place p) {
  switch (p) {
    case Place::TestFolder: return "test_folder";
    case Place::Tmpfs: return "tmpfs";
    case Place::Ext4WholeSeconds: return "ext4_whole_second_times";
    case Place::Ext4Nanoseconds: return "ext4_nanosecond_times";
  }
  return "?";
}

// Reads what the other end of a pipe writes until it closes it.
inline std::string read_to_end(int fd) {
  std::string got;
  char buf[1024];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A file system image of 16 MiB (sparse) made by mkfs.ext4: with 128-byte
// inodes, no room for the nanoseconds of its times; with 256-byte ones, times
// to the nanosecond.
inline std::string make_ext4_image(const std::string& image, bool whole_seconds) {
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, 16 << 20) != 0) return "cannot make the image file";
  close(fd);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execlp("mkfs.ext4", "mkfs.ext4", "-q", "-F", "-I", whole_seconds ? "128" : "256", image.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return "cannot run mkfs.ext4";
  if (!WIFEXITED(st) || WEXITSTATUS(st) == 127) return "mkfs.ext4 is not installed";
  return WEXITSTATUS(st) == 0 ? "" : "mkfs.ext4 failed (exit " + std::to_string(WEXITSTATUS(st)) + ")";
}

// Puts `image` on a free loop device that lets go of it once nothing holds
// it (the mount gone) and mounts it at `at`; "" or why it cannot be had.
inline std::string mount_on_loop(const std::string& image, const std::string& at) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
  const int file = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  std::string why = file < 0 ? "cannot open the image" : "";
  // Another process may take the free device first: a few tries.
  for (int attempt = 0; why.empty() && attempt < 8; ++attempt) {
    const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
    if (n < 0) {
      why = std::string("no free loop device: ") + std::strerror(errno);
      break;
    }
    const std::string dev = "/dev/loop" + std::to_string(n);
    const int loop = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (loop < 0) {
      why = dev + ": " + std::strerror(errno);
      break;
    }
    loop_config config{};
    config.fd = static_cast<uint32_t>(file);
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (::ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
      const int err = errno;
      close(loop);
      if (err == EBUSY) continue;
      why = std::string("cannot set up ") + dev + ": " + std::strerror(err);
      break;
    }
    // Held by the mount from here on; the device lets go of the image when
    // the last holder closes it.
    const int mounted = ::mount(dev.c_str(), at.c_str(), "ext4", 0, nullptr);
    const int err = errno;
    close(loop);
    close(file);
    close(control);
    return mounted == 0 ? "" : std::string("cannot mount ext4 from ") + dev + ": " + std::strerror(err);
  }
  if (file >= 0) close(file);
  close(control);
  return why.empty() ? "every free loop device was taken meanwhile" : why;
}

// The change time's nanoseconds of a file made at `dir` now (-1 when it
// cannot be made).
inline long probe_ctime_ns(const std::string& dir) {
  const std::string probe = dir + "/probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  struct stat st {};
  const bool made = fd >= 0 && write(fd, "probe", 5) == 5 && ::fstat(fd, &st) == 0;
  if (fd >= 0) close(fd);
  return made && ::unlink(probe.c_str()) == 0 ? st.st_ctim.tv_nsec : -1;
}

// In the child: the place made (a mount of its own namespace) and entered.
// "" or "skip:" and why it cannot be had.
inline std::string enter(Place place, const std::string& work) {
  if (place == Place::TestFolder) return "";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("skip:no mount namespace of its own: ") + std::strerror(errno);
  // Private first: nothing mounted here is seen outside, and it all goes
  // with the namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("skip:cannot make / private: ") + std::strerror(errno);
  }
  const std::string at = work + "/mounted";
  if (::mkdir(at.c_str(), 0755) != 0) return "cannot make the mount point";
  if (place == Place::Tmpfs) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
      return std::string("skip:cannot mount a tmpfs: ") + std::strerror(errno);
    }
  } else {
    const bool whole_seconds = place == Place::Ext4WholeSeconds;
    if (std::string why = make_ext4_image(work + "/ext4.img", whole_seconds); !why.empty()) return "skip:" + why;
    if (std::string why = mount_on_loop(work + "/ext4.img", at); !why.empty()) return "skip:" + why;
    // What the cases stand on: change times in whole seconds, or finer (a
    // file changed at a whole second shows none: a few looks).
    long ns = probe_ctime_ns(at);
    for (int look = 0; !whole_seconds && ns == 0 && look < 3; ++look) ns = probe_ctime_ns(at);
    if (ns < 0) return "cannot make a file on the ext4 mounted";
    if (whole_seconds && ns != 0) return "the ext4 mounted keeps change times finer than a second";
    if (!whole_seconds && ns == 0) return "the ext4 mounted keeps change times in whole seconds";
  }
  return ::chdir(at.c_str()) == 0 ? "" : "cannot enter the mount";
}

// Runs `cases` in a child that entered `place` with the store started anew
// there: "" when all went right, what went wrong, or "skip:" and why the
// place cannot be had. The working directory is left before the mount goes.
inline std::string run_in(Place place, const std::function<std::string()>& cases) {
  const std::string work = std::filesystem::current_path().string();
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string report = enter(place, work);
    if (report.empty()) {
      Sto_ForgetParentState();
      report = restart() == STO_OK ? cases() : "the store did not start";
    }
    if (::chdir(work.c_str()) != 0) report += "\ncannot leave the mount";
    const bool written =
        report.empty() || write(out[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
    _exit(written ? 0 : 1);
  }
  close(out[1]);
  std::string report = read_to_end(out[0]);
  close(out[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid) return "no child";
  if (report.rfind("skip:", 0) != 0 && !(WIFEXITED(st) && WEXITSTATUS(st) == 0)) report += "\nthe child failed";
  return report;
}

// What a fresh process answers: `answer` in a child that forgets what its
// parent kept and starts the store anew.
inline std::string fresh_process(const std::function<std::string()>& answer) {
  int out[2];
  if (pipe(out) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    Sto_ForgetParentState();
    const std::string a = restart() == STO_OK ? answer() : "(the store did not start)";
    const bool written = write(out[1], a.data(), a.size()) == static_cast<ssize_t>(a.size());
    _exit(written ? 0 : 1);
  }
  close(out[1]);
  std::string got = read_to_end(out[0]);
  close(out[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return "(no fresh process)";
  return got;
}

}  // namespace stt
