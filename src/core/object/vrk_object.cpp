// The object model: key algorithms, headers, object buffers, the device's
// object operations behind the session checks, and object life spans.
#include <iterator>

#include "object_internal.h"

using namespace zeb::core;

namespace {

// One row of kKeyAlgos: SwObj_GetObjKeyAlgo matches input exactly and reports algo, the core's
// one-byte algorithm code.
struct AlgoMap {
  uint32_t input;
  uint8_t algo;
};

// Cipher types, hash types, curve ids and RSA modulus sizes.
constexpr AlgoMap kKeyAlgos[] = {
    {1, VRK_KEY_AES128},          {2, VRK_KEY_AES192},         {3, VRK_KEY_AES256},
    {4, VRK_KEY_SHA1_HMAC},       {8, VRK_KEY_SHA224_HMAC},    {9, VRK_KEY_SHA256_HMAC},
    {10, VRK_KEY_SHA384_HMAC},    {11, VRK_KEY_SHA512_HMAC},   {18, VRK_KEY_EC_NIST256},
    {19, VRK_KEY_EC_NIST384},     {20, VRK_KEY_EC_NIST521},    {32, VRK_KEY_EC_SECP192K1},
    {33, VRK_KEY_EC_SECP224K1},   {34, VRK_KEY_EC_SECP256K1},  {67, VRK_KEY_EC_BP256R1},
    {69, VRK_KEY_EC_BP384R1},     {70, VRK_KEY_EC_BP512R1},    {1024, VRK_KEY_RSA1024},
    {2048, VRK_KEY_RSA2048},      {3072, VRK_KEY_RSA3072},     {4096, VRK_KEY_RSA4096},
};

// Device failures of the plain object calls are reported as 6, but for the
// device's refusal of the session (a secure element whose token was deleted
// or reset meanwhile): that is the session's end, said as such.
int as_failed(uint32_t rv) {
  // VRK_OK and the session's refusal keep their own codes; any other value, such as a device's
  // buffer-size code, is folded into VRK_ERR_FAILED.
  if (rv == VRK_OK || rv == VRK_ERR_SESSION_HANDLE) return static_cast<int>(rv);
  return static_cast<int>(VRK_ERR_FAILED);
}

}  // namespace

namespace zeb::core {

// Fills a header as the core builds every object (no argument checks).
void SwObj_SetObjMeta(uint8_t ObjMac, uint8_t ObjEnc, const VRK_TOKEN_ID* pTknId, const uint8_t* pObjId,
                      const uint8_t* pObjLabel, uint8_t ObjType, uint8_t ObjKeyAlgo, uint32_t u32ObjExtIndex,
                      uint64_t u64ObjKeyUsage, uint32_t u32DataLen, VRK_OBJECT_META* m) {
  // Zeroing the whole header first clears every byte not set below, so equal arguments give
  // byte-equal headers. The version is always 1.0, and copy_field pads each text field, so a null
  // pTknId leaves the token ID all zeros.
  std::memset(m, 0, sizeof *m);
  m->Version[0] = 1;
  m->Version[1] = 0;
  m->ObjMac = ObjMac;
  m->ObjEnc = ObjEnc;
  copy_field(m->TknId, pTknId, sizeof m->TknId);
  copy_field(m->ObjId, pObjId, sizeof m->ObjId);
  copy_field(m->ObjLabel, pObjLabel, sizeof m->ObjLabel);
  m->ObjType = ObjType;
  m->ObjKeyAlgo = ObjKeyAlgo;
  m->u32ObjExtIndex = u32ObjExtIndex;
  m->u64ObjKeyUsage = u64ObjKeyUsage;
  m->u32DataLen = u32DataLen;
}

}  // namespace zeb::core

