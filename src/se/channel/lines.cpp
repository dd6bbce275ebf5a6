// The back end's lines on standard error, and the lines a command's caller
// holds back until it knows whether they tell a failure at all.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "se/frame.h"

namespace {

// What one thread holds: room for the lines of a few failed commands; a
// line past it is cut short.
constexpr size_t kHeldRoom = 2048;
struct Held {
  int depth = 0;
  size_t len = 0;
  char text[kHeldRoom];
};
thread_local Held t_held;

}  // namespace

void se_line(const char* format, ...) {
  Held& h = t_held;
  std::va_list args;
  va_start(args, format);
  if (h.depth == 0) {
    std::vfprintf(stderr, format, args);
  } else if (h.len + 1 < kHeldRoom) {
    const int n = std::vsnprintf(h.text + h.len, kHeldRoom - h.len, format, args);
    if (n > 0) h.len = std::min(h.len + static_cast<size_t>(n), kHeldRoom - 1);
  }
  va_end(args);
}

SeHeldLines::SeHeldLines() noexcept : begin_(t_held.len) { ++t_held.depth; }

SeHeldLines::~SeHeldLines() {
  Held& h = t_held;
  if (dropped_) h.len = begin_;
  if (--h.depth != 0) return;  // the outermost holder writes them
  if (h.len != 0) (void)std::fwrite(h.text, 1, h.len, stderr);
  h.len = 0;
}
