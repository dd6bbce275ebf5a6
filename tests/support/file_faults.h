// Faults of the file layer's renames, folder syncs and removals, for the
// tests of what a change leaves and says when one of them fails or a kill
// falls right after one. The test binary's own rename(2), renameat(2),
// fsync(2), unlink(2) and unlinkat(2) stand in for the C library's (the libraries under
// test are linked into it, and call these): each goes to the kernel as it
// is, unless a fault is set for the file it names (by its last component,
// e.g. "TknUser.list"). Weak, so that any number of a binary's files may
// include this; a binary none of whose files does never has them.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace zt {

// What the next rename or removal of the file named meets.
enum class Fault {
  none,
  exit_after_rename,       // the rename is done, then the process ends (status 42) as a kill would leave it
  rename_fails,            // the (nth, when given) rename fails with EIO, nothing renamed (once)
  folder_sync_fails,       // the rename is done; the next sync of a folder fails with EIO (once)
  unlink_fails,            // the removal fails with EIO, nothing removed (once)
  nth_folder_sync_fails,   // the nth sync of the folder of that name fails with EIO (once; 0: none, only counted)
};

namespace file_faults {

struct State {
  Fault fault = Fault::none;
  char name[256] = {};
  bool sync_fails = false;
  unsigned nth = 0;      // which rename or folder sync fails (0: the first rename; no sync)
  unsigned renames = 0;  // the renames to that name met so far
  unsigned syncs = 0;    // the syncs of that folder met so far
};
inline State& state() {
  static State s;
  return s;
}

inline bool names(const char* path) {
  const State& s = state();
  if (s.fault == Fault::none || path == nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  return std::strcmp(slash != nullptr ? slash + 1 : path, s.name) == 0;
}

// Whether `fd` is a folder of the fault's name (its path's last component).
inline bool names_folder(int fd) {
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return names(path);
}

inline int renamed(int rc, const char* to) {
  State& s = state();
  if (rc != 0 || !names(to)) return rc;
  if (s.fault == Fault::exit_after_rename) _exit(42);
  if (s.fault == Fault::folder_sync_fails) {
    s.fault = Fault::none;
    s.sync_fails = true;
  }
  return rc;
}

inline int rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  State& s = state();
  if (s.fault == Fault::rename_fails && names(to) && ++s.renames >= s.nth) {
    s.fault = Fault::none;
    errno = EIO;
    return -1;
  }
#ifdef SYS_renameat
  const long rc = ::syscall(SYS_renameat, from_dir, from, to_dir, to);
#else
  const long rc = ::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0);
#endif
  return renamed(static_cast<int>(rc), to);
}

}  // namespace file_faults

// Sets `fault` for the file named `name` while it lives (in this process and
// the children forked meanwhile).
class FileFault {
 public:
  FileFault(Fault fault, const char* name, unsigned nth = 0) {
    file_faults::State& s = file_faults::state();
    std::strncpy(s.name, name, sizeof s.name - 1);
    s.sync_fails = false;
    s.nth = nth;
    s.renames = 0;
    s.syncs = 0;
    s.fault = fault;
  }
  ~FileFault() {
    file_faults::state().fault = Fault::none;
    file_faults::state().sync_fails = false;
  }
  FileFault(const FileFault&) = delete;
  FileFault& operator=(const FileFault&) = delete;
  // Whether the fault was met (and so spent).
  [[nodiscard]] static bool met() {
    const file_faults::State& s = file_faults::state();
    return s.fault == Fault::none && !s.sync_fails;
  }
  // The syncs of the folder an nth_folder_sync_fails fault names, met so far.
  [[nodiscard]] static unsigned folder_syncs() { return file_faults::state().syncs; }
};

}  // namespace zt

extern "C" {

__attribute__((weak)) int rename(const char* from, const char* to) noexcept {
  return zt::file_faults::rename_at(AT_FDCWD, from, AT_FDCWD, to);
}

__attribute__((weak)) int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  return zt::file_faults::rename_at(from_dir, from, to_dir, to);
}

__attribute__((weak)) int fsync(int fd) {
  zt::file_faults::State& s = zt::file_faults::state();
  struct stat st {};
  if (s.sync_fails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    s.sync_fails = false;
    errno = EIO;
    return -1;
  }
  if (s.fault == zt::Fault::nth_folder_sync_fails && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
      zt::file_faults::names_folder(fd) && ++s.syncs == s.nth) {
    s.fault = zt::Fault::none;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

__attribute__((weak)) int unlink(const char* path) noexcept {
  zt::file_faults::State& s = zt::file_faults::state();
  if (s.fault == zt::Fault::unlink_fails && zt::file_faults::names(path)) {
    s.fault = zt::Fault::none;
    errno = EIO;
    return -1;
  }
#ifdef SYS_unlink
  return static_cast<int>(::syscall(SYS_unlink, path));
#else
  return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
#endif
}

__attribute__((weak)) int unlinkat(int dir, const char* path, int flags) noexcept {
  zt::file_faults::State& s = zt::file_faults::state();
  if (s.fault == zt::Fault::unlink_fails && (flags & AT_REMOVEDIR) == 0 && zt::file_faults::names(path)) {
    s.fault = zt::Fault::none;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}

}  // extern "C"
