// ECDSA through the module on every curve: signatures the module makes are
// verified by OpenSSL and OpenSSL's by the module, in one call and in parts;
// Wycheproof's P1363 cases through C_Verify; the length convention and the
// refusals.
#include <functional>

#include "crypto_fixture.h"
#include "keys.h"
#include "ossl_ec.h"
#include "support/vectors.h"

namespace zt {
namespace {

// A signing mechanism and the OpenSSL hash it applies, for computing the digest that OpenSSL signs
// or verifies.
struct HashCase {
  CK_MECHANISM_TYPE mech;
  const char* openssl;  // null: CKM_ECDSA over a caller's digest
};
const HashCase kHashes[] = {{CKM_ECDSA, nullptr},         {CKM_ECDSA_SHA1, "SHA1"},     {CKM_ECDSA_SHA224, "SHA224"},
                            {CKM_ECDSA_SHA256, "SHA256"}, {CKM_ECDSA_SHA384, "SHA384"}, {CKM_ECDSA_SHA512, "SHA512"}};

// Single-part and multi-part sign and verify helpers over the test's session. Init results are
// recorded as expectations, so a failed step still lets the test go on.
class Ecdsa : public CryptoTest {
 protected:
  CK_RV sign_init(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k) {
    CK_MECHANISM mech{m, nullptr, 0};
    return p11->C_SignInit(s, &mech, k);
  }
  CK_RV verify_init(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k) {
    CK_MECHANISM mech{m, nullptr, 0};
    return p11->C_VerifyInit(s, &mech, k);
  }
  // A null buffer first asks for the length, which must equal `expect_len` (2 × order_len for the
  // fixed-width r‖s form). The second call signs, and the buffer is trimmed to the length
  // returned.
  Bytes sign(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, Bytes data, size_t expect_len) {
    EXPECT_EQ(sign_init(m, k), CKR_OK);
    CK_ULONG len = 0;
    EXPECT_EQ(p11->C_Sign(s, bp(data), data.size(), nullptr, &len), CKR_OK);
    EXPECT_EQ(len, expect_len);
    Bytes sig(len);
    EXPECT_EQ(p11->C_Sign(s, bp(data), data.size(), sig.data(), &len), CKR_OK);
    sig.resize(len);
    return sig;
  }
  // Signs the data in random pieces, then uses the same two-call length query as the one-call form
  // at the final.
  Bytes sign_parts(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, Bytes data) {
    EXPECT_EQ(sign_init(m, k), CKR_OK);
    size_t at = 0;
    for (size_t cut : random_splits(data.size(), 3)) {
      EXPECT_EQ(p11->C_SignUpdate(s, data.data() + at, cut - at), CKR_OK);
      at = cut;
    }
    CK_ULONG len = 0;
    EXPECT_EQ(p11->C_SignFinal(s, nullptr, &len), CKR_OK);
    Bytes sig(len);
    EXPECT_EQ(p11->C_SignFinal(s, sig.data(), &len), CKR_OK);
    sig.resize(len);
    return sig;
  }
  // Returns C_Verify's code so that callers can expect success, CKR_SIGNATURE_INVALID or a length
  // error.
  CK_RV verify(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, Bytes data, Bytes sig) {
    EXPECT_EQ(verify_init(m, k), CKR_OK);
    return p11->C_Verify(s, bp(data), data.size(), bp(sig), sig.size());
  }
  // Multi-part counterpart of `verify`; only C_VerifyFinal's code is returned.
  CK_RV verify_parts(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE k, Bytes data, Bytes sig) {
    EXPECT_EQ(verify_init(m, k), CKR_OK);
    size_t at = 0;
    for (size_t cut : random_splits(data.size(), 3)) {
      EXPECT_EQ(p11->C_VerifyUpdate(s, data.data() + at, cut - at), CKR_OK);
      at = cut;
    }
    return p11->C_VerifyFinal(s, bp(sig), sig.size());
  }
  Keys keys() { return Keys(p11, s); }
  // Four bytes signed in RefusedInits and also offered to a verify update that has no operation.
  uint8_t sig_part[4] = {1, 2, 3, 4};
};

TEST_F(Ecdsa, ModuleSignaturesVerifyInOpenSslAndBackOnEveryCurve) {
  for (const EcCurveCase& c : ec_curves()) {
    SCOPED_TRACE(c.name);
    const Bytes oid = unhex(c.oid_hex);
    // Generated as session objects (no CKA_TOKEN given for one of them).
    KeyPair k = keys().ec_pair(oid);
    // The module's public point in the form ec_verify takes, for checking module signatures in
    // OpenSSL.
    const Bytes point = der_content(keys().attribute(k.pub, CKA_EC_POINT));
    EcKeyPtr ossl = ec_new_key(c.nid);
    // OpenSSL's public point imported into the module, for verifying OpenSSL's signatures there.
    const CK_OBJECT_HANDLE ossl_pub = keys().ec_public(oid, ec_point(ossl.get()));
    for (const HashCase& h : kHashes) {
      SCOPED_TRACE(h.mech);
      // CKM_ECDSA signs a digest the caller supplies, so its input is order_len random bytes. The
      // hashing mechanisms get a 777-byte message.
      const Bytes msg = h.openssl ? random_bytes(777) : random_bytes(c.order_len);
      // What OpenSSL signs and verifies: the message's hash, or the raw input itself for
      // CKM_ECDSA.
      const Bytes digest = h.openssl ? openssl_digest(h.openssl, msg) : msg;
      const Bytes sig = sign(h.mech, k.priv, msg, 2 * c.order_len);
      EXPECT_TRUE(ec_verify(c.nid, point, digest, sig, c.order_len));
      EXPECT_EQ(verify(h.mech, k.pub, msg, sig), CKR_OK);
      Bytes bad = sig;
      // A bit flipped a third of the way in lies within r, so the signature must no longer verify.
      bad[bad.size() / 3] ^= 0x40;
      EXPECT_EQ(verify(h.mech, k.pub, msg, bad), CKR_SIGNATURE_INVALID);
      // OpenSSL's signature, verified by the module with an imported key.
      const Bytes theirs = ec_sign(ossl.get(), digest, c.order_len);
      EXPECT_EQ(verify(h.mech, ossl_pub, msg, theirs), CKR_OK);
      // CKM_ECDSA has no multi-part form (its update and final are unsupported), so parts are
      // tried only for hashing mechanisms.
      if (h.openssl == nullptr) continue;
      const Bytes parts = sign_parts(h.mech, k.priv, msg);
      EXPECT_TRUE(ec_verify(c.nid, point, digest, parts, c.order_len));
      EXPECT_EQ(verify_parts(h.mech, k.pub, msg, parts), CKR_OK);
      EXPECT_EQ(verify_parts(h.mech, ossl_pub, msg, theirs), CKR_OK);
      EXPECT_EQ(verify_parts(h.mech, ossl_pub, msg, bad), CKR_SIGNATURE_INVALID);
    }
  }
}

TEST_F(Ecdsa, ImportedAndTokenKeysSign) {
  const EcCurveCase& c = ec_curves()[0];
  const Bytes oid = unhex(c.oid_hex);
  EcKeyPtr ossl = ec_new_key(c.nid);
  // OpenSSL's private value, imported into the module as a private key.
  const CK_OBJECT_HANDLE priv = keys().ec_private(oid, ec_private_value(ossl.get(), c.order_len));
  const Bytes msg = random_bytes(100);
  // 64 and 32 follow from the first curve having a 32-byte order.
  Bytes sig = sign(CKM_ECDSA_SHA256, priv, msg, 64);
  EXPECT_TRUE(ec_verify(c.nid, ec_point(ossl.get()), openssl_digest("SHA256", msg), sig, 32));
  // `true` asks for token objects rather than session objects.
  KeyPair token = keys().ec_pair(oid, true);
  sig = sign(CKM_ECDSA_SHA256, token.priv, msg, 64);
  EXPECT_EQ(verify(CKM_ECDSA_SHA256, token.pub, msg, sig), CKR_OK);
}

TEST_F(Ecdsa, WycheproofP1363ThroughCVerify) {
  const std::pair<const char*, CK_MECHANISM_TYPE> files[] = {
      {"ecdsa_secp256r1_sha256_p1363.json", CKM_ECDSA_SHA256},
      {"ecdsa_secp384r1_sha384_p1363.json", CKM_ECDSA_SHA384},
      {"ecdsa_secp521r1_sha512_p1363.json", CKM_ECDSA_SHA512},
  };
  // The OIDs are listed in the same order as `files` and are consumed by index `i`.
  const char* oids[] = {"06082a8648ce3d030107", "06052b81040022", "06052b81040023"};
  size_t i = 0;
  size_t cases = 0;
  for (const auto& [file, mech] : files) {
    const Bytes oid = unhex(oids[i++]);
    const auto vectors = load_vectors(file);
    // Each group carries one public key in uncompressed form. It is imported once, used for all
    // the group's tests, then destroyed.
    for (const auto& g : vectors["testGroups"]) {
      const CK_OBJECT_HANDLE pub = keys().ec_public(oid, unhex(g["publicKey"]["uncompressed"].get<std::string>()));
      for (const auto& t : g["tests"]) {
        SCOPED_TRACE(std::string(file) + " #" + std::to_string(t["tcId"].get<int>()));
        const std::string result = t["result"];
        const CK_RV rv = verify(mech, pub, unhex(t["msg"].get<std::string>()), unhex(t["sig"].get<std::string>()));
        // Only "valid" and "invalid" are checked; other results are counted but accept any answer.
        if (result == "valid") {
          EXPECT_EQ(rv, CKR_OK);
        } else if (result == "invalid") {
          // An invalid case may be refused either for its length or for its value.
          EXPECT_TRUE(rv == CKR_SIGNATURE_INVALID || rv == CKR_SIGNATURE_LEN_RANGE) << std::hex << rv;
        }
        ++cases;
      }
      EXPECT_EQ(p11->C_DestroyObject(s, pub), CKR_OK);
    }
  }
  EXPECT_GT(cases, 0u);  // the files were read
}

TEST_F(Ecdsa, LengthConventionAndP521Form) {
  // P-521 signatures are two 66-byte halves, 132 bytes in all.
  KeyPair k = keys().ec_pair(unhex("06052b81040023"));
  const Bytes msg = random_bytes(40);
  ASSERT_EQ(sign_init(CKM_ECDSA_SHA512, k.priv), CKR_OK);
  Bytes sig(200);
  // One byte short of 132: the call is refused, the needed length is reported, and the operation
  // stays open for the retry.
  CK_ULONG len = 131;
  EXPECT_EQ(p11->C_Sign(s, bp(const_cast<Bytes&>(msg)), msg.size(), sig.data(), &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 132u);
  len = sig.size();  // more room than needed: the length written is the signature's
  ASSERT_EQ(p11->C_Sign(s, bp(const_cast<Bytes&>(msg)), msg.size(), sig.data(), &len), CKR_OK);
  EXPECT_EQ(len, 132u);
  sig.resize(len);
  EXPECT_EQ(verify(CKM_ECDSA_SHA512, k.pub, msg, sig), CKR_OK);
  // One extra byte is reported as a length error, not as a bad signature.
  sig.push_back(0);
  EXPECT_EQ(verify(CKM_ECDSA_SHA512, k.pub, msg, sig), CKR_SIGNATURE_LEN_RANGE);
}

TEST_F(Ecdsa, RefusedInits) {
  const Bytes oid = unhex("06082a8648ce3d030107");
  KeyPair k = keys().ec_pair(oid);
  // CKA_VERIFY false on the public key and CKA_SIGN false on the private key.
  KeyPair no_sign = keys().ec_pair(oid, false, {attr_bool(CKA_VERIFY, false)}, {attr_bool(CKA_SIGN, false)});
  // A secret key, refused as the wrong key type for ECDSA.
  const CK_OBJECT_HANDLE aes = keys().aes(random_bytes(32));
  EXPECT_EQ(sign_init(CKM_RSA_PKCS, k.priv), CKR_MECHANISM_INVALID);
  EXPECT_EQ(sign_init(CKM_ECDSA_SHA3_256, k.priv), CKR_MECHANISM_INVALID);
  EXPECT_EQ(sign_init(0x1047, k.priv), CKR_MECHANISM_INVALID);
  EXPECT_EQ(verify_init(CKM_SHA256, k.pub), CKR_MECHANISM_INVALID);
  // A public key cannot sign and a private key cannot verify; both are key-type errors.
  EXPECT_EQ(sign_init(CKM_ECDSA, k.pub), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(verify_init(CKM_ECDSA, k.priv), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(sign_init(CKM_ECDSA, aes), CKR_KEY_TYPE_INCONSISTENT);
  // Two handles that name no object.
  EXPECT_EQ(sign_init(CKM_ECDSA, 0x7ffffff0), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(sign_init(CKM_ECDSA, 0x80000123), CKR_KEY_HANDLE_INVALID);
  // A key of the right type whose attributes forbid the operation gets
  // CKR_KEY_FUNCTION_NOT_PERMITTED, not a type error.
  EXPECT_EQ(sign_init(CKM_ECDSA, no_sign.priv), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(verify_init(CKM_ECDSA, no_sign.pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(p11->C_SignInit(s, nullptr, k.priv), CKR_MECHANISM_INVALID);  // none given
  // One operation at a time; the running one goes on.
  ASSERT_EQ(sign_init(CKM_ECDSA_SHA256, k.priv), CKR_OK);
  EXPECT_EQ(verify_init(CKM_ECDSA_SHA256, k.pub), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(p11->C_VerifyUpdate(s, sig_part, 4), CKR_OPERATION_NOT_INITIALIZED);  // not a verification
  ASSERT_EQ(p11->C_SignUpdate(s, sig_part, 4), CKR_OK);
  CK_ULONG len = 64;
  Bytes sig(64);
  // 64 bytes is the signature size for this curve's 32-byte order.
  ASSERT_EQ(p11->C_SignFinal(s, sig.data(), &len), CKR_OK);
  // The signature made after the refused inits verifies, so the first operation went on unharmed.
  EXPECT_EQ(verify(CKM_ECDSA_SHA256, k.pub, Bytes(sig_part, sig_part + 4), sig), CKR_OK);
}

// Every failing step ends the operation in the module and in the core: the
// next step is refused as uninitialised and a fresh Init works at once.
TEST_F(Ecdsa, EveryFailingStepEndsTheOperation) {
  KeyPair k = keys().ec_pair(unhex("06082a8648ce3d030107"));
  // 513 bytes is more than the module takes as a CKM_ECDSA input.
  Bytes big = random_bytes(513);
  Bytes sig(64);
  CK_ULONG len = 64;
  // Which key and operation to start, the step that fails, and the code it must return.
  struct Case {
    const char* what;
    CK_MECHANISM_TYPE mech;
    bool sign;
    std::function<CK_RV()> step;
    CK_RV want;
  };
  const std::vector<Case> cases = {
      {"raw data over the digest buffer", CKM_ECDSA, true,
       [&] { return p11->C_Sign(s, big.data(), big.size(), sig.data(), &len); }, CKR_DATA_LEN_RANGE},
      {"raw update", CKM_ECDSA, true, [&] { return p11->C_SignUpdate(s, big.data(), 10); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"raw final", CKM_ECDSA, true, [&] { return p11->C_SignFinal(s, sig.data(), &len); },
       CKR_FUNCTION_NOT_SUPPORTED},
      {"null signature length", CKM_ECDSA_SHA256, true,
       [&] { return p11->C_Sign(s, big.data(), 5, sig.data(), nullptr); }, CKR_ARGUMENTS_BAD},
      {"null part", CKM_ECDSA_SHA256, true, [&] { return p11->C_SignUpdate(s, nullptr, 5); }, CKR_ARGUMENTS_BAD},
      {"sign after update", CKM_ECDSA_SHA256, true,
       [&] {
         // The update succeeds; the one-call sign after it is the step that fails.
         EXPECT_EQ(p11->C_SignUpdate(s, big.data(), 5), CKR_OK);
         return p11->C_Sign(s, big.data(), 5, sig.data(), &len);
       },
       CKR_OPERATION_NOT_INITIALIZED},  // no single-part signature runs
      {"bad signature", CKM_ECDSA_SHA256, false, [&] { return p11->C_Verify(s, big.data(), 5, sig.data(), 64); },
       CKR_SIGNATURE_INVALID},
      {"short signature", CKM_ECDSA_SHA256, false, [&] { return p11->C_Verify(s, big.data(), 5, sig.data(), 63); },
       CKR_SIGNATURE_LEN_RANGE},
      {"null verify signature", CKM_ECDSA_SHA256, false,
       [&] { return p11->C_VerifyFinal(s, nullptr, 64); }, CKR_ARGUMENTS_BAD},
      {"bad final signature", CKM_ECDSA_SHA384, false,
       [&] {
         // The update succeeds; the final with a signature that does not match is the failing
         // step.
         EXPECT_EQ(p11->C_VerifyUpdate(s, big.data(), 5), CKR_OK);
         return p11->C_VerifyFinal(s, sig.data(), 64);
       },
       CKR_SIGNATURE_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // `len` is reset because a step may have rewritten it.
    len = 64;
    ASSERT_EQ(c.sign ? sign_init(c.mech, k.priv) : verify_init(c.mech, k.pub), CKR_OK);
    EXPECT_EQ(c.step(), c.want);
    // Both finals are refused, so neither a signing nor a verifying operation survived the
    // failure.
    EXPECT_EQ(p11->C_SignFinal(s, sig.data(), &len), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(p11->C_VerifyFinal(s, sig.data(), 64), CKR_OPERATION_NOT_INITIALIZED);
    const Bytes msg = random_bytes(20);
    // An immediate sign and verify succeed, so no leftover operation blocks a new init.
    const Bytes fresh = sign(CKM_ECDSA_SHA256, k.priv, msg, 64);
    EXPECT_EQ(verify(CKM_ECDSA_SHA256, k.pub, msg, fresh), CKR_OK);
  }
}

}  // namespace
}  // namespace zt
