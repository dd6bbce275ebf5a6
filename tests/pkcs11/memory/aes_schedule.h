// The AES-256 key schedule of FIPS 197 §5.2, as the secrets derived from a
// key that an AES implementation keeps: the 15 encryption round keys, and the
// 13 inner decryption round keys of the equivalent inverse cipher (§5.3.5,
// InvMixColumns applied), 16 bytes each.
#pragma once

#include "support/hex.h"

namespace zt {

// The encryption round keys 0..14, then InvMixColumns of round keys 1..13.
Bytes aes256_round_keys(const Bytes& key);

}  // namespace zt
