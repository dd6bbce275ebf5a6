/*
 * Runs as the child process that uses a PKCS#11 module and stops itself so its parent can scan its
 * memory. run reads Secrets from the in pipe into the static g_in and puts the canary on the heap
 * and stack. It then initialises the module, opens a session and makes one Case's calls through
 * its function pointer. After wiping g_in it stops at logged_in, then closed unless
 * finalize_logged_in is set, then finalized. Each stop first writes g_report to out and then
 * raises SIGSTOP. Any step with an unexpected result writes a failed report and exits. cases()
 * binds each Child member to a Case through make.
 */
#include "residue_child.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace zt::residue {

// Loops until all n bytes arrive and retries on EINTR; end of file or any other error returns
// false, so a short message fails.
bool read_all(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Loops until all n bytes are written and retries on EINTR; a zero-byte write or any other error
// returns false.
bool write_all(int fd, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t r = write(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

namespace {

// The child's copies of the secrets, wiped before its first stop. Plain
// static storage: nothing of the child's own makes another copy.
Secrets g_in;
// A single static report that step and stop fill in and send whole each time.
Report g_report;

// Kept non-const because attr takes a T& and stores its address in CK_ATTRIBUTE's non-const
// pValue.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
constexpr CK_RV kPinIncorrect = CKR_PIN_INCORRECT;

// Only read by the module.
CK_ATTRIBUTE p256_params() { return {CKA_EC_PARAMS, const_cast<uint8_t*>(kP256), sizeof kP256}; }
// These are non-const for the same reason, and find and create_* take them by reference.
CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY, kPublicKey = CKO_PUBLIC_KEY, kSecretKey = CKO_SECRET_KEY;
CK_KEY_TYPE kEc = CKK_EC, kRsa = CKK_RSA, kAes = CKK_AES;

// The Value overload passes only the v.len bytes in use, not the 512-byte array; the template
// passes sizeof the whole object, and overload resolution picks the non-template for a Value.
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, Value& v) { return {t, v.b, v.len}; }
template <class T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, T& v) {
  return {t, &v, sizeof v};
}

}  // namespace

class Child {
 public:
  Child(CK_FUNCTION_LIST_3_0* p11, int in, int out) : p11_(p11), in_(in), out_(out) {}

  [[noreturn]] void run(const Case& c) {
    // Exit codes: 3 for a failed read of the secrets or a failed malloc, 1 for a failed step, 5
    // for a failed stop report, 4 for a failed final report.
    if (!read_all(in_, &g_in, sizeof g_in)) _exit(3);
    // The canary on the heap and on this stack, where the scan must see it.
    auto* heap = static_cast<uint8_t*>(std::malloc(sizeof g_in.canary));
    uint8_t stack[sizeof g_in.canary];
    if (heap == nullptr) _exit(3);
    std::memcpy(heap, g_in.canary, sizeof g_in.canary);
    std::memcpy(stack, g_in.canary, sizeof stack);
    // The empty asm takes heap and stack as inputs and clobbers memory, so the compiler cannot
    // drop the canary copies as dead stores. The second asm keeps both alive past the last stop.
    asm volatile("" : : "r"(heap), "r"(stack) : "memory");

    step("C_Initialize", p11_->C_Initialize(nullptr));
    const CK_SESSION_HANDLE s = open();
    c.calls(*this, s);
    // g_in is wiped after the calls and before the first stop, so any secret the scan finds at any
    // stop lies outside g_in.
    explicit_bzero(&g_in, sizeof g_in);
    stop(Stop::logged_in);
    // With finalize_logged_in the session is never logged out or closed before C_Finalize, and the
    // closed stop does not happen.
    if (!c.finalize_logged_in) {
      step("C_Logout", p11_->C_Logout(s));
      step("C_CloseSession", p11_->C_CloseSession(s));
      stop(Stop::closed);
    }
    step("C_Finalize", p11_->C_Finalize(nullptr));
    stop(Stop::finalized);
    asm volatile("" : : "r"(heap), "r"(stack) : "memory");
    // The done report is sent after the last stop; the exit status is 0 only if that write
    // succeeds.
    g_report.stop = Stop::done;
    _exit(write_all(out_, &g_report, sizeof g_report) ? 0 : 4);
  }

  // ---- The kinds of call ----

  void login(CK_SESSION_HANDLE s) { step("C_Login", user_login(s, g_in.user_pin)); }

  void failed_login(CK_SESSION_HANDLE s) {
    // The wrong PIN must give exactly CKR_PIN_INCORRECT, and a correct login follows.
    step("C_Login with a wrong PIN", user_login(s, g_in.wrong_pin), kPinIncorrect);
    login(s);
  }

  void ecdsa(CK_SESSION_HANDLE s) {
    login(s);
    sign_and_verify(s, find(s, kPrivateKey, kEc), find(s, kPublicKey, kEc), "ECDSA");
  }

  void rsa(CK_SESSION_HANDLE s) {
    login(s);
    rsa_round_trip(s, find(s, kPublicKey, kRsa), find(s, kPrivateKey, kRsa));
  }

  void aes(CK_SESSION_HANDLE s) {
    login(s);
    aes_round_trip(s, find(s, kSecretKey, kAes));
  }

  // An AES key agreed with this process's EC key, used once.
  void ecdh(CK_SESSION_HANDLE s) {
    login(s);
    // CKD_NULL with no shared data; the peer's public point comes from g_in with its used length.
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, g_in.peer_point.len, g_in.peer_point.b};
    CK_MECHANISM mech{CKM_ECDH1_DERIVE, &params, sizeof params};
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, kSecretKey), attr(CKA_KEY_TYPE, kAes), attr(CKA_ENCRYPT, kTrue),
                        attr(CKA_DECRYPT, kTrue)};
    CK_OBJECT_HANDLE key = 0;
    // The template has no CKA_TOKEN, and the derived key is then used for one AES round trip.
    step("C_DeriveKey (ECDH)", p11_->C_DeriveKey(s, &mech, find(s, kPrivateKey, kEc), t, std::size(t), &key));
    aes_round_trip(s, key);
  }

  // Key pairs and a secret key made by the token, each used once; the value
  // of the secret key (made readable) goes to the parent.
  void generate(CK_SESSION_HANDLE s) {
    login(s);
    CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    // The public key carries the P-256 parameters; both halves of this pair are token objects, and
    // the private one is also private.
    CK_ATTRIBUTE ec_pub[] = {p256_params(), attr(CKA_VERIFY, kTrue), attr(CKA_TOKEN, kTrue)};
    CK_ATTRIBUTE ec_priv[] = {attr(CKA_SIGN, kTrue), attr(CKA_TOKEN, kTrue), attr(CKA_PRIVATE, kTrue)};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    step("C_GenerateKeyPair (EC, token)",
         p11_->C_GenerateKeyPair(s, &ec_gen, ec_pub, std::size(ec_pub), ec_priv, std::size(ec_priv), &pub, &priv));
    sign_and_verify(s, priv, pub, "ECDSA with a generated key");

    CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    // A 2048-bit modulus with public exponent 65537, written as big-endian bytes.
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    CK_ATTRIBUTE rsa_pub[] = {attr(CKA_MODULUS_BITS, bits), {CKA_PUBLIC_EXPONENT, e, sizeof e},
                              attr(CKA_ENCRYPT, kTrue)};
    CK_ATTRIBUTE rsa_priv[] = {attr(CKA_DECRYPT, kTrue), attr(CKA_PRIVATE, kTrue)};
    // With no CKA_TOKEN in either template this pair is made of session objects; pub and priv are
    // reused for its handles.
    step("C_GenerateKeyPair (RSA, session)", p11_->C_GenerateKeyPair(s, &rsa_gen, rsa_pub, std::size(rsa_pub),
                                                                      rsa_priv, std::size(rsa_priv), &pub, &priv));
    rsa_round_trip(s, pub, priv);

    CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG len = sizeof g_report.generated_aes;
    // CKA_SENSITIVE false and CKA_EXTRACTABLE true let C_GetAttributeValue return the value, which
    // goes to the parent in g_report at the next stop.
    CK_ATTRIBUTE aes[] = {attr(CKA_VALUE_LEN, len), attr(CKA_ENCRYPT, kTrue), attr(CKA_DECRYPT, kTrue),
                          attr(CKA_SENSITIVE, kFalse), attr(CKA_EXTRACTABLE, kTrue)};
    CK_OBJECT_HANDLE key = 0;
    step("C_GenerateKey (AES)", p11_->C_GenerateKey(s, &aes_gen, aes, std::size(aes), &key));
    aes_round_trip(s, key);
    CK_ATTRIBUTE value{CKA_VALUE, g_report.generated_aes, sizeof g_report.generated_aes};
    step("C_GetAttributeValue of the generated AES key", p11_->C_GetAttributeValue(s, key, &value, 1));
    // The value length must equal the 32 bytes asked for through CKA_VALUE_LEN.
    check("the generated AES key has 32 bytes", value.ulValueLen == sizeof g_report.generated_aes);
  }

  // The parent's keys once more, as token objects, each used once.
  void create_token_objects(CK_SESSION_HANDLE s) {
    login(s);
    const CK_OBJECT_HANDLE ec = create_ec_private(s, kTrue);
    sign_and_verify(s, ec, find(s, kPublicKey, kEc), "ECDSA with the key made");
    aes_round_trip(s, create_aes(s, kTrue));
  }

  // The parent's keys as session objects, each used once.
  void create_session_objects(CK_SESSION_HANDLE s) {
    login(s);
    sign_and_verify(s, create_ec_private(s, kFalse), find(s, kPublicKey, kEc), "ECDSA with the key made");
    // Every RSA component is passed with the length actually used, taken from its Value.
    CK_ATTRIBUTE rsa_priv[] = {attr(CKA_CLASS, kPrivateKey),
                               attr(CKA_KEY_TYPE, kRsa),
                               attr(CKA_MODULUS, g_in.rsa_n),
                               attr(CKA_PUBLIC_EXPONENT, g_in.rsa_e),
                               attr(CKA_PRIVATE_EXPONENT, g_in.rsa_d),
                               attr(CKA_PRIME_1, g_in.rsa_p),
                               attr(CKA_PRIME_2, g_in.rsa_q),
                               attr(CKA_EXPONENT_1, g_in.rsa_dp),
                               attr(CKA_EXPONENT_2, g_in.rsa_dq),
                               attr(CKA_COEFFICIENT, g_in.rsa_qi),
                               attr(CKA_DECRYPT, kTrue),
                               attr(CKA_PRIVATE, kTrue)};
    const CK_OBJECT_HANDLE priv = create(s, "C_CreateObject of an RSA private key", rsa_priv, std::size(rsa_priv));
    rsa_round_trip(s, find(s, kPublicKey, kRsa), priv);
    aes_round_trip(s, create_aes(s, kFalse));
  }

  // Every object, and what the token tells of each.
  void find_all(CK_SESSION_HANDLE s) {
    login(s);
    step("C_FindObjectsInit", p11_->C_FindObjectsInit(s, nullptr, 0));
    // At most 16 handles come back in one call, so objects beyond the sixteenth are not read.
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    step("C_FindObjects", p11_->C_FindObjects(s, h, std::size(h), &n));
    step("C_FindObjectsFinal", p11_->C_FindObjectsFinal(s));
    check("C_FindObjects finds the keys", n >= 5);
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_OBJECT_CLASS c = 0;
      CK_BYTE big[600];
      // Objects with no modulus answer CKR_ATTRIBUTE_TYPE_INVALID, which the check accepts along
      // with CKR_OK.
      CK_ATTRIBUTE t[] = {attr(CKA_CLASS, c), {CKA_MODULUS, big, sizeof big}};
      const CK_RV rv = p11_->C_GetAttributeValue(s, h[i], t, std::size(t));
      check("C_GetAttributeValue", rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }

  void set_pin(CK_SESSION_HANDLE s) {
    login(s);
    // Every PIN is passed with the fixed length kPinLen, so all of its 20 bytes count and no
    // terminator is looked for.
    step("C_SetPIN", p11_->C_SetPIN(s, pin(g_in.user_pin), kPinLen, pin(g_in.new_pin), kPinLen));
  }

  // The security officer sets the user PIN.
  void so_init_pin(CK_SESSION_HANDLE s) {
    so_login(s);
    step("C_InitPIN", p11_->C_InitPIN(s, pin(g_in.new_pin), kPinLen));
  }

  void so_set_pin(CK_SESSION_HANDLE s) {
    so_login(s);
    step("C_SetPIN as SO", p11_->C_SetPIN(s, pin(g_in.so_pin), kPinLen, pin(g_in.new_pin), kPinLen));
  }

  // Wrong user PINs until the user PIN locks; the security officer unlocks
  // it, setting a new one.
  void so_unlock(CK_SESSION_HANDLE s) {
    CK_RV rv = kPinIncorrect;
    // At most 100 tries; the loop stops at the first result other than CKR_PIN_INCORRECT, which
    // must be CKR_PIN_LOCKED. The SO then logs in on the same session and sets new_pin.
    for (int i = 0; i < 100 && rv == kPinIncorrect; ++i) rv = user_login(s, g_in.wrong_pin);
    step("C_Login with wrong PINs until the PIN locks", rv, CKR_PIN_LOCKED);
    so_init_pin(s);
  }

 private:
  static CK_UTF8CHAR_PTR pin(char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(p); }

  // A step that gave another result than `want` ends the child, saying which.
  void step(const char* what, CK_RV rv, CK_RV want = CKR_OK) {
    // On a mismatch the report carries rv and the step's name, cut to 79 characters plus a
    // terminator by snprintf. The write's result is ignored because the child exits with 1 either
    // way.
    if (rv == want) return;
    g_report.stop = Stop::failed;
    g_report.rv = rv;
    std::snprintf(g_report.step, sizeof g_report.step, "%s", what);
    (void)write_all(out_, &g_report, sizeof g_report);
    _exit(1);
  }
  // A failed check is reported as CKR_GENERAL_ERROR under the check's text.
  void check(const char* what, bool ok) { step(what, ok ? CKR_OK : CKR_GENERAL_ERROR); }

  // Tells the parent where it is, then stops until the parent has looked.
  void stop(Stop s) {
    // generated_aes is wiped after the report is written and before SIGSTOP, so the scan at this
    // stop does not find g_report's copy, and later reports carry zeros.
    g_report.stop = s;
    if (!write_all(out_, &g_report, sizeof g_report)) _exit(5);
    explicit_bzero(g_report.generated_aes, sizeof g_report.generated_aes);
    raise(SIGSTOP);
  }

  CK_SESSION_HANDLE open() {
    CK_SESSION_HANDLE s = 0;
    // Slot 0; the read-write session is needed for C_CreateObject and key generation.
    step("C_OpenSession", p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    return s;
  }
  CK_RV user_login(CK_SESSION_HANDLE s, char* p) { return p11_->C_Login(s, CKU_USER, pin(p), kPinLen); }
  void so_login(CK_SESSION_HANDLE s) { step("C_Login as SO", p11_->C_Login(s, CKU_SO, pin(g_in.so_pin), kPinLen)); }

  // The one token object of a class and key type.
  CK_OBJECT_HANDLE find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS& c, CK_KEY_TYPE& k) {
    // CKA_TOKEN true limits the search to token objects, so session objects made earlier in this
    // session do not count.
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, c), attr(CKA_KEY_TYPE, k), attr(CKA_TOKEN, kTrue)};
    step("C_FindObjectsInit", p11_->C_FindObjectsInit(s, t, std::size(t)));
    // Asks for two handles so that a second match is seen; check exits unless exactly one came
    // back, so h[0] is only ever returned valid.
    CK_OBJECT_HANDLE h[2] = {};
    CK_ULONG n = 0;
    step("C_FindObjects", p11_->C_FindObjects(s, h, 2, &n));
    step("C_FindObjectsFinal", p11_->C_FindObjectsFinal(s));
    check("C_FindObjects finds one key", n == 1);
    return h[0];
  }

  CK_OBJECT_HANDLE create(CK_SESSION_HANDLE s, const char* what, CK_ATTRIBUTE* t, CK_ULONG n) {
    CK_OBJECT_HANDLE h = 0;
    step(what, p11_->C_CreateObject(s, t, n, &h));
    return h;
  }
  // token selects between a token object and a session object.
  CK_OBJECT_HANDLE create_ec_private(CK_SESSION_HANDLE s, CK_BBOOL& token) {
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, kPrivateKey), attr(CKA_KEY_TYPE, kEc), p256_params(),
                        attr(CKA_VALUE, g_in.ec_d),    attr(CKA_SIGN, kTrue),  attr(CKA_TOKEN, token),
                        attr(CKA_PRIVATE, kTrue)};
    return create(s, "C_CreateObject of an EC private key", t, std::size(t));
  }
  CK_OBJECT_HANDLE create_aes(CK_SESSION_HANDLE s, CK_BBOOL& token) {
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, kSecretKey),  attr(CKA_KEY_TYPE, kAes), attr(CKA_VALUE, g_in.aes),
                        attr(CKA_ENCRYPT, kTrue),      attr(CKA_DECRYPT, kTrue), attr(CKA_TOKEN, token),
                        attr(CKA_PRIVATE, kTrue)};
    return create(s, "C_CreateObject of an AES key", t, std::size(t));
  }

  void sign_and_verify(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub, const char* what) {
    CK_MECHANISM mech{CKM_ECDSA_SHA256, nullptr, 0};
    // sizeof data counts the terminating NUL, so 18 bytes are signed.
    CK_BYTE data[] = "a message to sign";
    CK_BYTE sig[128];
    // C_Sign sets len to the signature's real length, which C_Verify then uses.
    CK_ULONG len = sizeof sig;
    step(what, p11_->C_SignInit(s, &mech, priv));
    step(what, p11_->C_Sign(s, data, sizeof data, sig, &len));
    step(what, p11_->C_VerifyInit(s, &mech, pub));
    step(what, p11_->C_Verify(s, data, sizeof data, sig, len));
  }

  void rsa_round_trip(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE msg[] = "a message to encrypt";
    // 512 bytes hold the ciphertext of a modulus of up to 4096 bits.
    CK_BYTE ct[512], back[512];
    CK_ULONG ct_len = sizeof ct, back_len = sizeof back;
    step("RSA C_EncryptInit", p11_->C_EncryptInit(s, &mech, pub));
    step("RSA C_Encrypt", p11_->C_Encrypt(s, msg, sizeof msg, ct, &ct_len));
    step("RSA C_DecryptInit", p11_->C_DecryptInit(s, &mech, priv));
    step("RSA C_Decrypt", p11_->C_Decrypt(s, ct, ct_len, back, &back_len));
    // The compare includes the NUL, since msg was encrypted with its sizeof.
    check("RSA decryption gives the message", back_len == sizeof msg && std::memcmp(back, msg, back_len) == 0);
  }

  // CBC in parts one way and in one call the other, then ECB; long enough
  // for the eight-block paths.
  void aes_round_trip(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    // A 16-byte IV: 1, 2, 3 followed by zeros.
    CK_BYTE iv[16] = {1, 2, 3};
    CK_MECHANISM cbc{CKM_AES_CBC_PAD, iv, sizeof iv};
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    // 160 bytes is 10 blocks; CBC_PAD adds one whole block of padding, hence 176-byte buffers.
    CK_BYTE msg[160] = "a message to encrypt with AES";
    CK_BYTE ct[176], back[176];
    CK_ULONG n = sizeof ct, total = 0;
    step("AES C_EncryptInit", p11_->C_EncryptInit(s, &cbc, key));
    step("AES C_EncryptUpdate", p11_->C_EncryptUpdate(s, msg, sizeof msg, ct, &n));
    total = n;
    // Final gets only the space left: if Update wrote 160 bytes, n=16 and the padding block brings
    // total to 176.
    n = sizeof ct - total;
    step("AES C_EncryptFinal", p11_->C_EncryptFinal(s, ct + total, &n));
    total += n;
    CK_ULONG back_len = sizeof back;
    step("AES C_DecryptInit", p11_->C_DecryptInit(s, &cbc, key));
    step("AES C_Decrypt", p11_->C_Decrypt(s, ct, total, back, &back_len));
    check("AES-CBC decryption gives the message", back_len == sizeof msg && std::memcmp(back, msg, back_len) == 0);
    n = sizeof ct;
    back_len = sizeof back;
    // ECB of 160 bytes, a multiple of the block size, gives 160 bytes back with no padding.
    step("AES-ECB C_EncryptInit", p11_->C_EncryptInit(s, &ecb, key));
    step("AES-ECB C_Encrypt", p11_->C_Encrypt(s, msg, sizeof msg, ct, &n));
    step("AES-ECB C_DecryptInit", p11_->C_DecryptInit(s, &ecb, key));
    step("AES-ECB C_Decrypt", p11_->C_Decrypt(s, ct, n, back, &back_len));
    check("AES-ECB decryption gives the message", back_len == sizeof msg && std::memcmp(back, msg, back_len) == 0);
  }

  CK_FUNCTION_LIST_3_0* p11_;
  int in_, out_;
};

