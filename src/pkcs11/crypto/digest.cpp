// C_DigestInit ... C_DigestFinal: SHA-1, SHA-2 and SHA-3 computed by the
// core in the session's hash context. C_DigestKey is not offered.
#include <zeb/vrk.h>

#include "crypto/workers.h"

using namespace zebp11;
using namespace zebp11::crypto;

namespace zebp11::crypto {

// The core's nonzero code passes on as the CK_RV unchanged.
CK_RV P11_DigestInit(Operation& op) {
  return static_cast<CK_RV>(static_cast<uint32_t>(VRK_DigestInit(op.vrk, op.mech->hash)));
}

Step P11_Digest(Operation& op, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  // op.updated is set by P11_DigestUpdate; once a part has been hashed, a single-part digest is
  // refused.
  if (op.updated) return failed(CKR_OPERATION_ACTIVE);
  if (CK_RV rv = check_hashed_input(pData, ulDataLen); rv != CKR_OK) return failed(rv);
  // The length is known before any data is hashed.
  if (const Step* asked = output_room(pDigest, pulDigestLen, op.mech->digest_len)) return *asked;
  // output_room has already answered a length query or a short buffer, so data reaches the core
  // only when the digest can be delivered.
  const Step fed = feed(op, pData, ulDataLen, VRK_DigestUpdate);
  // A failed feed's step is returned as it is; otherwise the final step writes the digest and its
  // length.
  return fed.rv == CKR_OK ? P11_DigestFinal(op, pDigest, pulDigestLen) : fed;
}

Step P11_DigestUpdate(Operation& op, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // Set before the input check, so even a rejected part bars a later single-part digest on this
  // operation.
  op.updated = true;
  if (CK_RV rv = check_hashed_input(pPart, ulPartLen); rv != CKR_OK) return failed(rv);
  return feed(op, pPart, ulPartLen, VRK_DigestUpdate);
}

Step P11_DigestFinal(Operation& op, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  // A length query or short buffer returns without calling VRK_DigestFinal.
  if (const Step* asked = output_room(pDigest, pulDigestLen, op.mech->digest_len)) return *asked;
  // Starts at the mechanism's digest length; the core rewrites it with the bytes written, which
  // then go to *pulDigestLen.
  VRK_UINT32 len = op.mech->digest_len;
  if (int rv = VRK_DigestFinal(op.vrk, pDigest, &len); rv != 0) return core_result(rv);
  *pulDigestLen = len;
  return kDone;
}

}  // namespace zebp11::crypto

extern "C" {

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) try {
  // run_init accepts only mechanisms served by the digest worker and opens a digest operation
  // before P11_DigestInit runs.
  return run_init(ZEBP11_SITE, hSession, pMechanism, {Worker::kDigest}, OpKind::kDigest,
                  [](Operation& op) { return P11_DigestInit(op); });
} P11_CATCH_ALL

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) try {
  // Only pulDigestLen is required; a null pDigest asks for the length.
  return run_step(ZEBP11_SITE, hSession, {OpKind::kDigest}, {pulDigestLen},
                  [&](Operation& op) { return P11_Digest(op, pData, ulDataLen, pDigest, pulDigestLen); });
} P11_CATCH_ALL

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) try {
  return run_step(ZEBP11_SITE, hSession, {OpKind::kDigest}, {},
                  [&](Operation& op) { return P11_DigestUpdate(op, pPart, ulPartLen); });
} P11_CATCH_ALL

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) try {
  return run_step(ZEBP11_SITE, hSession, {OpKind::kDigest}, {pulDigestLen},
                  [&](Operation& op) { return P11_DigestFinal(op, pDigest, pulDigestLen); });
} P11_CATCH_ALL

}  // extern "C"
