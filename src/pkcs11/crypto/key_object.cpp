#include "crypto/key_object.h"

#include <zeb/vrk_object.h>

#include "frame/p11_log.h"
#include "object/p11_object.h"

#include <cstring>

namespace zebp11::crypto {

namespace {

// A key that could not be read (damaged, or a file not opened): named on
// the failure line, once.
CK_RV named(CK_RV rv) {
  zebp11::red_line(ZEBP11_SITE, rv);
  return rv;
}

// The look for the key failed: a handle that names no object is no key;
// the session's own refusals pass on unchanged; any other failure (a
// damaged object, a file not opened for want of descriptors, a device out
// of reach) is the call's, named, never a key gone.
CK_RV lookup_failure(int rv) {
  const auto core = static_cast<uint32_t>(rv);
  const auto code = static_cast<CK_RV>(core);
  if (P11_NamesNoObject(core)) return CKR_KEY_HANDLE_INVALID;
  if (code == CKR_USER_NOT_LOGGED_IN || code == CKR_SESSION_HANDLE_INVALID) return code;
  return named(code);
}

// A read of the key `h` that failed with `rv`: a key another process (or
// thread) destroyed since it was found names no key now; one still there
// failed to be read, for the reason named.
CK_RV read_failure(VRK_HANDLE vrk, VRK_UINT32 h, int rv) {
  VRK_UCHAR span = 0;
  if (const int gone = VRK_GetObjectLifeSpan(vrk, h, &span); gone != 0) return lookup_failure(gone);
  return named(static_cast<CK_RV>(static_cast<uint32_t>(rv)));
}

}  // namespace

CK_RV KeyObject::load(VRK_HANDLE vrk, CK_OBJECT_HANDLE hKey) {
  if (hKey == CK_INVALID_HANDLE || hKey > UINT32_MAX) return CKR_KEY_HANDLE_INVALID;
  const auto h = static_cast<VRK_UINT32>(hKey);
  VRK_UCHAR span = 0;
  if (int rv = VRK_GetObjectLifeSpan(vrk, h, &span); rv != 0) return lookup_failure(rv);
  const bool session = span == VRK_OBJ_SESSION;
  VRK_UINT32 len = 0;
  int rv = session ? VRK_GetSessionObjectSize(vrk, h, &len) : VRK_GetObjectSize(vrk, h, &len);
  if (rv != 0) return read_failure(vrk, h, rv);
  // A token key comes back re-wrapped under the session key, which may
  // change its length: one retry at the length the core names.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bytes_.assign(len, 0);
    VRK_UINT32 got = len;
    rv = session ? VRK_GetSessionObject(vrk, h, bytes_.data(), &got) : VRK_GetObject(vrk, h, bytes_.data(), &got);
    if (rv == static_cast<int>(CKR_BUFFER_TOO_SMALL) && got > len) {
      len = got;
      continue;
    }
    if (rv == VRK_ERR_DEVICE) return named(CKR_DEVICE_ERROR);
    if (rv != 0) return read_failure(vrk, h, rv);
    bytes_.resize(got);
    break;
  }
  if (rv != 0) return CKR_GENERAL_ERROR;
  if (bytes_.size() < VRK_OBJ_OVERHEAD) return CKR_KEY_HANDLE_INVALID;
  // The header leads the object. Its integrity tag is checked by the core
  // call that takes the key out, so it is not checked twice here.
  std::memcpy(&meta_, bytes_.data(), sizeof meta_);
  return CKR_OK;
}

}  // namespace zebp11::crypto