extern "C" {

// Linear search in table order, where the first row whose input equals u32KeyAlgo wins. For
// example, 2048 yields VRK_KEY_RSA2048, while 5 matches no row, so the output becomes VRK_KEY_NONE
// and VRK_ERR_KEY_ALGO is returned.
uint32_t SwObj_GetObjKeyAlgo(uint32_t u32KeyAlgo, uint8_t* pObjKeyAlgo) {
  for (const auto& m : kKeyAlgos) {
    if (m.input == u32KeyAlgo) {
      *pObjKeyAlgo = m.algo;
      return VRK_OK;
    }
  }
  *pObjKeyAlgo = VRK_KEY_NONE;
  return VRK_ERR_KEY_ALGO;
}

// The output is written even on failure, as VRK_KEY_NONE widened to 32 bits, so callers must test
// the return code, not the value.
VRK_RV VRK_GetObjKeyAlgo(VRK_UINT32 u32KeyAlgo, VRK_UINT32_PTR pu32ObjKeyAlgo) {
  if (pu32ObjKeyAlgo == nullptr) return VRK_ERR_ARGUMENTS;
  uint8_t algo = VRK_KEY_NONE;
  const uint32_t rv = SwObj_GetObjKeyAlgo(u32KeyAlgo, &algo);
  *pu32ObjKeyAlgo = algo;
  return static_cast<int>(rv);
}

VRK_RV VRK_AllocObject(VRK_UINT32 u32ContextLen, VRK_UCHAR_PTR* pObject) {
  if (pObject == nullptr) return VRK_ERR_ARGUMENTS;
  // Guards the 32-bit sum: a context length above UINT32_MAX minus the overhead fails before any
  // allocation. The block comes from object_alloc uncleared, and on success the caller owns it.
  if (u32ContextLen > UINT32_MAX - VRK_OBJ_OVERHEAD) return VRK_ERR_FAILED;
  auto* p = static_cast<uint8_t*>(object_alloc(size_t{u32ContextLen} + VRK_OBJ_OVERHEAD));
  if (p == nullptr) return VRK_ERR_FAILED;
  *pObject = p;
  return VRK_OK;
}

VRK_RV VRK_SetObjMeta(VRK_UCHAR ObjMac, VRK_UCHAR ObjEnc, VRK_TOKEN_ID* pTknId, VRK_UCHAR_PTR pObjId,
                      VRK_UCHAR_PTR pObjLabel, VRK_UCHAR ObjType, VRK_UCHAR ObjKeyAlgo, VRK_UINT32 u32ObjExtIndex,
                      VRK_UINT64 u64ObjKeyUsage, VRK_UINT32 u32DataLen, VRK_OBJECT_META_PTR pObjMeta) {
  // The ID and label are tested before the header pointer, so an empty ID with a null pObjMeta
  // reports VRK_ERR_EMPTY_ID, not VRK_ERR_ARGUMENTS.
  if (pObjId == nullptr || pObjId[0] == 0) return VRK_ERR_EMPTY_ID;
  if (pObjLabel == nullptr || pObjLabel[0] == 0) return VRK_ERR_EMPTY_ID;
  if (pObjMeta == nullptr) return VRK_ERR_ARGUMENTS;
  SwObj_SetObjMeta(ObjMac, ObjEnc, pTknId, pObjId, pObjLabel, ObjType, ObjKeyAlgo, u32ObjExtIndex, u64ObjKeyUsage,
                   u32DataLen, pObjMeta);
  return VRK_OK;
}

VRK_RV VRK_SetObject(VRK_HANDLE hSession, VRK_OBJECT_META_PTR pObjMeta, VRK_UCHAR_PTR pObjContext,
                     VRK_UINT32 u32ObjContextLen, VRK_UCHAR_PTR pObject, VRK_UINT32_PTR pu32ObjectLen) {
  VRK_SESSION_CTX* ctx = nullptr;
  const SessionRef held(hSession);
  // The session check comes before the pointer checks, so a bad handle or a session not logged in
  // as token user is reported even when every pointer is null.
  if (uint32_t rv = user_session(held, &ctx); rv != VRK_OK) return static_cast<int>(rv);
  if (pObjMeta == nullptr || pObject == nullptr || pu32ObjectLen == nullptr) return VRK_ERR_ARGUMENTS;
  return as_failed(DA_SetObject(ctx->hSe, pObjMeta, pObjContext, u32ObjContextLen, pObject, pu32ObjectLen));
}

VRK_RV VRK_GetObjMetaPtr(VRK_HANDLE hSession, VRK_UCHAR_PTR pObject, VRK_UINT32 u32ObjectLen,
                         VRK_OBJECT_META_PTR pObjMeta) {
  VRK_SESSION_CTX* ctx = nullptr;
  const SessionRef held(hSession);
  if (uint32_t rv = user_session(held, &ctx); rv != VRK_OK) return static_cast<int>(rv);
  if (pObject == nullptr || pObjMeta == nullptr) return VRK_ERR_ARGUMENTS;
  uint32_t rv = DA_GetObjMetaPtr(ctx->hSe, pObject, u32ObjectLen, pObjMeta);
  return as_failed(rv);
}

VRK_RV VRK_DivideObject(VRK_HANDLE hSession, VRK_UCHAR_PTR pObject, VRK_UINT32 u32ObjectLen,
                        VRK_OBJECT_META_PTR pObjMeta, VRK_UCHAR_PTR pObjContext, VRK_UINT32_PTR pu32KeyObjectLen) {
  VRK_SESSION_CTX* ctx = nullptr;
  const SessionRef held(hSession);
  if (uint32_t rv = user_session(held, &ctx); rv != VRK_OK) return static_cast<int>(rv);
  if (pObject == nullptr || pObjMeta == nullptr || pObjContext == nullptr || pu32KeyObjectLen == nullptr) {
    return VRK_ERR_ARGUMENTS;
  }
  // The caller sized its context buffer from the header: take the context
  // apart in a buffer of our own and hand over no more than the header says.
  ObjBuf work;
  // The work buffer takes the whole object length, which bounds what the device can put out of it.
  // A length above kMaxObjectLen or a failed allocation gives VRK_ERR_FAILED.
  if (!work.reset(u32ObjectLen)) return VRK_ERR_FAILED;
  VRK_OBJECT_META meta;
  uint32_t n = 0;
  if (const uint32_t rv = DA_DivideObj(ctx->hSe, pObject, u32ObjectLen, &meta, work.data(), &n); rv != VRK_OK) {
    return as_failed(rv);
  }
  // A context longer than the header's u32DataLen is refused before anything is copied: with
  // u32DataLen 32 and n 48 the caller's buffers stay untouched. On every return the work buffer is
  // wiped as it is freed.
  if (n > meta.u32DataLen) return VRK_ERR_FAILED;
  std::memcpy(pObjContext, work.data(), n);
  *pObjMeta = meta;
  *pu32KeyObjectLen = n;
  return VRK_OK;
}

// Same checks and result as VRK_DivideObject, but the header goes into a local and is dropped;
// only the context and its length reach the caller.
VRK_RV VRK_GetObjCtxPtr(VRK_HANDLE hSession, VRK_UCHAR_PTR pObject, VRK_UINT32 u32ObjectLen, VRK_UCHAR_PTR pObjContext,
                        VRK_UINT32_PTR pu32ObjContextLen) {
  VRK_OBJECT_META meta;
  return VRK_DivideObject(hSession, pObject, u32ObjectLen, &meta, pObjContext, pu32ObjContextLen);
}

VRK_RV VRK_CheckObject(VRK_HANDLE hSession, VRK_UCHAR_PTR pObject, VRK_UINT32 u32ObjectLen) {
  VRK_SESSION_CTX* ctx = nullptr;
  const SessionRef held(hSession);
  if (uint32_t rv = user_session(held, &ctx); rv != VRK_OK) return static_cast<int>(rv);
  // No object is shorter than its header and tag: refused here for every
  // device alike.
  if (pObject == nullptr || u32ObjectLen < VRK_OBJ_OVERHEAD) return VRK_ERR_ARGUMENTS;
  // The device's code is returned as it is, not through as_failed, so a failed check keeps its own
  // code instead of becoming VRK_ERR_FAILED.
  return static_cast<int>(DA_CheckObjMAC(ctx->hSe, pObject, u32ObjectLen));
}

VRK_RV VRK_UpdObjectMeta(VRK_HANDLE hSession, VRK_UCHAR_PTR pObject, VRK_UINT32 objectLen,
                         VRK_OBJECT_META_PTR pUpdatedmeta) {
  VRK_SESSION_CTX* ctx = nullptr;
  const SessionRef held(hSession);
  if (uint32_t rv = user_session(held, &ctx); rv != VRK_OK) return static_cast<int>(rv);
  // No pointer or length checks here: both go to the device call as given, and its code is
  // returned unchanged.
  return static_cast<int>(DA_UpdateObjectMeta(ctx->hSe, pObject, objectLen, pUpdatedmeta));
}

VRK_RV VRK_GetObjectLifeSpan(VRK_HANDLE hSession, VRK_UINT32 u32ObjectIndex, VRK_UCHAR_PTR pObjLifespan) {
  VRK_SESSION_CTX* ctx = nullptr;
  const SessionRef held(hSession);
  if (uint32_t rv = user_session(held, &ctx); rv != VRK_OK) return static_cast<int>(rv);
  if (pObjLifespan == nullptr) return VRK_ERR_ARGUMENTS;
  // This bit marks a session-object handle, looked up in the session slots. Any other index is
  // looked up in the token store. On failure *pObjLifespan is left as it was.
  if (u32ObjectIndex & VRK_SESS_OBJ_HANDLE_BASE) {
    const uint32_t rv = SwSess_CheckSessionObjectExists(hSession, u32ObjectIndex);
    if (rv != VRK_OK) return static_cast<int>(rv);
    *pObjLifespan = VRK_OBJ_SESSION;
    return VRK_OK;
  }
  // A stored object of size zero counts as absent, or as damaged for the software store, so only a
  // non-empty stored object reports VRK_OBJ_TOKEN.
  const uint32_t rv = SwStore_CheckObjectExist(hSession, u32ObjectIndex);
  if (rv != VRK_OK) return static_cast<int>(rv);
  *pObjLifespan = VRK_OBJ_TOKEN;
  return VRK_OK;
}

}  // extern "C"
