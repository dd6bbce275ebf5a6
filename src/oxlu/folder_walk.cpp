// The resolver's walk (oxlu/folder.h): a path taken name by name from a
// descriptor in hand, each link read and judged against the owner of the
// folder it stands in, its target walked the same way. As systemd's chase()
// does, the remaining path is kept as text and a link's target is put in its
// place, so the walk is one loop with no recursion; what a link in a foreign
// folder must lead to is checked once its target has been walked (a mark on
// the remaining text's length tells when).
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "folder_internal.h"
#include "oxlu/kept.h"

namespace oxlu::internal {
namespace {

// As many links as the kernel follows on one path; as many may be walked
// one inside the other's target.
constexpr int kMaxLinks = 40;

// A folder anyone may add a name to, where only a name's maker (or the
// folder's owner) may remove it again.
bool open_to_all(const struct stat& st) { return (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH); }

// Whether the folder `fd` (open for reading) holds nothing.
bool empty_folder(int fd) {
  alignas(8) char buf[1024];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) return n == 0;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return false;
      at += d->d_reclen;
    }
  }
}

// printf into `out`, cut to its size (the words of a refusal).
template <size_t N>
__attribute__((format(printf, 2, 3))) void put(char (&out)[N], const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  if (std::vsnprintf(out, N, fmt, ap) < 0) out[0] = '\0';
  va_end(ap);
}

