// This thread's file error (see oxlu_file_error in oxlu/file.h).
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "file_internal.h"

using namespace oxlu::internal;

namespace {

// The last failure of this thread's file access that the system gave a
// reason for (oxlu_file_error).
struct FileError {
  const char* what = nullptr;  // "read", "write", "replace"
  char path[PATH_MAX] = {};    // for kProblem: the whole text
  int err = 0;
};
thread_local FileError t_file_error;

// The `what` of a file that stayed locked by another holder for the whole
// wait: it is named with that reason, not the system's.
constexpr char kBusy[] = "lock";
// The `what` of a refusal its finder worded whole (oxlu_note_problem).
constexpr char kProblem[] = "problem";

void note_path(const char* what, const char* path, int err) {
  t_file_error.what = what;
  const size_t n = strnlen(path, sizeof t_file_error.path - 1);
  std::memcpy(t_file_error.path, path, n);
  t_file_error.path[n] = '\0';
  t_file_error.err = err;
}

}  // namespace

namespace oxlu::internal {

void note_failure(const char* what, const char* path) {
  const int err = errno;
  if (err == 0 || path == nullptr) return;
  note_path(what, path, err);
  errno = err;
}

void note_busy(const char* path) {
  if (path != nullptr) note_path(kBusy, path, EWOULDBLOCK);
}
}  // namespace oxlu::internal

namespace oxlu {

KeepFileError::KeepFileError() noexcept : what_(t_file_error.what), err_(t_file_error.err) {
  static_assert(sizeof path_ >= sizeof t_file_error.path);
  if (what_ != nullptr) std::memcpy(path_, t_file_error.path, sizeof t_file_error.path);
}

KeepFileError::~KeepFileError() {
  t_file_error.what = what_;
  t_file_error.err = err_;
  if (what_ != nullptr) std::memcpy(t_file_error.path, path_, sizeof t_file_error.path);
}

}  // namespace oxlu

extern "C" size_t oxlu_file_error(char* text, size_t cap) {
  if (text == nullptr || cap == 0) return 0;
  const FileError& e = t_file_error;
  if (e.what == nullptr) {
    text[0] = '\0';
    return 0;
  }
  char reason[128];
  const char* why = ::strerror_r(e.err, reason, sizeof reason);  // GNU: may return a static text
  const int n = e.what == kProblem ? std::snprintf(text, cap, "%s", e.path)
                : e.what == kBusy ? std::snprintf(text, cap, "%s is locked by another process (waited %d s)", e.path,
                                                  OXLU_BUSY_WAIT_MS / 1000)
                                  : std::snprintf(text, cap, "cannot %s %s: %s", e.what, e.path, why);
  if (n < 0) {
    text[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
}

extern "C" bool oxlu_file_error_out_of_descriptors() {
  const FileError& e = t_file_error;
  return e.what != nullptr && e.what != kProblem && e.what != kBusy && (e.err == EMFILE || e.err == ENFILE);
}

extern "C" void oxlu_clear_file_error() { t_file_error.what = nullptr; }

extern "C" void oxlu_note_file_error(const char* what, const char* path, int err) {
  if (what == nullptr) return;
  const int saved = errno;
  errno = err;
  note_failure(what, path);
  errno = saved;
}

extern "C" void oxlu_note_problem(const char* fmt, ...) {
  if (fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(t_file_error.path, sizeof t_file_error.path, fmt, ap);
  va_end(ap);
  if (n < 0) t_file_error.path[0] = '\0';
  t_file_error.what = kProblem;
  t_file_error.err = 0;
}
