// Faults of the file layer's renames, folder syncs and removals, for the
// tests of what a change leaves and says when one of them fails or a kill
// falls right after one. The test binary's own rename(2), renameat(2),
// fsync(2), unlink(2) and unlinkat(2) stand in for the C library's (the libraries under
// test are linked into it, and call these): each goes to the kernel as it
// is, unless a fault is set for the file it names (by its last component,
// e.g. "TknUser.list"). Weak, so that any number of a binary's files may
// include this; a binary none of whose files does never has them.
//
// The other calls that open, make, look at, lock, sync, rename or remove a
// file or folder (open, openat, openat2 through syscall(2), mkdir, stat,
// flock, ...) stand in too, with no fault of their own: each of these, and
// the five above, first tells the step hook (support/file_steps.h) which
// call it is, so that a test can count a change's calls and act between
// two of them. A library loaded with dlopen (the module) meets them as
// well: the binary's definitions come first. The calls that give a
// descriptor (the opens, opendir and a copy by fcntl) can be made to fail as
// a process out of descriptors sees them (OpensFail).
//
// Any call of six kinds (an open, a write of a file's content, a rename, a
// sync, a link, a removal) can be made to fail at its n-th time, once or
// from then on, with a given errno (CallsFail). The writes (write, pwrite,
// pwritev to a regular file) and the links stand in for that alone: they
// tell the step hook nothing, and go on through the next definition (a
// sanitizer's, then the C library's) as they are.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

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

// Told of each call above as it starts, before it reaches the kernel: the
// call's name. Null: no one listens.
using StepHook = void (*)(const char* call);
inline StepHook& step_hook() {
  static StepHook hook = nullptr;
  return hook;
}
inline void step(const char* call) {
  if (StepHook hook = step_hook(); hook != nullptr) hook(call);
}

// The C library's syscall(2), which the binary's own stands in for.
using SyscallFn = long (*)(long, ...);
inline SyscallFn libc_syscall() {
  static const SyscallFn fn = reinterpret_cast<SyscallFn>(::dlsym(RTLD_NEXT, "syscall"));
  return fn;
}
template <class T>
long word(T x) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<long>(x);
  } else {
    return static_cast<long>(x);
  }
}
template <class... A>
long sys(long nr, A... a) {
  return libc_syscall()(nr, word(a)...);
}

// The calls that give a descriptor, counted while `from` is set: from the
// `from`-th on (1: the first) each fails with `err`, nothing opened.
struct Opens {
  unsigned from = 0;
  int err = 0;
  unsigned count = 0;
};
inline Opens& opens() {
  static Opens o;
  return o;
}
// Whether the call that gives a descriptor, about to be made, fails (errno
// set).
inline bool open_fails() {
  Opens& o = opens();
  if (o.from == 0 || ++o.count < o.from) return false;
  errno = o.err;
  return true;
}

// The kinds of call a CallsFail counts and fails.
enum class Call : unsigned { open, write, rename, sync, link, unlink };
inline constexpr unsigned kCallKinds = 6;