// Where `fd` is, for a refusal's words: its path as the kernel knows it, or
// `fallback`.
const char* where(int fd, const char* fallback, char (&buf)[PATH_MAX]) {
  char self[40];
  put(self, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(self, buf, sizeof buf - 1);
  if (n <= 0) return fallback;
  buf[n] = '\0';
  return buf;
}

void close_owned(int fd) {
  if (fd >= 0) ::close(fd);
}

// One walk. The descriptor in hand is `cur_` (owned, or AT_FDCWD), the
// folder it names `cur_st_`.
class Walk {
 public:
  Walk(bool own_levels, Make make) : own_levels_(own_levels), make_(make) {}
  ~Walk() { close_owned(cur_); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  int run(int from, const struct stat& from_st, const char* path, const char* shown, WalkEnd* end);

 private:
  struct Pending {
    size_t mark;    // the remaining text's length once the target is walked
    bool judged;    // whether what it leads to must be the holder's
    uid_t holder;   // the owner of the folder the link stands in
    char at[kFolderPathMax];
    char folder[kFolderPathMax];
  };
  [[nodiscard]] size_t remaining() const { return len_ - pos_; }
  [[nodiscard]] bool in_target() const { return nested_ > 0; }
  // How the name `name` in the folder in hand is shown.
  void show(const char* name, size_t n, char (&out)[kFolderPathMax]);
  void folder_shown(const char* at, char (&out)[kFolderPathMax]);
  [[nodiscard]] int take(int fd, const struct stat& st);
  [[nodiscard]] int take_root();
  [[nodiscard]] int open_level(const char* name) const;
  [[nodiscard]] int follow(int link_fd, const struct stat& link, const char* at, const char* folder);
  [[nodiscard]] int settle_targets();
  [[nodiscard]] int make_level(const char* name, const char* at, int* fd);
  [[nodiscard]] int judge_own_level(const struct stat& st, const char* at) const;
  // An owner who is neither root nor the user running.
  [[nodiscard]] bool foreign(uid_t owner) const { return owner != 0 && owner != euid_; }

  bool own_levels_;
  Make make_;
  const uid_t euid_ = ::geteuid();
  char shown_[kFolderPathMax];  // how the path starts, then the path as given
  size_t shown_len_ = 0;
  int cur_ = AT_FDCWD;
  struct stat cur_st_ {};
  char rem_[2 * PATH_MAX] = {};
  size_t pos_ = 0, len_ = 0;
  // Each pending target stands for at least one link followed: as many as
  // the links a walk follows (a chain of links, each leading to the next,
  // shares one).
  Pending pending_[kMaxLinks];
  int nested_ = 0;
  int links_ = 0;
};

void Walk::show(const char* name, size_t n, char (&out)[kFolderPathMax]) {
  if (!in_target()) {
    // The path as given, up to this name: what follows it is the same text
    // there as here, however many targets were walked before.
    const size_t after = len_ - static_cast<size_t>(name + n - rem_);
    const size_t upto = shown_len_ >= after ? shown_len_ - after : 0;
    put(out, "%.*s", static_cast<int>(upto), shown_);
    return;
  }
  char buf[PATH_MAX];
  put(out, "%s/%.*s", where(cur_, ".", buf), static_cast<int>(n), name);
}

void Walk::folder_shown(const char* at, char (&out)[kFolderPathMax]) {
  if (!in_target()) {
    folder_part(at, out);
    return;
  }
  char buf[PATH_MAX];
  put(out, "%s", where(cur_, ".", buf));
}

int Walk::take(int fd, const struct stat& st) {
  if (cur_ != fd) close_owned(cur_);
  cur_ = fd;
  cur_st_ = st;
  return OXLU_OK;
}

// An absolute path, or a link's target, starts again at "/".
int Walk::take_root() {
  const int root = open_with_room([] { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  struct stat st {};
  if (root < 0 || ::fstat(root, &st) != 0) {
    close_owned(root);
    return OXLU_E_IO;
  }
  return take(root, st);
}

// What stands at `name` in the folder in hand, itself (a link as a link).
int Walk::open_level(const char* name) const {
  return open_with_room([&] { return ::openat(cur_, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
}

// Once a link's target is walked, what it led to must be its holder's.
int Walk::settle_targets() {
  while (nested_ > 0 && remaining() <= pending_[nested_ - 1].mark) {
    const Pending& p = pending_[--nested_];
    if (!p.judged || cur_st_.st_uid == p.holder) continue;
    char real[PATH_MAX];
    oxlu_note_problem("%s leads to %s, which belongs to uid %u, not to uid %u who owns %s: not used", p.at,
                      where(cur_, p.at, real), static_cast<unsigned>(cur_st_.st_uid), static_cast<unsigned>(p.holder),
                      p.folder);
    errno = 0;
    return OXLU_E_IO;
  }
  return OXLU_OK;
}

int Walk::follow(int link_fd, const struct stat& link, const char* at, const char* folder) {
  const uid_t holder = cur_st_.st_uid;
  const bool holders_link = link.st_uid == holder || link.st_uid == 0 || link.st_uid == euid_;
  // A link the folder's owner did not make is his choice no more than it is
  // the user running's: not followed, wherever it leads. In a folder open
  // to all, where anyone may put one, only the owner's or the running
  // user's is (as the kernel's protected_symlinks has it).
  const bool shared_folders_link = link.st_uid == holder || link.st_uid == euid_;
  if ((!holders_link && (foreign(holder) || (own_levels_ && !in_target()))) ||
      (open_to_all(cur_st_) && !shared_folders_link)) {
    oxlu_note_problem("%s is a link of uid %u in %s, which belongs to uid %u: not used", at,
                      static_cast<unsigned>(link.st_uid), folder, static_cast<unsigned>(holder));
    errno = 0;
    return OXLU_E_IO;
  }
  if (++links_ > kMaxLinks) {
    errno = ELOOP;
    return OXLU_E_IO;
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link_fd, "", target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) {
    if (n >= 0) errno = ENAMETOOLONG;
    return OXLU_E_IO;
  }
  if (n == 0) {
    errno = ENOENT;
    return OXLU_E_NOENT;
  }
  // The target in the place of the link's name, the rest after it.
  const size_t rest = remaining();
  if (static_cast<size_t>(n) + 1 + rest >= sizeof rem_) {
    errno = ENAMETOOLONG;
    return OXLU_E_IO;
  }
  // The rest without the slashes that lead it: the length left once the
  // target is walked (the walk passes slashes before it looks).
  size_t mark = rest;
  while (mark > 0 && rem_[len_ - mark] == '/') --mark;
  char spliced[sizeof rem_];
  std::memcpy(spliced, target, static_cast<size_t>(n));
  spliced[n] = '/';
  std::memcpy(spliced + n + 1, rem_ + pos_, rest);
  std::memcpy(rem_, spliced, static_cast<size_t>(n) + 1 + rest);
  len_ = static_cast<size_t>(n) + 1 + rest;
  pos_ = 0;
  rem_[len_] = '\0';
  // Judged once its target is walked where the holder is foreign; marked
  // anyway when it is the first, so that the names in its target are shown
  // where they are. A link that is the whole of the target before it (a
  // chain) ends where that one does: one mark serves both where both ask
  // the same, or the outer one asks nothing.
  const bool judged = foreign(holder);
  if (judged || nested_ == 0) {
    Pending* top = nested_ > 0 ? &pending_[nested_ - 1] : nullptr;
    if (top != nullptr && top->mark == mark && (!top->judged || !judged || top->holder == holder)) {
      if (judged && !top->judged) {
        top->judged = true;
        top->holder = holder;
        put(top->at, "%s", at);
        put(top->folder, "%s", folder);
      }
    } else {
      if (nested_ == kMaxLinks) {
        errno = ELOOP;
        return OXLU_E_IO;
      }
      Pending& p = pending_[nested_++];
      p.mark = mark;
      p.judged = judged;
      p.holder = holder;
      put(p.at, "%s", at);
      put(p.folder, "%s", folder);
    }
  }
  if (target[0] == '/') return take_root();
  return OXLU_OK;
}

// Makes the missing level `name` in the folder in hand; *fd is then what
// stands there (O_PATH), to be judged as any folder found is: the folder
// made, still root's and empty where root made it in a folder of another
// user's, is given to him there as any such level is (finish_made_level);
// whatever someone else put at that name meanwhile is judged as found.
int Walk::make_level(const char* name, const char* at, int* fd) {
  *fd = -1;
  if (::mkdirat(cur_, name, 0777) != 0 && errno != EEXIST) {
    oxlu_note_file_error("make", at, errno);
    errno = 0;
    return OXLU_E_IO;
  }
  *fd = open_level(name);
  return OXLU_OK;
}

// Below the folder a path file names, the system's own folders: one of a
// third user's (in a folder open to all) is not used; and where the folder
// above is another user's, only his are, since root gives him every folder
// it makes there: one of root's there that holds anything is a copy put in
// his folder's place (or the HSM's own, from a version that left it root's:
// the line says how to give it to him).
int Walk::judge_own_level(const struct stat& st, const char* at) const {
  const uid_t above = cur_st_.st_uid;
  if (st.st_uid == above || (st.st_uid == euid_ && euid_ != 0) || (st.st_uid == 0 && !foreign(above))) {
    return OXLU_OK;
  }
  if (st.st_uid == 0) {
    oxlu_note_problem("%s belongs to uid 0, not to its folder's owner (uid %u): not used; if it is the HSM's own, "
                      "give it to him: chown -R %u:%u %s",
                      at, static_cast<unsigned>(above), static_cast<unsigned>(above),
                      static_cast<unsigned>(cur_st_.st_gid), at);
  } else {
    oxlu_note_problem("%s belongs to uid %u, neither its folder's owner (uid %u) nor the user running: not used", at,
                      static_cast<unsigned>(st.st_uid), static_cast<unsigned>(above));
  }
  errno = 0;
  return OXLU_E_IO;
}

int Walk::run(int from, const struct stat& from_st, const char* path, const char* shown, WalkEnd* end) {
  end->fd = -1;
  const size_t n = std::strlen(path);
  const int sn = std::snprintf(shown_, sizeof shown_, "%s%s", shown, path);
  if (n >= sizeof rem_ / 2 || sn < 0 || static_cast<size_t>(sn) >= sizeof shown_) {
    errno = ENAMETOOLONG;
    return OXLU_E_ARG;
  }
  shown_len_ = static_cast<size_t>(sn);
  std::memcpy(rem_, path, n + 1);
  len_ = n;
  cur_st_ = from_st;
  if (path[0] == '/') {
    if (const int rc = take_root(); rc != OXLU_OK) return rc;
  } else {
    cur_ = from;  // not owned: taken over by the first level
    if (from != AT_FDCWD) {
      cur_ = open_with_room([&] { return ::fcntl(from, F_DUPFD_CLOEXEC, 3); });
      if (cur_ < 0) return OXLU_E_IO;
    }
  }
  for (;;) {
    while (pos_ < len_ && rem_[pos_] == '/') ++pos_;
    if (const int rc = settle_targets(); rc != OXLU_OK) return rc;
    if (pos_ >= len_) break;
    const char* name = rem_ + pos_;
    size_t k = 0;
    while (pos_ + k < len_ && rem_[pos_ + k] != '/') ++k;
    char at[kFolderPathMax];
    show(name, k, at);
    char one[NAME_MAX + 1];
    if (k > NAME_MAX) {
      errno = ENAMETOOLONG;
      return OXLU_E_IO;
    }
    std::memcpy(one, name, k);
    one[k] = '\0';
    pos_ += k;
    if (std::strcmp(one, ".") == 0) continue;
    int fd = open_level(one);
    if (fd < 0 && errno == ENOENT && make_ == Make::missing && own_levels_ && !in_target()) {
      if (const int rc = make_level(one, at, &fd); rc != OXLU_OK) return rc;
    }
    if (fd < 0) {
      if (errno != ENOENT && errno != ENOTDIR) return OXLU_E_IO;
      end->missing_at = static_cast<size_t>(name - rem_);
      end->fd = cur_ == AT_FDCWD ? -1 : cur_;
      end->st = cur_st_;
      if (cur_ != AT_FDCWD) cur_ = AT_FDCWD;  // handed to the caller
      return OXLU_E_NOENT;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      close_owned(fd);
      return OXLU_E_IO;
    }
    if (S_ISLNK(st.st_mode)) {
      char folder[kFolderPathMax];
      folder_shown(at, folder);
      const int rc = follow(fd, st, at, folder);
      ::close(fd);
      if (rc != OXLU_OK) return rc;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      errno = ENOTDIR;
      return OXLU_E_NOENT;
    }
    if (own_levels_ && !in_target()) {
      finish_made_level(fd, cur_st_, &st);
      if (const int rc = judge_own_level(st, at); rc != OXLU_OK) {
        ::close(fd);
        errno = 0;
        return rc;
      }
    }
    (void)take(fd, st);
  }
  if (cur_ == AT_FDCWD) {
    cur_ = open_with_room([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (cur_ < 0 || ::fstat(cur_, &cur_st_) != 0) return OXLU_E_IO;
  }
  end->fd = cur_;
  end->st = cur_st_;
  cur_ = AT_FDCWD;
  return OXLU_OK;
}

}  // namespace

void finish_made_level(int level, const struct stat& above, struct stat* st) {
  if (::geteuid() != 0 || above.st_uid == 0 || st->st_uid != 0 || !S_ISDIR(st->st_mode) ||
      st->st_dev != above.st_dev) {
    return;
  }
  // Opened through the descriptor judged, never by its name again.
  const int dir = open_with_room(
      [&] { return ::openat(level, ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
  if (dir < 0) return;
  struct stat now {};
  if (::fstat(dir, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino) {
    if (now.st_uid == 0 && empty_folder(dir)) give_to(dir, above.st_uid, above.st_gid);
    if (::fstat(dir, &now) == 0) *st = now;  // given now, by this process or the one that made it
  }
  ::close(dir);
}

int walk(int from, const struct stat& from_st, const char* path, const char* shown, bool own_levels, Make make,
         WalkEnd* end) {
  // Its pending targets are too many for a host thread's small stack.
  const std::unique_ptr<Walk> w(new (std::nothrow) Walk(own_levels, make));
  if (!w) {
    end->fd = -1;
    errno = ENOMEM;
    return OXLU_E_IO;
  }
  return w->run(from, from_st, path, shown, end);
}

int open_without_links(int from, const char* path) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  return open_with_room([&] {
    const long fd = ::syscall(SYS_openat2, from, path[0] == '\0' ? "." : path, &how, sizeof how);
    return fd >= 0 ? static_cast<int>(fd) : -1;
  });
}

const char* where_is(int fd, const char* fallback, char (&buf)[PATH_MAX]) { return where(fd, fallback, buf); }

void folder_part(const char* path, char (&out)[kFolderPathMax]) {
  size_t cut = std::strlen(path);
  while (cut > 0 && path[cut - 1] != '/') --cut;
  while (cut > 1 && path[cut - 1] == '/') --cut;
  if (cut == 0) {
    put(out, ".");
  } else {
    put(out, "%.*s", static_cast<int>(cut), path);
  }
}

}  // namespace oxlu::internal
