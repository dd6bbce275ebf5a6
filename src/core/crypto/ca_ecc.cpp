// Crypto adapter, EC: key pairs, ECDSA in one or several calls (the adapter
// hashes, the EC table signs and verifies digests) and ECDH. The EC table is
// always the software provider's, so it gets the software session.
#include <cstring>

#include "crypto/ca_internal.h"
#include "quarzel/port.h"
#include "zeb/crypto_aux.h"

using namespace zeb::core;

namespace {

// Every entry point that uses the table tests it for null first and answers kNotSupported when no
// table is installed.
const C_ECCFunc_t* ecc_table() { return CA_GetECCFunctionList(); }

// NO_HASH_TYPE (255) marks an operation whose data is already the digest. Any other HashType was
// accepted by SWA_HashInit in start, so the adapter hashes.
Hashing hashing(const CryptoAdapterCtx& c) {
  return c.HashType == NO_HASH_TYPE ? Hashing::data_is_digest : Hashing::hash;
}

// Signs with the private key that start kept in the context, on the software session hSW. The
// table's code comes back as it is, including VRK_ERR_BUFFER_TOO_SMALL, which sign_end tests for.
int sign_digest(CryptoAdapterCtx& c, uint8_t* digest, uint32_t digest_len, uint8_t* sig, uint32_t* sig_len) {
  return static_cast<int>(
      ecc_table()->C_ECDSASignSingle(c.hSW, c.PrivKey, c.PrivKeyLength, digest, digest_len, sig, sig_len));
}

int verify_digest(CryptoAdapterCtx& c, uint8_t* digest, uint32_t digest_len, uint8_t* sig, uint32_t sig_len) {
  return static_cast<int>(
      ecc_table()->C_ECDSAVerifySingle(c.hSW, c.PubKey, c.PubKeyLength, digest, digest_len, sig, sig_len));
}

// Start of a multi-part signature or verification.
int start(CryptoAdapterCtx* c, uint8_t op, CaRunning run, uint8_t hash_type, uint8_t* buf, uint32_t cap, uint32_t* kept,
          const uint8_t* key, uint32_t len, uint8_t kept_bit) {
  // Every refusal up to keep_key leaves a running operation as it was. keep_key answers 7 for a
  // key longer than cap before Crypto_Operation or Crypto_State change.
  if (c == nullptr) return VRK_ERR_ARGUMENTS;
  if (!idle(*c)) return VRK_ERR_OPERATION_ACTIVE;
  if (ecc_table() == nullptr) return kNotSupported;
  if (int rv = keep_key(buf, cap, kept, key, len); rv != VRK_OK) return rv;
  // The buffer no longer holds a key kept for encryption or decryption.
  c->KeyAlgo &= static_cast<uint8_t>(~kept_bit);
  // end_op drops input a previous operation left held. start_op then claims the context, for
  // example with VRK_OP_SIGN and kRunEcSign.
  end_op(*c);
  start_op(*c, op, run);
  c->HashType = hash_type;
  // Without hashing no hash context is opened: the digest must come in one call to CA_ECDSASign or
  // CA_ECDSAVerify, since update and the final forms refuse it.
  if (hash_type == NO_HASH_TYPE) return VRK_OK;
  const uint32_t rv = SWA_HashInit(c->DigestCtx, hash_type);
  // A hash type that SWA_HashInit refuses ends the operation again, so the context is idle and the
  // next start is not refused as active.
  if (rv != VRK_OK) end_op(*c);
  return static_cast<int>(rv);
}

// An update of the running operation `run`.
int update(CryptoAdapterCtx* c, CaRunning run, uint8_t* data, uint32_t n) {
  if (c == nullptr || (data == nullptr && n != 0)) return VRK_ERR_ARGUMENTS;
  // Crypto_State names the exact operation. A sign update after CA_ECDSAVerifyInit (state
  // kRunEcVerify) is refused with VRK_ERR_NOT_INITIALIZED and changes nothing.
  if (c->Crypto_State != run) return VRK_ERR_NOT_INITIALIZED;
  // Without hashing the caller gives the digest in one call.
  if (hashing(*c) == Hashing::data_is_digest) return VRK_ERR_FAILED;
  // The refusal above leaves the operation running, ready for its one call. A failed hash update
  // instead ends it, and the caller must start again.
  const uint32_t rv = SWA_HashUpdate(c->DigestCtx, data, n);
  if (rv != VRK_OK) end_op(*c);
  return static_cast<int>(rv);
}

// Hash (or take the data as the digest) and sign; the one-call and final
// forms. A short signature buffer leaves the operation as it was.
int sign_end(CryptoAdapterCtx* c, Ending ending, uint8_t* data, uint32_t n, uint8_t* sig, uint32_t* sig_len) {
  if (c == nullptr || sig_len == nullptr) return VRK_ERR_ARGUMENTS;
  if (c->Crypto_State != kRunEcSign) return VRK_ERR_NOT_INITIALIZED;
  // Without hashing a final call has nothing to finish, so it is refused and the operation stays
  // running for the one-call form.
  if (ending == Ending::final_part && hashing(*c) == Hashing::data_is_digest) return VRK_ERR_FAILED;
  // The hash state is copied before finish_digest consumes it, so that a too-short signature
  // buffer can put it back for a retry with a larger one.
  DigestSnapshot saved;
  saved.save(*c);
  uint8_t digest[CA_DIGEST_BUFFER];
  uint32_t digest_len = 0;
  int rv = finish_digest(*c, hashing(*c), data, n, ending, digest, &digest_len);
  if (rv == VRK_OK) rv = sign_digest(*c, digest, digest_len, sig, sig_len);
  // Only VRK_ERR_BUFFER_TOO_SMALL keeps the operation, with its saved hash state and Crypto_State
  // kRunEcSign. Success and every other failure end it.
  if (rv == static_cast<int>(VRK_ERR_BUFFER_TOO_SMALL)) {
    saved.restore(*c);
  } else {
    end_op(*c);
  }
  quarzel::secure_wipe(digest, sizeof digest);
  return rv;
}

// There is no snapshot here: every result, including a signature that does not match, ends the
// operation, so a failed verification must start anew.
int verify_end(CryptoAdapterCtx* c, Ending ending, uint8_t* data, uint32_t n, uint8_t* sig, uint32_t sig_len) {
  if (c == nullptr || sig == nullptr) return VRK_ERR_ARGUMENTS;
  if (c->Crypto_State != kRunEcVerify) return VRK_ERR_NOT_INITIALIZED;
  if (ending == Ending::final_part && hashing(*c) == Hashing::data_is_digest) return VRK_ERR_FAILED;
  uint8_t digest[CA_DIGEST_BUFFER];
  uint32_t digest_len = 0;
  int rv = finish_digest(*c, hashing(*c), data, n, ending, digest, &digest_len);
  if (rv == VRK_OK) rv = verify_digest(*c, digest, digest_len, sig, sig_len);
  end_op(*c);
  return rv;
}

// A single-call table operation, holding the context for its duration.
template <class Fn>
int single(CryptoAdapterCtx* c, uint8_t op, Fn fn) {
  // Single-call forms need an idle context but keep nothing in it. Crypto_Operation marks op only
  // for the call and returns to VRK_OP_NONE whatever fn answers; Crypto_State is not touched.
  if (c == nullptr) return VRK_ERR_ARGUMENTS;
  if (!idle(*c)) return VRK_ERR_OPERATION_ACTIVE;
  if (ecc_table() == nullptr) return kNotSupported;
  c->Crypto_Operation = op;
  const int rv = static_cast<int>(fn(*ecc_table(), c->hSW));
  c->Crypto_Operation = VRK_OP_NONE;
  return rv;
}

}  // namespace