struct Calls {
  bool armed = false;
  Call kind = Call::open;
  unsigned nth = 0;  // 0: counted only
  int err = 0;
  bool for_good = false;
  unsigned seen[kCallKinds] = {};
};
inline Calls& calls() {
  static Calls c;
  return c;
}
// Whether the call of `kind` about to be made fails (errno set): counted
// while a CallsFail lives.
inline bool call_fails(Call kind) {
  Calls& c = calls();
  if (!c.armed) return false;
  const unsigned n = ++c.seen[static_cast<unsigned>(kind)];
  if (kind != c.kind || c.nth == 0 || n < c.nth || (n > c.nth && !c.for_good)) return false;
  errno = c.err;
  return true;
}
// The same for a write: only one to a regular file (a pipe, a terminal,
// the log on standard error are no file's content).
inline bool write_fails(int fd) {
  if (!calls().armed) return false;
  struct stat st {};
  return sys(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode) && call_fails(Call::write);
}
// The next definition of a call the binary stands in for (a sanitizer's,
// or the C library's).
template <class Fn>
Fn next_call(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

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
  const long n = sys(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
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

// Every rename from the `from`-th on (1: the first; 0: none) fails with EIO,
// nothing renamed, whatever it names: a change and its put-back alike.
struct Renames {
  unsigned from = 0;
  unsigned count = 0;
};
inline Renames& renames() {
  static Renames r;
  return r;
}

inline int rename_at(int from_dir, const char* from, int to_dir, const char* to) {
  State& s = state();
  if (call_fails(Call::rename)) return -1;
  if (Renames& all = renames(); all.from != 0 && ++all.count >= all.from) {
    errno = EIO;
    return -1;
  }
  if (s.fault == Fault::rename_fails && names(to) && ++s.renames >= s.nth) {
    s.fault = Fault::none;
    errno = EIO;
    return -1;
  }
#ifdef SYS_renameat
  const long rc = sys(SYS_renameat, from_dir, from, to_dir, to);
#else
  const long rc = sys(SYS_renameat2, from_dir, from, to_dir, to, 0);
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

// While it lives: every rename is counted, and from the `from`-th on (1: the
// first; 0: none) each fails with EIO, nothing renamed.
class RenamesFail {
 public:
  explicit RenamesFail(unsigned from) { file_faults::renames() = file_faults::Renames{from, 0}; }
  ~RenamesFail() { file_faults::renames() = file_faults::Renames{}; }
  RenamesFail(const RenamesFail&) = delete;
  RenamesFail& operator=(const RenamesFail&) = delete;
  // The renames met so far.
  [[nodiscard]] static unsigned count() { return file_faults::renames().count; }
};

// While it lives: every call that gives a descriptor is counted, and from
// the `from`-th on (1: the first; 0: none) each fails with `err` (EMFILE,
// ENFILE), as in a process whose every descriptor is taken, even once it
// let go of what it kept.
class OpensFail {
 public:
  OpensFail(unsigned from, int err) { file_faults::opens() = file_faults::Opens{from, err, 0}; }
  ~OpensFail() { file_faults::opens() = file_faults::Opens{}; }
  OpensFail(const OpensFail&) = delete;
  OpensFail& operator=(const OpensFail&) = delete;
  // The calls that gave, or would have given, a descriptor so far.
  [[nodiscard]] static unsigned count() { return file_faults::opens().count; }
};

using file_faults::Call;

// While it lives: the calls of every kind are counted, and the `nth` call
// of `kind` (1: the first; 0: none) fails with `err`, nothing done, and with
// `for_good` every one after it too. A change run under it with n = 1, 2,
// ... up to its count of that kind (counted with n = 0) meets a failure at
// each of its calls in turn.
class CallsFail {
 public:
  CallsFail(Call kind, unsigned nth, int err, bool for_good) {
    file_faults::calls() = file_faults::Calls{true, kind, nth, err, for_good, {}};
  }
  ~CallsFail() { file_faults::calls().armed = false; }
  CallsFail(const CallsFail&) = delete;
  CallsFail& operator=(const CallsFail&) = delete;
  // The calls of `kind` met so far (or, once it is gone, while it lived).
  [[nodiscard]] static unsigned count(Call kind) { return file_faults::calls().seen[static_cast<unsigned>(kind)]; }
};

}  // namespace zt

// Weak, and seen by a library the binary loads (where the binary exports it).
#define ZT_STAND_IN __attribute__((weak, visibility("default")))

extern "C" {

ZT_STAND_IN int rename(const char* from, const char* to) noexcept {
  zt::file_faults::step("rename");
  return zt::file_faults::rename_at(AT_FDCWD, from, AT_FDCWD, to);
}

ZT_STAND_IN int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  zt::file_faults::step("renameat");
  return zt::file_faults::rename_at(from_dir, from, to_dir, to);
}

ZT_STAND_IN int fsync(int fd) {
  zt::file_faults::step("fsync");
  if (zt::file_faults::call_fails(zt::Call::sync)) return -1;
  zt::file_faults::State& s = zt::file_faults::state();
  struct stat st {};
  if (s.sync_fails && zt::file_faults::sys(SYS_fstat, fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    s.sync_fails = false;
    errno = EIO;
    return -1;
  }
  if (s.fault == zt::Fault::nth_folder_sync_fails && zt::file_faults::sys(SYS_fstat, fd, &st) == 0 &&
      S_ISDIR(st.st_mode) && zt::file_faults::names_folder(fd) && ++s.syncs == s.nth) {
    s.fault = zt::Fault::none;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(zt::file_faults::sys(SYS_fsync, fd));
}

ZT_STAND_IN int unlink(const char* path) noexcept {
  zt::file_faults::step("unlink");
  if (zt::file_faults::call_fails(zt::Call::unlink)) return -1;
  zt::file_faults::State& s = zt::file_faults::state();
  if (s.fault == zt::Fault::unlink_fails && zt::file_faults::names(path)) {
    s.fault = zt::Fault::none;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(zt::file_faults::sys(SYS_unlinkat, AT_FDCWD, path, 0));
}

ZT_STAND_IN int unlinkat(int dir, const char* path, int flags) noexcept {
  zt::file_faults::step("unlinkat");
  if (zt::file_faults::call_fails(zt::Call::unlink)) return -1;
  zt::file_faults::State& s = zt::file_faults::state();
  if (s.fault == zt::Fault::unlink_fails && (flags & AT_REMOVEDIR) == 0 && zt::file_faults::names(path)) {
    s.fault = zt::Fault::none;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(zt::file_faults::sys(SYS_unlinkat, dir, path, flags));
}

// The other calls: each told to the step hook, then made as it is.

ZT_STAND_IN int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  zt::file_faults::step("open");
  if (zt::file_faults::open_fails() || zt::file_faults::call_fails(zt::Call::open)) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_openat, AT_FDCWD, path, flags, mode));
}

ZT_STAND_IN int openat(int dir, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  zt::file_faults::step("openat");
  if (zt::file_faults::open_fails() || zt::file_faults::call_fails(zt::Call::open)) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_openat, dir, path, flags, mode));
}

// Only openat2 is told (the file layer's walk); every other call goes on as
// it is. Six words are passed on whatever the call gave, as the C library's
// own syscall(2) loads them (the kernel reads those it needs): the words
// past a call's own are read from its frame, which AddressSanitizer would
// take for a fault of this function's.
ZT_STAND_IN __attribute__((no_sanitize_address)) long syscall(long nr, ...) noexcept {
  va_list ap;
  va_start(ap, nr);
  long a[6];
  for (long& x : a) x = va_arg(ap, long);
  va_end(ap);
#ifdef SYS_openat2
  if (nr == SYS_openat2) {
    zt::file_faults::step("openat2");
    if (zt::file_faults::open_fails() || zt::file_faults::call_fails(zt::Call::open)) return -1;
  }
#endif
  return zt::file_faults::libc_syscall()(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ZT_STAND_IN DIR* opendir(const char* path) {
  zt::file_faults::step("opendir");
  if (zt::file_faults::open_fails() || zt::file_faults::call_fails(zt::Call::open)) return nullptr;
  const int fd = static_cast<int>(
      zt::file_faults::sys(SYS_openat, AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return d;
}

// A copy of a descriptor is a call that gives one; every other command
// goes on as it is (its one argument passed as the C library passes it).
ZT_STAND_IN int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  const long arg = va_arg(ap, long);
  va_end(ap);
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) &&
      (zt::file_faults::open_fails() || zt::file_faults::call_fails(zt::Call::open))) {
    return -1;
  }
  return static_cast<int>(zt::file_faults::sys(SYS_fcntl, fd, cmd, arg));
}

ZT_STAND_IN int mkdir(const char* path, mode_t mode) noexcept {
  zt::file_faults::step("mkdir");
  return static_cast<int>(zt::file_faults::sys(SYS_mkdirat, AT_FDCWD, path, mode));
}

ZT_STAND_IN int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  zt::file_faults::step("mkdirat");
  return static_cast<int>(zt::file_faults::sys(SYS_mkdirat, dir, path, mode));
}

ZT_STAND_IN int rmdir(const char* path) noexcept {
  zt::file_faults::step("rmdir");
  if (zt::file_faults::call_fails(zt::Call::unlink)) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

ZT_STAND_IN int remove(const char* path) noexcept {
  zt::file_faults::step("remove");
  if (zt::file_faults::call_fails(zt::Call::unlink)) return -1;
  if (zt::file_faults::sys(SYS_unlinkat, AT_FDCWD, path, 0) == 0) return 0;
  if (errno != EISDIR) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

ZT_STAND_IN int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                    unsigned flags) noexcept {
  zt::file_faults::step("renameat2");
  if (zt::file_faults::call_fails(zt::Call::rename)) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

ZT_STAND_IN int fdatasync(int fd) {
  zt::file_faults::step("fdatasync");
  if (zt::file_faults::call_fails(zt::Call::sync)) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_fdatasync, fd));
}

ZT_STAND_IN int flock(int fd, int op) noexcept {
  zt::file_faults::step("flock");
  return static_cast<int>(zt::file_faults::sys(SYS_flock, fd, op));
}

ZT_STAND_IN int stat(const char* __restrict path, struct stat* __restrict st) noexcept {
  zt::file_faults::step("stat");
  return static_cast<int>(zt::file_faults::sys(SYS_newfstatat, AT_FDCWD, path, st, 0));
}

ZT_STAND_IN int lstat(const char* __restrict path, struct stat* __restrict st) noexcept {
  zt::file_faults::step("lstat");
  return static_cast<int>(zt::file_faults::sys(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW));
}

ZT_STAND_IN int fstat(int fd, struct stat* st) noexcept {
  zt::file_faults::step("fstat");
  return static_cast<int>(zt::file_faults::sys(SYS_fstat, fd, st));
}

ZT_STAND_IN int fstatat(int dir, const char* __restrict path, struct stat* __restrict st,
                                  int flags) noexcept {
  zt::file_faults::step("fstatat");
  return static_cast<int>(zt::file_faults::sys(SYS_newfstatat, dir, path, st, flags));
}

ZT_STAND_IN ssize_t readlink(const char* __restrict path, char* __restrict buf, size_t len) noexcept {
  zt::file_faults::step("readlink");
  return zt::file_faults::sys(SYS_readlinkat, AT_FDCWD, path, buf, len);
}

ZT_STAND_IN ssize_t readlinkat(int dir, const char* __restrict path, char* __restrict buf,
                                         size_t len) noexcept {
  zt::file_faults::step("readlinkat");
  return zt::file_faults::sys(SYS_readlinkat, dir, path, buf, len);
}

ZT_STAND_IN int access(const char* path, int mode) noexcept {
  zt::file_faults::step("access");
  return static_cast<int>(zt::file_faults::sys(SYS_faccessat, AT_FDCWD, path, mode));
}

ZT_STAND_IN int faccessat(int dir, const char* path, int mode, int flags) noexcept {
  zt::file_faults::step("faccessat");
  return static_cast<int>(zt::file_faults::sys(SYS_faccessat2, dir, path, mode, flags));
}

ZT_STAND_IN int fchown(int fd, uid_t uid, gid_t gid) noexcept {
  zt::file_faults::step("fchown");
  return static_cast<int>(zt::file_faults::sys(SYS_fchown, fd, uid, gid));
}

ZT_STAND_IN int fchmod(int fd, mode_t mode) noexcept {
  zt::file_faults::step("fchmod");
  return static_cast<int>(zt::file_faults::sys(SYS_fchmod, fd, mode));
}

// The calls counted and failed by a CallsFail alone.

ZT_STAND_IN int link(const char* from, const char* to) noexcept {
  if (zt::file_faults::call_fails(zt::Call::link)) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0));
}

ZT_STAND_IN int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  if (zt::file_faults::call_fails(zt::Call::link)) return -1;
  return static_cast<int>(zt::file_faults::sys(SYS_linkat, from_dir, from, to_dir, to, flags));
}

ZT_STAND_IN ssize_t write(int fd, const void* buf, size_t n) {
  using Fn = ssize_t (*)(int, const void*, size_t);
  static const Fn next = zt::file_faults::next_call<Fn>("write");
  if (zt::file_faults::write_fails(fd)) return -1;
  return next(fd, buf, n);
}

ZT_STAND_IN ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static const Fn next = zt::file_faults::next_call<Fn>("pwrite");
  if (zt::file_faults::write_fails(fd)) return -1;
  return next(fd, buf, n, at);
}

ZT_STAND_IN ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t at) {
  using Fn = ssize_t (*)(int, const struct iovec*, int, off_t);
  static const Fn next = zt::file_faults::next_call<Fn>("pwritev");
  if (zt::file_faults::write_fails(fd)) return -1;
  return next(fd, iov, count, at);
}

}  // extern "C"