namespace {

// Adapts a Child member function to the plain function pointer that Case::calls holds.
template <void (Child::*Calls)(CK_SESSION_HANDLE)>
void make(Child& child, CK_SESSION_HANDLE s) {
  (child.*Calls)(s);
}

}  // namespace

const std::vector<Case>& cases() {
  // A local static built on the first call; only EcdsaThenFinalizeLoggedIn sets
  // finalize_logged_in.
  static const std::vector<Case> all = {
      {"Login", make<&Child::login>},
      {"FailedLogin", make<&Child::failed_login>},
      {"EcdsaSignAndVerify", make<&Child::ecdsa>},
      {"EcdsaThenFinalizeLoggedIn", make<&Child::ecdsa>, true},
      {"RsaEncryptAndDecrypt", make<&Child::rsa>},
      {"AesWithATokenKey", make<&Child::aes>},
      {"EcdhDerivation", make<&Child::ecdh>},
      {"KeyGeneration", make<&Child::generate>},
      {"TokenObjectCreation", make<&Child::create_token_objects>},
      {"SessionObjectCreation", make<&Child::create_session_objects>},
      {"FindAndRead", make<&Child::find_all>},
      {"UserPinChange", make<&Child::set_pin>},
      {"SoSetsTheUserPin", make<&Child::so_init_pin>},
      {"SoPinChange", make<&Child::so_set_pin>},
      {"SoUnlocksTheUserPin", make<&Child::so_unlock>},
  };
  return all;
}

// googletest uses this to print a Case parameter, here as its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The temporary Child is never destroyed, because run always ends in _exit.
void run_child(CK_FUNCTION_LIST_3_0* p11, int in, int out, const Case& c) { Child(p11, in, out).run(c); }

}  // namespace zt::residue
