#include "digest.h"

#include <cstdint>

#include "quarzel/hash.h"

namespace swhsm {

bool sha256(const uint8_t* data, size_t len, uint8_t (&out)[32]) {
  static constexpr uint8_t kNothing[1] = {};  // the hash wants bytes to point at, even none
  if (len > UINT32_MAX) return false;
  uint32_t n = sizeof out;
  return hash_onestep(HASH_TYPE_SHA2_256, static_cast<uint32_t>(len), len == 0 ? kNothing : data, &n, out) == 0 &&
         n == sizeof out;
}

}  // namespace swhsm
