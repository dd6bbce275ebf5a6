// The SHA-256 the software HSM's change records keep of the files a change
// writes, so that settling it removes those files and no other ones.
#pragma once

#include <cstddef>
#include <cstdint>

namespace swhsm {

// SHA-256 of `len` bytes (none: `data` may be null). False when the hash
// cannot be had.
[[nodiscard]] bool sha256(const uint8_t* data, size_t len, uint8_t (&out)[32]);

}  // namespace swhsm