extern "C" {

// Neither checks nor changes the running operation, so it may run in the middle of a multi-part
// signature.
int CA_ECGenerateKeyPair(CryptoAdapterCtx* pCaCtx, uint8_t EccCurveType, uint8_t* pPrivKey, uint32_t* pPrivKeyLength,
                         uint8_t* pPubKey, uint32_t* pPubKeyLength) {
  if (pCaCtx == nullptr) return VRK_ERR_ARGUMENTS;
  if (ecc_table() == nullptr) return kNotSupported;
  return static_cast<int>(
      ecc_table()->C_ECGenerateKeyPair(pCaCtx->hSW, EccCurveType, pPrivKey, pPrivKeyLength, pPubKey, pPubKeyLength));
}

// The null test must come here because the arguments already read pCaCtx's members. PrivKey is
// also the buffer of CA_RSADecryptInit, so this start clears kKeptDecryptKey, and CA_RSADecrypt
// answers VRK_ERR_NOT_INITIALIZED until a new decrypt init.
int CA_ECDSASignInit(CryptoAdapterCtx* pCaCtx, uint8_t HashType, uint8_t* pPrivKey, uint32_t PrivKeyLength) {
  if (pCaCtx == nullptr) return VRK_ERR_ARGUMENTS;
  return start(pCaCtx, VRK_OP_SIGN, kRunEcSign, HashType, pCaCtx->PrivKey, CA_PRIVKEY_MAX, &pCaCtx->PrivKeyLength,
               pPrivKey, PrivKeyLength, kKeptDecryptKey);
}

int CA_ECDSASignUpdate(CryptoAdapterCtx* pCaCtx, uint8_t* pData, uint32_t DataLength) {
  return update(pCaCtx, kRunEcSign, pData, DataLength);
}

int CA_ECDSASignFinal(CryptoAdapterCtx* pCaCtx, uint8_t* pSignature, uint32_t* pSignatureLength) {
  return sign_end(pCaCtx, Ending::final_part, nullptr, 0, pSignature, pSignatureLength);
}

// Needs CA_ECDSASignInit first. The data is hashed whole, or taken as the digest under
// NO_HASH_TYPE, and signed; the operation ends unless the buffer was short.
int CA_ECDSASign(CryptoAdapterCtx* pCaCtx, uint8_t* pData, uint32_t DataLength, uint8_t* pSignature,
                 uint32_t* pSignatureLength) {
  return sign_end(pCaCtx, Ending::one_call, pData, DataLength, pSignature, pSignatureLength);
}

// Key and digest come as arguments, so the key kept by an init and a running operation's state
// stay as they are.
int CA_ECDSASignSingle(CryptoAdapterCtx* pCaCtx, uint8_t* pPrivKey, uint32_t PrivKeyLength, uint8_t* pDigest,
                       uint32_t DigestLength, uint8_t* pSignature, uint32_t* pSignatureLength) {
  return single(pCaCtx, VRK_OP_SIGN, [&](const C_ECCFunc_t& t, uint32_t h) {
    return t.C_ECDSASignSingle(h, pPrivKey, PrivKeyLength, pDigest, DigestLength, pSignature, pSignatureLength);
  });
}

// PubKey is also the buffer of CA_RSAEncryptInit, so this start clears kKeptEncryptKey.
int CA_ECDSAVerifyInit(CryptoAdapterCtx* pCaCtx, uint8_t HashType, uint8_t* pPubKey, uint32_t PubKeyLength) {
  if (pCaCtx == nullptr) return VRK_ERR_ARGUMENTS;
  // The verification holds the context until it ends, like a signature: a
  // later start would overwrite its key and hash.
  return start(pCaCtx, VRK_OP_VERIFY, kRunEcVerify, HashType, pCaCtx->PubKey, CA_PUBKEY_MAX, &pCaCtx->PubKeyLength,
               pPubKey, PubKeyLength, kKeptEncryptKey);
}

int CA_ECDSAVerifyUpdate(CryptoAdapterCtx* pCaCtx, uint8_t* pData, uint32_t DataLength) {
  return update(pCaCtx, kRunEcVerify, pData, DataLength);
}

int CA_ECDSAVerifyFinal(CryptoAdapterCtx* pCaCtx, uint8_t* pSignature, uint32_t SignatureLength) {
  return verify_end(pCaCtx, Ending::final_part, nullptr, 0, pSignature, SignatureLength);
}

int CA_ECDSAVerify(CryptoAdapterCtx* pCaCtx, uint8_t* pData, uint32_t DataLength, uint8_t* pSignature,
                   uint32_t SignatureLength) {
  return verify_end(pCaCtx, Ending::one_call, pData, DataLength, pSignature, SignatureLength);
}

int CA_ECDSAVerifySingle(CryptoAdapterCtx* pCaCtx, uint8_t* pPubKey, uint32_t PubKeyLength, uint8_t* pDigest,
                         uint32_t DigestLength, uint8_t* pSignature, uint32_t SignatureLength) {
  return single(pCaCtx, VRK_OP_VERIFY, [&](const C_ECCFunc_t& t, uint32_t h) {
    return t.C_ECDSAVerifySingle(h, pPubKey, PubKeyLength, pDigest, DigestLength, pSignature, SignatureLength);
  });
}

// ECDH keeps no operation state and does not check it, so it can run beside a multi-part operation
// on the same context.
int CA_ECDH(CryptoAdapterCtx* pCaCtx, uint8_t* pPrivKeyA, uint32_t u32PrivKeyALength, uint8_t* pPubKeyB,
            uint32_t u32PubKeyBLength, uint8_t* pShareSecret, uint32_t* pShareSecretLength) {
  if (pCaCtx == nullptr) return VRK_ERR_ARGUMENTS;
  if (ecc_table() == nullptr) return kNotSupported;
  return static_cast<int>(ecc_table()->C_ECDH(pCaCtx->hSW, pPrivKeyA, u32PrivKeyALength, pPubKeyB, u32PubKeyBLength,
                                              pShareSecret, pShareSecretLength));
}

}  // extern "C"
