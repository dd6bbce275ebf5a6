// Object creation from a template, and destruction.
#include <cstring>

#include "frame/p11_frame.h"
#include "object/attr_rules.h"
#include "object/object_internal.h"

namespace {

using zebp11::obj::Template;
using zebp11::obj::HeapBytes;

// What an object's data is built from.
struct Built {
  // The bytes the object is built from: the value itself for secret keys, certificates and data
  // objects, a blob the core builds for RSA keys and EC private keys, or the EC public key
  // record's own bytes.
  zeb::SecretBytes data;
  // When set, build_object hands the data to VRK_ImportRawKey instead of building the header
  // itself; set for secret keys and for EC and RSA private keys.
  bool wrap = false;  // a secret or private value: the core wraps it
};

// A missing CKA_EC_PARAMS gives CKR_TEMPLATE_INCOMPLETE; bytes that curve_by_oid finds no row for
// give CKR_CURVE_NOT_SUPPORTED, and *row is left null.
CK_RV ec_curve(const Template& t, const ec_oid_t** row) {
  const auto params = t.bytes(CKA_EC_PARAMS);
  if (!params) return CKR_TEMPLATE_INCOMPLETE;
  *row = zebp11::obj::curve_by_oid(*params);
  return *row != nullptr ? CKR_OK : CKR_CURVE_NOT_SUPPORTED;
}

// The core's refusals of a key import, as the module reports them.
struct ImportCode {
  VRK_RV core;
  CK_RV rv;
};
constexpr ImportCode kImportCodes[] = {
    {VRK_OK, CKR_OK},
    {VRK_ERR_KEY_SIZE, CKR_TEMPLATE_INCOMPLETE},
    {VRK_ERR_KEY_VALUE, CKR_ATTRIBUTE_VALUE_INVALID},
    {VRK_ERR_HOST_MEMORY, CKR_HOST_MEMORY},
};

CK_RV import_code(VRK_RV core) {
  for (const ImportCode& c : kImportCodes) {
    if (c.core == core) return c.rv;
  }
  // A core code absent from kImportCodes falls back to CKR_FUNCTION_FAILED.
  return CKR_FUNCTION_FAILED;
}

// Room for every raw blob the core builds (an RSA-4096 private key with its
// CRT components takes 2,820 bytes).
constexpr VRK_UINT32 kBlobRoom = 4096;

// A raw blob the core builds, into `out`.
template <class Build>
CK_RV blob_from_core(Build build, zeb::SecretBytes& out) {
  // The buffer is sized to the full room first, so the core can write up to kBlobRoom bytes; len
  // goes in as that room and comes back as the bytes written.
  out.assign(kBlobRoom, 0);
  VRK_UINT32 len = kBlobRoom;
  const VRK_RV rv = build(out.data(), &len);
  // On success the buffer shrinks to the written length; on any failure it is emptied, so no
  // partial blob is kept.
  out.resize(rv == VRK_OK ? len : 0);
  return import_code(rv);
}

// The object's data by class and key algorithm.
CK_RV build_data(const Template& t, uint8_t type, uint8_t algo, Built& out) {
  // Read once up front. Secret keys, EC private keys and the certificate and data path use it; RSA
  // keys and EC public keys ignore it.
  const auto value = t.bytes(CKA_VALUE);
  switch (type) {
    case VRK_OBJ_SECRETKEY: {
      // An empty CKA_VALUE is refused as well as a missing one.
      if (!value || value->empty()) return CKR_TEMPLATE_INCOMPLETE;
      // CKA_VALUE_LEN is optional, but if given it must equal the value's size: 16 with a 32-byte
      // value gives CKR_TEMPLATE_INCONSISTENT.
      if (const auto len = t.number(CKA_VALUE_LEN); len && *len != value->size()) return CKR_TEMPLATE_INCONSISTENT;
      out.data.assign(value->begin(), value->end());
      out.wrap = true;
      return CKR_OK;
    }
    case VRK_OBJ_PRIVATEKEY:
      // CKA_VALUE is checked before the curve, so a template lacking both reports
      // CKR_TEMPLATE_INCOMPLETE, not a curve error.
      if (zebp11::obj::is_ec_algo(algo)) {
        if (!value) return CKR_TEMPLATE_INCOMPLETE;
        const ec_oid_t* row = nullptr;
        if (const CK_RV rv = ec_curve(t, &row); rv != CKR_OK) return rv;
        out.wrap = true;
        return blob_from_core(
            [&](VRK_UCHAR_PTR blob, VRK_UINT32_PTR len) {
              return VRK_ECImportPrivateKey(static_cast<VRK_UCHAR>(row->ecc_curve_type), value->data(),
                                            static_cast<VRK_UINT32>(value->size()), blob, len);
            },
            out.data);
      }
      if (zebp11::obj::is_rsa_algo(algo)) {
        VRK_RSA_COMPONENTS c{};
        const auto get = [&](CK_ATTRIBUTE_TYPE a, const VRK_UCHAR** p, VRK_UINT32* n) {
          // A missing component is passed on as a null pointer with zero length rather than
          // refused here.
          const std::span<const uint8_t> v = t.bytes(a).value_or(std::span<const uint8_t>{});
          *p = v.data();
          *n = static_cast<VRK_UINT32>(v.size());
        };
        get(CKA_MODULUS, &c.n, &c.n_len);
        get(CKA_PUBLIC_EXPONENT, &c.e, &c.e_len);
        get(CKA_PRIVATE_EXPONENT, &c.d, &c.d_len);
        get(CKA_PRIME_1, &c.p, &c.p_len);
        get(CKA_PRIME_2, &c.q, &c.q_len);
        get(CKA_EXPONENT_1, &c.dp, &c.dp_len);
        get(CKA_EXPONENT_2, &c.dq, &c.dq_len);
        get(CKA_COEFFICIENT, &c.qinv, &c.qinv_len);
        // The only completeness check made here: the two primes must be given together or left out
        // together.
        if ((c.p_len == 0) != (c.q_len == 0)) return CKR_TEMPLATE_INCOMPLETE;
        out.wrap = true;
        return blob_from_core(
            [&](VRK_UCHAR_PTR blob, VRK_UINT32_PTR len) { return VRK_RSAImportPrivateKey(&c, blob, len); }, out.data);
      }
      // A private key whose algorithm is neither EC nor RSA is refused.
      return CKR_TEMPLATE_INCONSISTENT;
    case VRK_OBJ_PUBLICKEY:
      if (zebp11::obj::is_ec_algo(algo)) {
        const ec_oid_t* row = nullptr;
        if (const CK_RV rv = ec_curve(t, &row); rv != CKR_OK) return rv;
        // The curve is checked before the point, so an unknown curve is reported even when
        // CKA_EC_POINT is missing.
        const auto point = t.bytes(CKA_EC_POINT);
        if (!point) return CKR_TEMPLATE_INCOMPLETE;
        ZEBP11_EC_PUBKEY rec{};
        rec.grp_id = row->ecc_curve_type;
        if (const VRK_RV rv = VRK_DerQToECCPubKey(point->data(), static_cast<VRK_UINT32>(point->size()), &rec);
            rv != CKR_OK) {
          return rv;
        }
        // The record's bytes, cut to the length P11_EcPubKeyLength gives, become the data; wrap
        // stays false, so the public key takes the plain header path.
        const auto* p = reinterpret_cast<const uint8_t*>(&rec);
        out.data.assign(p, p + P11_EcPubKeyLength(rec));
        return CKR_OK;
      }
      if (zebp11::obj::is_rsa_algo(algo)) {
        const auto n = t.bytes(CKA_MODULUS);
        const auto e = t.bytes(CKA_PUBLIC_EXPONENT);
        // Both modulus and exponent are required; wrap stays false for the built blob.
        if (!n || !e) return CKR_TEMPLATE_INCOMPLETE;
        return blob_from_core(
            [&](VRK_UCHAR_PTR blob, VRK_UINT32_PTR len) {
              return VRK_RSAImportPublicKey(n->data(), static_cast<VRK_UINT32>(n->size()), e->data(),
                                            static_cast<VRK_UINT32>(e->size()), blob, len);
            },
            out.data);
      }
      return CKR_TEMPLATE_INCONSISTENT;
    case VRK_OBJ_CERTIFICATE:
      // Only X.509 is taken when a certificate type is given; a template without one passes.
      // Certificates then fall through and are stored like data objects.
      if (const auto ct = t.number(CKA_CERTIFICATE_TYPE); ct && *ct != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      [[fallthrough]];
    default:
      // Data objects, certificates and any other class are stored as their CKA_VALUE bytes as
      // given.
      if (!value) return CKR_TEMPLATE_INCOMPLETE;
      out.data.assign(value->begin(), value->end());
      return CKR_OK;
  }
}

// The finished object: plain data through the header the module builds;
// secret and private values wrapped by the core's raw-key import, then
// given the template's usage.
CK_RV build_object(VRK_HANDLE hVRK, const Built& b, uint8_t type, uint8_t algo, uint8_t* tkn_id, uint8_t* id,
                   uint8_t* label, VRK_UINT64 usage, HeapBytes& object, VRK_UINT32* len) {
  // The template's shape check bounds the data (kValueMax).
  const auto n = static_cast<VRK_UINT32>(b.data.size());
  // Import headroom: a provider's key blob may carry more than the key.
  const VRK_UINT32 cap = n + VRK_OBJ_OVERHEAD + 256;
  VRK_UCHAR_PTR buf = nullptr;
  // The core is asked for cap less its overhead, while len is given the full cap; object takes buf
  // through reset before any later step can fail.
  P11_TRY_CORE(VRK_AllocObject(cap - VRK_OBJ_OVERHEAD, &buf));
  object.reset(buf);
  *len = cap;
  // Plain path: the header is built here with the modes VRK_MAC_SHA_256 and VRK_ENC_CTR, no
  // extension, and the template's usage, then set around the data.
  if (!b.wrap) {
    VRK_OBJECT_META meta{};
    P11_TRY_CORE(VRK_SetObjMeta(VRK_MAC_SHA_256, VRK_ENC_CTR, tkn_id, id, label, type, algo, ZEB_OBJ_NO_EXTENSION, usage,
                                n, &meta));
    // len enters as the room of buf and leaves as the object's length, which P11_CreateObject
    // passes to the save.
    P11_TRY_CORE(VRK_SetObject(hVRK, &meta, const_cast<uint8_t*>(b.data.data()), n, buf, len));
    return CKR_OK;
  }
  // Wrapped path: the core builds the whole object from the raw key; tkn_id and usage are not
  // passed to it.
  P11_TRY_CORE(VRK_ImportRawKey(hVRK, const_cast<uint8_t*>(b.data.data()), n, algo, id, label, type, buf, len));
  VRK_OBJECT_META meta{};
  // The usage is set afterwards: the header is read back from the imported object, given the
  // template's usage and written again.
  P11_TRY_CORE(VRK_GetObjMetaPtr(hVRK, buf, *len, &meta));
  meta.u64ObjKeyUsage = usage;
  P11_TRY_CORE(VRK_UpdObjectMeta(hVRK, buf, *len, &meta));
  return CKR_OK;
}

}  // namespace

CK_RV P11_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_BBOOL istokenobj,
                       CK_OBJECT_HANDLE_PTR phObject) {
  // The output pointer is checked before any session or template work.
  if (phObject == nullptr) return CKR_ARGUMENTS_BAD;
  P11_TRY(P11_CheckTemplateShape(pTemplate, ulCount));
  VRK_HANDLE hVRK = 0;
  P11_TRY(P11_GetVRKSessionHdle(hSession, &hVRK));
  VRK_UINT64 ext = 0, usage = 0;
  P11_TRY(P11_CKAttrToVRKAttr(pTemplate, ulCount, &ext, &usage));
  // Each buffer is zeroed and one byte longer than its maximum length.
  uint8_t id[P11_ID_LEN + 1] = {};
  uint8_t label[P11_LABEL_MAX + 1] = {};
  P11_TRY(P11_GetObjectIDAndLabel(pTemplate, ulCount, id, label, nullptr, nullptr));
  uint8_t tkn_id[17] = {};
  P11_TRY(P11_GetVRKTokenId(hSession, tkn_id));
  // A template without CKA_CLASS makes a data object.
  CK_OBJECT_CLASS objclass = CKO_DATA;
  P11_TRY(P11_GetCommonAttribute(pTemplate, ulCount, &objclass, nullptr, nullptr));
  VRK_UCHAR type = 0;
  CK_BBOOL key = CK_FALSE;
  P11_TRY(P11_CKObjClassToVRKObjType(objclass, &type, &key));
  // Non-key classes keep VRK_KEY_NOTKEY; a key whose algorithm maps to VRK_KEY_NOTSUPPORT is
  // refused as incomplete.
  VRK_UCHAR algo = VRK_KEY_NOTKEY;
  if (key == CK_TRUE) {
    P11_TRY(P11_CKAttrToVRKKeyAlgo(pTemplate, ulCount, &algo));
    if (algo == VRK_KEY_NOTSUPPORT) return CKR_TEMPLATE_INCOMPLETE;
  }
  Built built;
  P11_TRY(build_data(Template{pTemplate, ulCount}, type, algo, built));
  HeapBytes object;
  VRK_UINT32 len = 0;
  P11_TRY(build_object(hVRK, built, type, algo, tkn_id, id, label, usage, object, &len));
  // The template's extension bits go into a separate word that is saved with the object in the
  // same core call.
  ZEBP11_COMMON_OBJ_EXTENSION word{ext};
  VRK_UINT32 handle = 0;
  // Any istokenobj other than CK_TRUE saves a session object.
  P11_TRY_STANDING(VRK_SaveObject_and_Extension(hVRK, istokenobj == CK_TRUE ? CK_TRUE : CK_FALSE, object.get(), len,
                                                reinterpret_cast<VRK_UCHAR_PTR>(&word), sizeof word, &handle));
  *phObject = handle;
  return CKR_OK;
}

CK_RV P11_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  VRK_HANDLE hVRK = 0;
  P11_TRY(P11_GetVRKSessionHdle(hSession, &hVRK));
  // A handle the module cannot map to a core handle is invalid.
  const auto handle = zebp11::obj::core_handle(hObject);
  if (!handle) return CKR_OBJECT_HANDLE_INVALID;
  VRK_UCHAR span = 0;
  P11_TRY(zebp11::obj::object_lifespan(hVRK, *handle, &span));
  // The lifespan the core reports chooses the call: token objects and session objects are deleted
  // differently.
  if (span == VRK_OBJ_TOKEN) {
    // Gone though a step after its commit failed: gone.
    P11_TRY_CORE(::zebp11::standing(ZEBP11_SITE, VRK_DeleteObject(hVRK, *handle)));
  } else {
    // A session object's existence is checked before it is deleted.
    P11_TRY_CORE(VRK_CheckSessionObjectExists(hVRK, *handle));
    P11_TRY_CORE(VRK_DeleteSessionObject(hVRK, *handle));
  }
  return CKR_OK;
}
