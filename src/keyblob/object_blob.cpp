// Object blobs (see keyblob/object_blob.h).
#include "keyblob/object_blob.h"

#include <cstring>

#include "quarzel/port.h"
#include "zeb/vrk_records.h"

namespace keyblob {

// The framing every layer counts with (the store's file limit among them).
static_assert(kObjectOverhead == ZEB_OBJ_FRAME_LEN && kObjectMetaLen == sizeof(ZEB_DEVICE_OBJECT_META));

// Lays the object out as header, n context bytes, then the tag, for a total of n + kObjectOverhead
// bytes. The context may lie inside `object` itself.
uint32_t object_build(ObjectMac& mac, const ObjectCodes& codes, const uint8_t* meta, const uint8_t* context,
                      uint32_t n, uint8_t* object, uint32_t* object_len) {
  // Guards the length sum: n + kObjectOverhead must still fit in 32 bits.
  if (n > UINT32_MAX - kObjectOverhead) return codes.bad_length;
  // The header may lie in the blob being rebuilt: taken before any write.
  uint8_t head[kObjectMetaLen];
  std::memcpy(head, meta, kObjectMetaLen);
  uint8_t tag[kObjectMacLen];
  // The tag is computed before anything is written, while the context is still intact.
  if (const uint32_t rv = mac.compute(head, context, n, tag); rv != 0) return rv;
  // memmove, because the context may overlap its new place in `object`.
  if (n != 0) std::memmove(object + kObjectMetaLen, context, n);
  std::memcpy(object, head, kObjectMetaLen);
  std::memcpy(object + kObjectMetaLen + n, tag, kObjectMacLen);
  *object_len = n + kObjectOverhead;
  return 0;
}

uint32_t object_check(ObjectMac& mac, const ObjectCodes& codes, const uint8_t* object, uint32_t object_len) {
  // Anything shorter than the framing alone is refused.
  if (object_len < kObjectOverhead) return codes.bad_length;
  const uint32_t n = object_len - kObjectOverhead;
  uint8_t tag[kObjectMacLen];
  if (const uint32_t rv = mac.compute(object, object + kObjectMetaLen, n, tag); rv != 0) return rv;
  // The recomputed tag is compared in constant time, and a difference gives codes.mismatch.
  return quarzel::ct_equal(tag, object + kObjectMetaLen + n, kObjectMacLen) ? 0 : codes.mismatch;
}

uint32_t object_divide(ObjectMac& mac, const ObjectCodes& codes, const uint8_t* object, uint32_t object_len,
                       uint8_t* meta, uint8_t* context, uint32_t* context_len) {
  // Verifies first, so nothing is written for a blob whose tag fails.
  if (const uint32_t rv = object_check(mac, codes, object, object_len); rv != 0) return rv;
  uint8_t head[kObjectMetaLen];
  std::memcpy(head, object, kObjectMetaLen);
  if (context_len != nullptr) {
    const uint32_t n = object_len - kObjectOverhead;
    // memmove, because `context` may alias the object's own body.
    if (n != 0) std::memmove(context, object + kObjectMetaLen, n);
    *context_len = n;
  }
  // The header comes from the copy taken before the context was moved, so an overlapping move
  // cannot alter it.
  if (meta != nullptr) std::memcpy(meta, head, kObjectMetaLen);
  return 0;
}

// Verifies the current tag, then retags the unchanged body under the new header. The length stays
// the same.
uint32_t object_update_meta(ObjectMac& mac, const ObjectCodes& codes, uint8_t* object, uint32_t object_len,
                            const uint8_t* meta) {
  if (const uint32_t rv = object_check(mac, codes, object, object_len); rv != 0) return rv;
  const uint32_t n = object_len - kObjectOverhead;
  uint8_t head[kObjectMetaLen];
  std::memcpy(head, meta, kObjectMetaLen);
  uint8_t tag[kObjectMacLen];
  if (const uint32_t rv = mac.compute(head, object + kObjectMetaLen, n, tag); rv != 0) return rv;
  std::memcpy(object, head, kObjectMetaLen);
  std::memcpy(object + kObjectMetaLen + n, tag, kObjectMacLen);
  return 0;
}

}  // namespace keyblob
