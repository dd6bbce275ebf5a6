// The module's log. Each message is written whole under one lock (threads of
// the application may log at once) and the file is opened and closed for each
// message, so nothing stays open or buffered between calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <mutex>

#include "frame/p11_frame.h"
#include "frame/process.h"

int ZEBP11_log_level = TARV_QUIET;

void ZEBP11_set_log_level(int level) { std::atomic_ref<int>(ZEBP11_log_level).store(level, std::memory_order_relaxed); }

namespace zebp11 {
namespace {

// The last of the module's locks (lock order: frame/p11_frame.h).
std::mutex g_log_mutex;

struct LevelStyle {
  char letter;
  const char* prefix;  // standard-error prefix, with file, function and line
};

constexpr LevelStyle kStyles[] = {
    {'T', "\033[1;37m T [%s, %s, Line %d]\033[m\n"}, {'D', "\033[1;34m D [%s, %s, Line %d] "},
    {'I', "\033[1;32m I [%s, %s, Line %d] "},        {'W', "\033[1;33m W [%s, %s, Line %d] "},
    {'E', "\033[1;31m E [%s, %s, Line %d] "},
};

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// What stands in the log's place when it is not a log file the module may
// append to; null when it is one.
const char* not_a_log(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (!S_ISREG(st.st_mode)) return "a device or socket";
  if (st.st_nlink != 1) return "a file with another name (a hard link)";
  return nullptr;
}

// Runs `open` (a descriptor, or -1 with errno set); when it fails for want of
// descriptors, lets go of what the core keeps and runs it once more, as the
// core's own opens do.
template <class Open>
int open_with_room(Open&& open) {
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    VRK_LetGoOfKept();
    fd = open();
  }
  return fd;
}

// Opens the log file at `name` for appending only when a regular file stands
// there: what stands there is looked at first, so a device is never opened
// (an open can act on one), a FIFO never waited on; the open that follows
// follows no link (one put there meanwhile fails), and what it opened is
// looked at again. -1 with errno set (ENOENT: nothing there), or with errno 0
// and `*st` saying what stands there.
int open_if_regular(const char* name, struct stat* st) {
  if (::lstat(name, st) != 0) return -1;
  if (!S_ISREG(st->st_mode)) {
    errno = 0;
    return -1;
  }
  const int fd =
      open_with_room([&] { return ::open(name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) errno = ::lstat(name, st) == 0 ? 0 : errno;  // replaced meanwhile
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;  // the caller looks at what it is
}

// The last log file refused and what stood there, said once on standard
// error (again when something else stands there).
char g_refused[256];

void refuse_log(const char* name, const char* what) {
  char refused[sizeof g_refused];
  std::snprintf(refused, sizeof refused, "%s is %s", name, what);
  if (std::strcmp(g_refused, refused) == 0) return;
  std::memcpy(g_refused, refused, sizeof refused);
  std::fprintf(stderr, "%s, not a log file of the module: the log goes to standard error only\n", refused);
}

// Opens today's log file for appending; null when it cannot be opened, in
// which case only the file part of the message is lost. Whatever stands in
// its place is the working directory's owner's: it is looked at before it is
// opened, and a link is never followed (a root application would append to
// whatever it names), a FIFO or a device never opened, and anything but a
// regular file with no other name is left alone, named. One that root makes
// goes to the folder's owner, as the HSM's files do.
std::FILE* open_log_file() {
  const std::tm tm = local_now();
  char date[26];
  if (std::strftime(date, sizeof date, "%Y-%m-%d", &tm) == 0) return nullptr;
  char name[154];
  std::snprintf(name, sizeof name, "%s-%s.log", "ZEBP11", date);
  int fd = -1;
  bool made = false;
  struct stat st {};
  for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {
    fd = open_if_regular(name, &st);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open_with_room(
        [&] { return ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666); });
    made = fd >= 0;
    if (fd < 0 && errno != EEXIST) break;  // else made meanwhile: open that one
  }
  if (fd < 0) {
    const char* what = S_ISLNK(st.st_mode) ? "a symbolic link" : not_a_log(st);
    if (errno == 0 && what != nullptr) refuse_log(name, what);
    return nullptr;
  }
  const char* what = made ? nullptr : not_a_log(st);  // one it made has no other name
  if (what != nullptr) {
    ::close(fd);
    refuse_log(name, what);
    return nullptr;
  }
  struct stat dir {};
  if (made && ::geteuid() == 0 && ::fstat(fd, &st) == 0 && ::stat(".", &dir) == 0 &&
      (dir.st_uid != st.st_uid || dir.st_gid != st.st_gid)) {
    (void)!::fchown(fd, dir.st_uid, dir.st_gid);
  }
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) ::close(fd);
  return f;
}

}  // namespace

bool log_enabled(int level) noexcept {
  return std::atomic_ref<int>(ZEBP11_log_level).load(std::memory_order_relaxed) <= level;
}

void log_trace(const Site& site) noexcept {
  if (!log_enabled(TARV_TRACE)) return;
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, kStyles[TARV_TRACE].prefix, site.file, site.func, site.line);
  if (std::FILE* f = open_log_file()) {
    std::fprintf(f, "[%s, %s, Line %d] T \n", site.file, site.func, site.line);
    std::fclose(f);
  }
}

