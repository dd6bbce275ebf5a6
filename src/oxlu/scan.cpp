// Line scanners (see oxlu/scan.h).
#include "oxlu/scan.h"

#include <cstring>

namespace oxlu {

// Returns the text just past `keyword` when `buffer` begins with it, else nullptr; a null buffer
// and a null or empty keyword never match. Example: buffer "port=80" with keyword "port=" gives
// "80".
const char* value_after(const char* buffer, const char* keyword) {
  if (buffer == nullptr || keyword == nullptr || keyword[0] == '\0') return nullptr;
  const size_t k = std::strlen(keyword);
  // strncmp stops at the first difference, so a buffer shorter than the keyword fails at its
  // terminator instead of being read past it.
  return std::strncmp(buffer, keyword, k) == 0 ? buffer + k : nullptr;
}

// Skips C whitespace, takes one optional sign, then reads digits up to the first non-digit; no
// digits gives 0. `s` must not be null.
int64_t parse_decimal(const char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\v' || *s == '\f' || *s == '\r') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  uint64_t v = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX);
  for (; *s >= '0' && *s <= '9'; ++s) {
    const unsigned d = static_cast<unsigned>(*s - '0');
    // Saturates instead of wrapping: v exceeds (kLimit - d) / 10 exactly when v * 10 + d would
    // pass INT64_MAX, and once there every further digit keeps it there.
    v = v > (kLimit - d) / 10 ? kLimit : v * 10 + d;
  }
  // The sign is applied after saturation, so results lie in [-INT64_MAX, INT64_MAX];
  // "-9999999999999999999" gives -INT64_MAX.
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Returns 1 when the keyword is absent or target is null, else 0. Copies the value to end of line
// with trailing blanks cut, then zero-pads to targetSize; "name=ab \n" with size 4 gives
// 'a','b',0,0.
int scan_word(const char* buffer, const char* keyword, uint8_t* target, size_t targetSize) {
  const char* v = value_after(buffer, keyword);
  if (v == nullptr || target == nullptr) return 1;
  size_t n = 0;
  while (v[n] != '\0' && v[n] != '\n') ++n;
  while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) --n;
  // Trimming comes first, so a long value keeps its first targetSize bytes with no terminator.
  if (n > targetSize) n = targetSize;
  std::memcpy(target, v, n);
  std::memset(target + n, 0, targetSize - n);
  return 0;
}

}  // namespace oxlu

using oxlu::parse_decimal;
using oxlu::value_after;

// Unlike scan_word, trailing blanks are kept, and the scan stops at targetSize, so no more than
// that many value bytes are read.
extern "C" int scan_char(const char* buffer, const char* keyword, uint8_t* target, size_t targetSize) {
  const char* v = value_after(buffer, keyword);
  if (v == nullptr || target == nullptr) return 1;
  size_t n = 0;
  while (n < targetSize && v[n] != '\0' && v[n] != '\n') ++n;
  std::memcpy(target, v, n);
  std::memset(target + n, 0, targetSize - n);
  return 0;
}

extern "C" int scan_uint8(const char* buffer, const char* keyword, uint8_t* target) {
  const char* v = value_after(buffer, keyword);
  if (v == nullptr || target == nullptr) return 1;
  *target = static_cast<uint8_t>(static_cast<uint64_t>(parse_decimal(v)));
  return 0;
}

extern "C" int scan_uint32(const char* buffer, const char* keyword, uint32_t* target) {
  const char* v = value_after(buffer, keyword);
  if (v == nullptr || target == nullptr) return 1;
  *target = static_cast<uint32_t>(static_cast<uint64_t>(parse_decimal(v)));
  return 0;
}

// The sw_ entry points forward their arguments unchanged to the matching scanners.
extern "C" int sw_scan_char(const char* buffer, const char* keyword, uint8_t* target, size_t targetSize) {
  return scan_char(buffer, keyword, target, targetSize);
}

extern "C" int sw_scan_uint8(const char* buffer, const char* keyword, uint8_t* target) {
  return scan_uint8(buffer, keyword, target);
}

extern "C" int sw_scan_uint32(const char* buffer, const char* keyword, uint32_t* target) {
  return scan_uint32(buffer, keyword, target);
}

extern "C" int sw_scan_int(const char* buffer, const char* keyword, int* target) {
  uint32_t v = 0;
  // On any failure *target is left untouched.
  if (target == nullptr || scan_uint32(buffer, keyword, &v) != 0) return 1;
  *target = static_cast<int>(v);
  return 0;
}
