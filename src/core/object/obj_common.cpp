// Buffers and checks shared by the object, session-object and persistency
// calls.
#include "object_internal.h"

namespace zeb::core {

// Releasing the old block first means a failed reset leaves the buffer empty, not holding the
// previous one. A zero request still gets one zeroed byte, as object_alloc allocates, so size() is
// 1 and data() is non-null.
bool ObjBuf::reset(size_t n) {
  release();
  if (n > kMaxObjectLen) return false;
  auto* p = static_cast<uint8_t*>(object_alloc(n));
  if (p == nullptr) return false;
  std::memset(p, 0, n == 0 ? 1 : n);
  p_ = p;
  n_ = n == 0 ? 1 : n;
  return true;
}

void ObjBuf::release() noexcept {
  free_wiped(p_, n_);
  p_ = nullptr;
  n_ = 0;
}

uint32_t user_session(const SessionRef& held, VRK_SESSION_CTX** ctx) noexcept {
  VRK_SESSION_CTX* c = held.get();
  if (c == nullptr) return VRK_ERR_SESSION_HANDLE;
  if (c->SessStatus != VRK_SESS_TOKENUSER_LOGIN) return VRK_ERR_USER_NOT_LOGGED_IN;
  *ctx = c;
  return VRK_OK;
}

PERSISTENCY_INPUT sto_input(const VRK_SESSION_CTX& ctx) noexcept {
  PERSISTENCY_INPUT in;
  SwStore_SetStoInput(ctx.hSe, ctx.HsmSn, ctx.TknId, &in);
  return in;
}

// Copies up to the first zero byte, capped at width, and pads the rest with zeros: width 4 and src
// "ab" give a, b, 0, 0. A null src leaves the whole field zero.
void copy_field(uint8_t* dst, const uint8_t* src, size_t width) noexcept {
  std::memset(dst, 0, width);
  if (src == nullptr) return;
  size_t n = 0;
  while (n < width && src[n] != 0) ++n;
  std::memcpy(dst, src, n);
}

}  // namespace zeb::core