void log_message(int level, const Site& site, const char* fmt, ...) noexcept {
  if (level < TARV_DEBUG || level > TARV_ERROR || !log_enabled(level)) return;
  std::va_list args;
  va_start(args, fmt);
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, kStyles[level].prefix, site.file, site.func, site.line);
  std::va_list again;
  va_copy(again, args);  // the text is formatted twice: once per destination
  std::vfprintf(stderr, fmt, args);
  std::fprintf(stderr, "\033[m\n");
  if (std::FILE* f = open_log_file()) {
    const std::tm tm = local_now();
    char when[32];
    if (std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm) == 0) when[0] = '\0';
    std::fprintf(f, "%s [%s, %s, Line %d] %c ", when, site.file, site.func, site.line, kStyles[level].letter);
    std::vfprintf(f, fmt, again);
    std::fputc('\n', f);
    std::fclose(f);
  }
  va_end(again);
  va_end(args);
}

void log_dump(const Site& site, const char* name, const void* data, int len) noexcept {
  if (!log_enabled(TARV_DEBUG)) return;
  if (name == nullptr) name = "";
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, "D [%s, %s, Line %d] %s len = %d", site.file, site.func, site.line, name, len);
  std::fprintf(stderr, "\033[m\n");
  if (data == nullptr && len != 0) {
    std::fprintf(stderr, "\033[1;34m D \t you are printing a NULL PTR! Do nothing!");
    std::fprintf(stderr, "\033[m\n");
    return;
  }
  std::FILE* f = open_log_file();
  if (f != nullptr)
    std::fprintf(f, "[%s, %s, Line %d] %s %s len = %d", site.file, site.func, site.line, "D", name, len);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int i = 0; i < len; ++i) {
    if (i % 16 == 0) {
      std::fprintf(stderr, "\n\t%08x: ", static_cast<unsigned>(i));
      if (f != nullptr) std::fprintf(f, "\n\t%08x: ", static_cast<unsigned>(i));
    }
    std::fprintf(stderr, "%02X ", bytes[i]);
    if (f != nullptr) std::fprintf(f, "%02X ", bytes[i]);
  }
  std::fprintf(stderr, "\033[m\n");
  if (f != nullptr) {
    std::fputc('\n', f);
    std::fclose(f);
  }
}

namespace {

// The lines of the thread's outermost LinesAfterLock, while it lives.
thread_local LinesAfterLock* t_after_lock = nullptr;

void write_failure(const Site& site, CK_RV rv) noexcept {
  log_message(TARV_ERROR, site, "failed with err = 0x%08lx(%s)", rv, P11_CKRToString(rv));
}

void write_red_line(const Site& site, unsigned long rv, const char* why) noexcept {
  std::lock_guard lock(g_log_mutex);
  if (why[0] != '\0') {
    std::fprintf(stderr, "\033[1;31mfailed with err = 0x%04x: %s\033[m\n", static_cast<unsigned>(rv), why);
  } else {
    std::fprintf(stderr, "\033[1;31mfailed with err = 0x%04x, [line %d, %s, %s]\033[m\n", static_cast<unsigned>(rv),
                 site.line, site.file, site.func);
  }
}

}  // namespace

LinesAfterLock::LinesAfterLock() noexcept : outermost_(t_after_lock == nullptr) {
  if (outermost_) t_after_lock = this;
}

LinesAfterLock::~LinesAfterLock() {
  if (!outermost_) return;
  t_after_lock = nullptr;
  for (size_t i = 0; i < count_; ++i) {
    const Line& l = lines_[i];
    if (l.red) {
      write_red_line(l.site, l.rv, l.why);
    } else {
      write_failure(l.site, l.rv);
    }
  }
}

bool LinesAfterLock::keep(const Site& site, unsigned long rv, bool red, const char* why) noexcept {
  if (count_ == std::size(lines_)) return false;
  Line& l = lines_[count_++];
  l.site = site;
  l.rv = rv;
  l.red = red;
  std::snprintf(l.why, sizeof l.why, "%s", why);
  return true;
}

void log_failure(const Site& site, CK_RV rv) noexcept {
  if (!log_enabled(TARV_ERROR)) return;
  if (t_after_lock != nullptr && t_after_lock->keep(site, rv, false, "")) return;
  write_failure(site, rv);
}

void red_line(const Site& site, unsigned long rv) noexcept {
  // A failure the core could name (a file missing, busy or damaged) is told
  // in those words; any other by where it was met.
  char why[512] = {};
  if (VRK_GetFileError(why, sizeof why) != VRK_OK) why[0] = '\0';
  if (t_after_lock != nullptr && t_after_lock->keep(site, rv, true, why)) return;
  write_red_line(site, rv, why);
}

void not_ready(const char* name) noexcept {
  std::lock_guard lock(g_log_mutex);
  std::fprintf(stderr, "[%s] not ready\n", name);
}

void start_failure(const char* name, const char* what, const char* why) noexcept {
  std::lock_guard lock(g_log_mutex);
  if (why != nullptr && why[0] != '\0') {
    std::fprintf(stderr, "[%s] %s: %s\n", name, what, why);
  } else {
    std::fprintf(stderr, "[%s] %s\n", name, what);
  }
}

}  // namespace zebp11

void P11_ForgetParentLog() noexcept { zebp11::renew(zebp11::g_log_mutex); }
