// Notices to the operator (see oxlu/notice.h).
#include "oxlu/notice.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>

#include "oxlu/process.h"

namespace {

// The notices said since the last start-up, by their texts' hashes: a few
// per damaged file at most, and any beyond the room are said again.
std::mutex g_notice_mutex;
uint64_t g_notices_said[64];
size_t g_notice_count = 0;

uint64_t text_hash(const char* s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (; *s != '\0'; ++s) h = (h ^ static_cast<uint8_t>(*s)) * 1099511628211ull;
  return h;
}

}  // namespace

extern "C" void oxlu_notice(const char* fmt, ...) {
  if (fmt == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  const uint64_t h = text_hash(text);
  {
    const std::lock_guard<std::mutex> guard(g_notice_mutex);
    for (size_t i = 0; i < g_notice_count; ++i) {
      if (g_notices_said[i] == h) return;
    }
    if (g_notice_count < std::size(g_notices_said)) g_notices_said[g_notice_count++] = h;
  }
  std::fprintf(stderr, "%s\n", text);
}

extern "C" void oxlu_forget_notices() {
  const std::lock_guard<std::mutex> guard(g_notice_mutex);
  g_notice_count = 0;
}

extern "C" void oxlu_forget_parent_notices() { oxlu::renew(g_notice_mutex); }
