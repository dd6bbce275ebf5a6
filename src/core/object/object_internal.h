// Internals of the core's object layers: the session-object slot store
// (SwSess_*), the store helpers (SwStore_*) and the buffers they share.
#pragma once

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core_internal.h"
#include "quarzel/port.h"
#include "zeb/object_layers.h"
#include "zeb/vrk_object.h"

namespace zeb::core {

// Largest object (or context) the core handles: the largest value framed,
// and a bound on what a bad length can make it allocate.
inline constexpr size_t kMaxObjectLen = size_t{ZEB_OBJ_VALUE_MAX} + VRK_OBJ_OVERHEAD;

// A heap buffer for an object or a context, wiped before it is freed (it may
// hold key blobs). malloc-backed, so that ownership can pass to a slot.
class ObjBuf {
 public:
  ObjBuf() = default;
  explicit ObjBuf(size_t n) { (void)reset(n); }  // callers test operator bool
  ~ObjBuf() { release(); }
  ObjBuf(const ObjBuf&) = delete;
  ObjBuf& operator=(const ObjBuf&) = delete;
  // A fresh zeroed buffer of n bytes (at least one); false when none or when
  // n exceeds kMaxObjectLen.
  [[nodiscard]] bool reset(size_t n);
  uint8_t* data() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the block over (the caller frees it).
  uint8_t* take() noexcept {
    uint8_t* p = p_;
    p_ = nullptr;
    n_ = 0;
    return p;
  }
  void release() noexcept;

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// Wipes and frees a malloc block of n bytes.
void free_wiped(void* p, size_t n) noexcept;

// The allocator behind every object buffer (a test seam may make it fail).
void* object_alloc(size_t n) noexcept;

// The held session if its status is exactly token user: 0 with *ctx set,
// 179 or 257.
[[nodiscard]] uint32_t user_session(const SessionRef& held, VRK_SESSION_CTX** ctx) noexcept;

// The store addressing record of a session's token.
PERSISTENCY_INPUT sto_input(const VRK_SESSION_CTX& ctx) noexcept;

// The first buffer for reading a stored object: more than any EC or
// RSA-2048 key object takes.
inline constexpr uint32_t kFirstReadLen = 4096;

// Reads a stored object into `out` (its length to *len): into a first
// buffer, and when the object is larger, once more into one of its size
// (twice, should another process replace it by a larger one in between).
// A failure is the store's code, that of the object's size first.
[[nodiscard]] uint32_t read_stored(PERSISTENCY_INPUT* in, uint32_t index, ObjBuf* out, uint32_t* len);

// A stored object the device refuses (its integrity tag fails, or it is too
// short to carry one) is damaged: the software store names its file, and
// the caller is told CKR_DEVICE_ERROR whatever the damage. Any other code is
// returned as it is.
[[nodiscard]] uint32_t stored_object_refused(PERSISTENCY_INPUT* in, uint32_t index, uint32_t rv) noexcept;

// Fills a header as the core builds every object (no argument checks).
void SwObj_SetObjMeta(uint8_t ObjMac, uint8_t ObjEnc, const VRK_TOKEN_ID* pTknId, const uint8_t* pObjId,
                      const uint8_t* pObjLabel, uint8_t ObjType, uint8_t ObjKeyAlgo, uint32_t u32ObjExtIndex,
                      uint64_t u64ObjKeyUsage, uint32_t u32DataLen, VRK_OBJECT_META* m);

// True for the object types whose context is a key blob (secret, private).
[[nodiscard]] constexpr bool is_wrapped_type(uint8_t type) noexcept {
  return type == VRK_OBJ_SECRETKEY || type == VRK_OBJ_PRIVATEKEY;
}

// Text fields: up to the first zero byte and at most `width`, zero-padded.
void copy_field(uint8_t* dst, const uint8_t* src, size_t width) noexcept;

}  // namespace zeb::core
