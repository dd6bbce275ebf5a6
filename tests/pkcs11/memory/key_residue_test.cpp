// No key of a token and no PIN stays in the memory of a process that uses the
// module once the calls that needed them are over. For each kind of call, a
// child process made before anything secret was chosen (so it holds no copy
// of its own) logs in to a token whose keys, objects and PINs this process
// chose, makes those calls, and stops while logged in, after C_Logout and
// C_CloseSession, and after C_Finalize; each time this process reads the
// child's whole memory through /proc and looks for the secrets.
#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/ecdh.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "aes_schedule.h"
#include "memory_scan.h"
#include "pkcs11/crypto/keys.h"
#include "pkcs11/crypto/ossl_ec.h"
#include "support/p11_module.h"

namespace zt {
namespace {

constexpr size_t kPinLen = 20;
constexpr int kChildWaitMs = 600'000;  // a child that hangs fails the test
constexpr CK_RV kPinIncorrect = 0xA1;  // the software HSM's code for a wrong PIN

// A value sent to the child.
struct Value {
  uint32_t len = 0;
  uint8_t b[512] = {};
};

// What this process chose and the child needs, sent through a pipe.
struct Secrets {
  char user_pin[kPinLen];  // also the SO PIN
  char new_pin[kPinLen];   // the user PIN a C_SetPIN sets
  char wrong_pin[kPinLen];
  Value ec_d, ec_point;  // P-256; the point as a DER OCTET STRING
  Value peer_point;      // of this process's own EC key, for an ECDH
  Value aes;
  Value rsa_n, rsa_e, rsa_d, rsa_p, rsa_q, rsa_dp, rsa_dq, rsa_qi;
  uint8_t canary[32];  // kept by the child: the scan must find it
};

// Where the child stops to be looked at.
enum class Stop : int32_t { failed = -1, logged_in = 1, closed = 2, finalized = 3, done = 4 };

// What the child tells at each stop.
struct Report {
  Stop stop = Stop::failed;
  uint64_t rv = 0;
  char step[80] = {};
  uint8_t generated_aes[32] = {};  // the value of an AES key it generated
};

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

// ---- The child -----------------------------------------------------------

// The child's copies of the secrets, wiped before its first stop. Plain
// static storage: nothing of the child's own makes another copy.
Secrets g_in;
Report g_report;

CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;
CK_BYTE kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
CK_OBJECT_CLASS kPrivateKey = CKO_PRIVATE_KEY, kPublicKey = CKO_PUBLIC_KEY, kSecretKey = CKO_SECRET_KEY;
CK_KEY_TYPE kEc = CKK_EC, kRsa = CKK_RSA, kAes = CKK_AES;

CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, Value& v) { return {t, v.b, v.len}; }
template <class T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE t, T& v) {
  return {t, &v, sizeof v};
}

class Child {
 public:
  using Calls = void (Child::*)(CK_SESSION_HANDLE);

  Child(CK_FUNCTION_LIST_3_0* p11, int in, int out) : p11_(p11), in_(in), out_(out) {}

  // Runs `calls` in a logged-in session, then ends as the case says.
  [[noreturn]] void run(Calls calls, bool finalize_logged_in) {
    if (!read_all(in_, &g_in, sizeof g_in)) _exit(3);
    // The canary on the heap and on this stack, where the scan must see it.
    auto* heap = static_cast<uint8_t*>(std::malloc(sizeof g_in.canary));
    uint8_t stack[sizeof g_in.canary];
    if (heap == nullptr) _exit(3);
    std::memcpy(heap, g_in.canary, sizeof g_in.canary);
    std::memcpy(stack, g_in.canary, sizeof stack);
    asm volatile("" : : "r"(heap), "r"(stack) : "memory");

    step("C_Initialize", p11_->C_Initialize(nullptr));
    const CK_SESSION_HANDLE s = open();
    (this->*calls)(s);
    explicit_bzero(&g_in, sizeof g_in);
    stop(Stop::logged_in);
    if (!finalize_logged_in) {
      step("C_Logout", p11_->C_Logout(s));
      step("C_CloseSession", p11_->C_CloseSession(s));
      stop(Stop::closed);
    }
    step("C_Finalize", p11_->C_Finalize(nullptr));
    stop(Stop::finalized);
    asm volatile("" : : "r"(heap), "r"(stack) : "memory");
    g_report.stop = Stop::done;
    _exit(write_all(out_, &g_report, sizeof g_report) ? 0 : 4);
  }

  // ---- The kinds of call ----

  void login(CK_SESSION_HANDLE s) { step("C_Login", user_login(s, g_in.user_pin)); }

  void failed_login(CK_SESSION_HANDLE s) {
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
    CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, g_in.peer_point.len, g_in.peer_point.b};
    CK_MECHANISM mech{CKM_ECDH1_DERIVE, &params, sizeof params};
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, kSecretKey), attr(CKA_KEY_TYPE, kAes), attr(CKA_ENCRYPT, kTrue),
                        attr(CKA_DECRYPT, kTrue)};
    CK_OBJECT_HANDLE key = 0;
    step("C_DeriveKey (ECDH)", p11_->C_DeriveKey(s, &mech, find(s, kPrivateKey, kEc), t, std::size(t), &key));
    aes_round_trip(s, key);
  }

  // Key pairs and a secret key made by the token, each used once; the value
  // of the secret key (made readable) goes to the parent.
  void generate(CK_SESSION_HANDLE s) {
    login(s);
    CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE ec_pub[] = {{CKA_EC_PARAMS, kP256, sizeof kP256}, attr(CKA_VERIFY, kTrue), attr(CKA_TOKEN, kTrue)};
    CK_ATTRIBUTE ec_priv[] = {attr(CKA_SIGN, kTrue), attr(CKA_TOKEN, kTrue), attr(CKA_PRIVATE, kTrue)};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    step("C_GenerateKeyPair (EC, token)",
         p11_->C_GenerateKeyPair(s, &ec_gen, ec_pub, std::size(ec_pub), ec_priv, std::size(ec_priv), &pub, &priv));
    sign_and_verify(s, priv, pub, "ECDSA with a generated key");

    CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 2048;
    CK_BYTE e[] = {1, 0, 1};
    CK_ATTRIBUTE rsa_pub[] = {attr(CKA_MODULUS_BITS, bits), {CKA_PUBLIC_EXPONENT, e, sizeof e},
                              attr(CKA_ENCRYPT, kTrue)};
    CK_ATTRIBUTE rsa_priv[] = {attr(CKA_DECRYPT, kTrue), attr(CKA_PRIVATE, kTrue)};
    step("C_GenerateKeyPair (RSA, session)", p11_->C_GenerateKeyPair(s, &rsa_gen, rsa_pub, std::size(rsa_pub),
                                                                      rsa_priv, std::size(rsa_priv), &pub, &priv));
    rsa_round_trip(s, pub, priv);

    CK_MECHANISM aes_gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG len = sizeof g_report.generated_aes;
    CK_ATTRIBUTE aes[] = {attr(CKA_VALUE_LEN, len), attr(CKA_ENCRYPT, kTrue), attr(CKA_DECRYPT, kTrue),
                          attr(CKA_SENSITIVE, kFalse), attr(CKA_EXTRACTABLE, kTrue)};
    CK_OBJECT_HANDLE key = 0;
    step("C_GenerateKey (AES)", p11_->C_GenerateKey(s, &aes_gen, aes, std::size(aes), &key));
    aes_round_trip(s, key);
    CK_ATTRIBUTE value{CKA_VALUE, g_report.generated_aes, sizeof g_report.generated_aes};
    step("C_GetAttributeValue of the generated AES key", p11_->C_GetAttributeValue(s, key, &value, 1));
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
    CK_OBJECT_HANDLE h[16];
    CK_ULONG n = 0;
    step("C_FindObjects", p11_->C_FindObjects(s, h, std::size(h), &n));
    step("C_FindObjectsFinal", p11_->C_FindObjectsFinal(s));
    check("C_FindObjects finds the keys", n >= 5);
    for (CK_ULONG i = 0; i < n; ++i) {
      CK_OBJECT_CLASS c = 0;
      CK_BYTE big[600];
      CK_ATTRIBUTE t[] = {attr(CKA_CLASS, c), {CKA_MODULUS, big, sizeof big}};
      const CK_RV rv = p11_->C_GetAttributeValue(s, h[i], t, std::size(t));
      check("C_GetAttributeValue", rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID);
    }
  }

  void set_pin(CK_SESSION_HANDLE s) {
    login(s);
    step("C_SetPIN", p11_->C_SetPIN(s, pin(g_in.user_pin), kPinLen, pin(g_in.new_pin), kPinLen));
  }

 private:
  static CK_UTF8CHAR_PTR pin(char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(p); }

  // A step that gave another result than `want` ends the child, saying which.
  void step(const char* what, CK_RV rv, CK_RV want = CKR_OK) {
    if (rv == want) return;
    g_report.stop = Stop::failed;
    g_report.rv = rv;
    std::snprintf(g_report.step, sizeof g_report.step, "%s", what);
    (void)write_all(out_, &g_report, sizeof g_report);
    _exit(1);
  }
  void check(const char* what, bool ok) { step(what, ok ? CKR_OK : CKR_GENERAL_ERROR); }

  // Tells the parent where it is, then stops until the parent has looked.
  void stop(Stop s) {
    g_report.stop = s;
    if (!write_all(out_, &g_report, sizeof g_report)) _exit(5);
    explicit_bzero(g_report.generated_aes, sizeof g_report.generated_aes);
    raise(SIGSTOP);
  }

  CK_SESSION_HANDLE open() {
    CK_SESSION_HANDLE s = 0;
    step("C_OpenSession", p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
    return s;
  }
  CK_RV user_login(CK_SESSION_HANDLE s, char* p) { return p11_->C_Login(s, CKU_USER, pin(p), kPinLen); }

  // The one token object of a class and key type.
  CK_OBJECT_HANDLE find(CK_SESSION_HANDLE s, CK_OBJECT_CLASS& c, CK_KEY_TYPE& k) {
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, c), attr(CKA_KEY_TYPE, k), attr(CKA_TOKEN, kTrue)};
    step("C_FindObjectsInit", p11_->C_FindObjectsInit(s, t, std::size(t)));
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
  CK_OBJECT_HANDLE create_ec_private(CK_SESSION_HANDLE s, CK_BBOOL& token) {
    CK_ATTRIBUTE t[] = {attr(CKA_CLASS, kPrivateKey), attr(CKA_KEY_TYPE, kEc), {CKA_EC_PARAMS, kP256, sizeof kP256},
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
    CK_BYTE data[] = "a message to sign";
    CK_BYTE sig[128];
    CK_ULONG len = sizeof sig;
    step(what, p11_->C_SignInit(s, &mech, priv));
    step(what, p11_->C_Sign(s, data, sizeof data, sig, &len));
    step(what, p11_->C_VerifyInit(s, &mech, pub));
    step(what, p11_->C_Verify(s, data, sizeof data, sig, len));
  }

  void rsa_round_trip(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv) {
    CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE msg[] = "a message to encrypt";
    CK_BYTE ct[512], back[512];
    CK_ULONG ct_len = sizeof ct, back_len = sizeof back;
    step("RSA C_EncryptInit", p11_->C_EncryptInit(s, &mech, pub));
    step("RSA C_Encrypt", p11_->C_Encrypt(s, msg, sizeof msg, ct, &ct_len));
    step("RSA C_DecryptInit", p11_->C_DecryptInit(s, &mech, priv));
    step("RSA C_Decrypt", p11_->C_Decrypt(s, ct, ct_len, back, &back_len));
    check("RSA decryption gives the message", back_len == sizeof msg && std::memcmp(back, msg, back_len) == 0);
  }

  // In parts one way, in one call the other.
  void aes_round_trip(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
    CK_BYTE iv[16] = {1, 2, 3};
    CK_MECHANISM mech{CKM_AES_CBC_PAD, iv, sizeof iv};
    CK_BYTE msg[40] = "a message to encrypt with AES";
    CK_BYTE ct[64], back[64];
    CK_ULONG n = sizeof ct, total = 0;
    step("AES C_EncryptInit", p11_->C_EncryptInit(s, &mech, key));
    step("AES C_EncryptUpdate", p11_->C_EncryptUpdate(s, msg, sizeof msg, ct, &n));
    total = n;
    n = sizeof ct - total;
    step("AES C_EncryptFinal", p11_->C_EncryptFinal(s, ct + total, &n));
    total += n;
    CK_ULONG back_len = sizeof back;
    step("AES C_DecryptInit", p11_->C_DecryptInit(s, &mech, key));
    step("AES C_Decrypt", p11_->C_Decrypt(s, ct, total, back, &back_len));
    check("AES decryption gives the message", back_len == sizeof msg && std::memcmp(back, msg, back_len) == 0);
  }

  CK_FUNCTION_LIST_3_0* p11_;
  int in_, out_;
};

// ---- The cases -----------------------------------------------------------

struct Case {
  const char* name;
  Child::Calls calls;
  bool finalize_logged_in = false;  // C_Finalize with no C_Logout or C_CloseSession
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Login", &Child::login},
    {"FailedLogin", &Child::failed_login},
    {"EcdsaSignAndVerify", &Child::ecdsa},
    {"EcdsaThenFinalizeLoggedIn", &Child::ecdsa, true},
    {"RsaEncryptAndDecrypt", &Child::rsa},
    {"AesWithATokenKey", &Child::aes},
    {"EcdhDerivation", &Child::ecdh},
    {"KeyGeneration", &Child::generate},
    {"TokenObjectCreation", &Child::create_token_objects},
    {"SessionObjectCreation", &Child::create_session_objects},
    {"FindAndRead", &Child::find_all},
    {"PinChange", &Child::set_pin},
};

// ---- The parent ----------------------------------------------------------

Bytes random_from(size_t n, const std::string& alphabet) {
  Bytes out;
  while (out.size() < n) {
    uint8_t c = 0;
    if (RAND_bytes(&c, 1) != 1) throw std::runtime_error("RAND_bytes");
    const bool ok = alphabet.empty() ? (c != 0 && c != '\n' && c != '\r')
                                     : alphabet.find(static_cast<char>(c)) != std::string::npos;
    if (ok) out.push_back(c);
  }
  return out;
}
// A key of the token's file: random bytes but the three that end a value
// there (zero, line feed, and a carriage return before one).
Bytes random_key() { return random_from(32, ""); }
std::string random_pin() {
  const Bytes b = random_from(kPinLen, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  return std::string(b.begin(), b.end());
}

Value value_of(const Bytes& b) {
  Value v;
  if (b.size() > sizeof v.b) throw std::runtime_error("value too long");
  v.len = static_cast<uint32_t>(b.size());
  std::memcpy(v.b, b.data(), b.size());
  return v;
}
Bytes bytes_of(const BIGNUM* n) {
  Bytes out(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, out.data());
  return out;
}
Bytes bytes_of(const Value& v) { return Bytes(v.b, v.b + v.len); }

// An AES-256 key and what an implementation derives from it: its round keys.
void add_aes_key(std::vector<Secret>& to, const std::string& name, const Bytes& key) {
  to.push_back({name, key});
  const Bytes rk = aes256_round_keys(key);
  to.push_back({name + " round keys 2..", Bytes(rk.begin() + 32, rk.end())});
}

// Puts keys of this process's choosing in place of the token's own: the token
// holds no object yet, so nothing was wrapped under them.
void set_token_keys(const std::string& id, const Bytes& mk, const Bytes& mac) {
  const std::string path = "SwHsm/" + id + "/TknUser.cfg";
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.rfind("MK=", 0) == 0) line = "MK=" + std::string(mk.begin(), mk.end());
    if (line.rfind("MacK=", 0) == 0) line = "MacK=" + std::string(mac.begin(), mac.end());
    text += line + "\n";
  }
  in.close();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Kills and reaps the child when the test ends early.
struct ChildGuard {
  pid_t pid;
  bool reaped = false;
  ~ChildGuard() {
    if (reaped) return;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
};

class KeyResidue : public P11Test, public ::testing::WithParamInterface<Case> {
 protected:
  // Chooses the token's keys, PINs and objects (made through the module in
  // this process), all into `in`.
  void make_token(Secrets& in, Bytes* mk, Bytes* mac, Bytes* shared) {
    const std::string user_pin = random_pin(), new_pin = random_pin(), wrong_pin = random_pin();
    std::memcpy(in.user_pin, user_pin.data(), kPinLen);
    std::memcpy(in.new_pin, new_pin.data(), kPinLen);
    std::memcpy(in.wrong_pin, wrong_pin.data(), kPinLen);
    const std::string id = add_token(user_pin);
    ASSERT_FALSE(id.empty());
    *mk = random_key();
    *mac = random_key();
    set_token_keys(id, *mk, *mac);
    ASSERT_FALSE(HasFatalFailure());

    EcKeyPtr ec = ec_new_key(NID_X9_62_prime256v1);
    EcKeyPtr peer = ec_new_key(NID_X9_62_prime256v1);
    in.ec_d = value_of(bn_fixed(EC_KEY_get0_private_key(ec.get()), 32));
    in.ec_point = value_of(der_octets(ec_point(ec.get())));
    in.peer_point = value_of(der_octets(ec_point(peer.get())));
    shared->assign(32, 0);
    ASSERT_EQ(ECDH_compute_key(shared->data(), shared->size(), EC_KEY_get0_public_key(peer.get()), ec.get(), nullptr),
              32);
    in.aes = value_of(random_from(32, ""));
    std::unique_ptr<RSA, decltype(&RSA_free)> rsa(RSA_new(), RSA_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), BN_free);
    BN_set_word(e.get(), 65537);
    ASSERT_EQ(RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr), 1);
    in.rsa_n = value_of(bytes_of(RSA_get0_n(rsa.get())));
    in.rsa_e = value_of(bytes_of(RSA_get0_e(rsa.get())));
    in.rsa_d = value_of(bytes_of(RSA_get0_d(rsa.get())));
    in.rsa_p = value_of(bytes_of(RSA_get0_p(rsa.get())));
    in.rsa_q = value_of(bytes_of(RSA_get0_q(rsa.get())));
    in.rsa_dp = value_of(bytes_of(RSA_get0_dmp1(rsa.get())));
    in.rsa_dq = value_of(bytes_of(RSA_get0_dmq1(rsa.get())));
    in.rsa_qi = value_of(bytes_of(RSA_get0_iqmp(rsa.get())));
    ASSERT_EQ(RAND_bytes(in.canary, sizeof in.canary), 1);

    // The token's objects, made here: the child only uses them.
    initialize();
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(login(s, CKU_USER, user_pin), CKR_OK);
    Keys keys(p11, s);
    const auto token = attr_bool(CKA_TOKEN, true);
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PRIVATE_KEY), attr_ulong(CKA_KEY_TYPE, CKK_EC),
                           {CKA_EC_PARAMS, Bytes(std::begin(kP256), std::end(kP256))}, {CKA_VALUE, bytes_of(in.ec_d)},
                           attr_bool(CKA_SIGN, true), attr_bool(CKA_DERIVE, true), token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PUBLIC_KEY), attr_ulong(CKA_KEY_TYPE, CKK_EC),
                           {CKA_EC_PARAMS, Bytes(std::begin(kP256), std::end(kP256))},
                           {CKA_EC_POINT, bytes_of(in.ec_point)}, attr_bool(CKA_VERIFY, true), token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PRIVATE_KEY), attr_ulong(CKA_KEY_TYPE, CKK_RSA),
                           {CKA_MODULUS, bytes_of(in.rsa_n)}, {CKA_PUBLIC_EXPONENT, bytes_of(in.rsa_e)},
                           {CKA_PRIVATE_EXPONENT, bytes_of(in.rsa_d)}, {CKA_PRIME_1, bytes_of(in.rsa_p)},
                           {CKA_PRIME_2, bytes_of(in.rsa_q)}, {CKA_EXPONENT_1, bytes_of(in.rsa_dp)},
                           {CKA_EXPONENT_2, bytes_of(in.rsa_dq)}, {CKA_COEFFICIENT, bytes_of(in.rsa_qi)},
                           attr_bool(CKA_DECRYPT, true), token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_PUBLIC_KEY), attr_ulong(CKA_KEY_TYPE, CKK_RSA),
                           {CKA_MODULUS, bytes_of(in.rsa_n)}, {CKA_PUBLIC_EXPONENT, bytes_of(in.rsa_e)},
                           attr_bool(CKA_ENCRYPT, true), token},
                          &h),
              CKR_OK);
    ASSERT_EQ(keys.create({attr_ulong(CKA_CLASS, CKO_SECRET_KEY), attr_ulong(CKA_KEY_TYPE, CKK_AES),
                           {CKA_VALUE, bytes_of(in.aes)}, attr_bool(CKA_ENCRYPT, true), attr_bool(CKA_DECRYPT, true),
                           token},
                          &h),
              CKR_OK);
    ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  }

  // The child's next report; false when it ended or hung.
  bool next_report(int fd, pid_t pid, Report* r) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kChildWaitMs) != 1) {
      ADD_FAILURE() << "the child said nothing for " << kChildWaitMs / 1000 << " s";
      kill(pid, SIGKILL);
      return false;
    }
    if (!read_all(fd, r, sizeof *r)) {
      ADD_FAILURE() << "the child ended without a word";
      return false;
    }
    return true;
  }

  // Looks for `secrets` in the child, stopped at `where`; the canary must be
  // found on the child's heap and stack.
  void expect_none(pid_t pid, const std::string& where, const std::vector<Secret>& secrets, const Bytes& canary) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the child did not stop " << where;
    std::vector<Secret> looked_for = secrets;
    looked_for.push_back({"canary", canary});
    const ScanResult r = scan_process_memory(pid, looked_for);
    if (!r.ok) GTEST_SKIP() << "the child's memory cannot be read here: " << r.error;
    std::vector<Finding> left;
    size_t canaries = 0;
    for (const Finding& f : r.findings) {
      if (f.secret.rfind("canary[", 0) == 0) {
        ++canaries;
      } else {
        left.push_back(f);
      }
    }
    // Each copy is two pieces.
    EXPECT_GE(canaries, 4u) << "the scan " << where << " did not see the child's heap and stack ("
                            << r.bytes_read << " bytes read, " << r.bytes_unread << " of them unreadable)";
    EXPECT_TRUE(left.empty()) << left.size() << " piece(s) of secrets left " << where << " (of " << r.bytes_read
                              << " bytes read):\n"
                              << describe(left);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
  }
};

TEST_P(KeyResidue, NoKeyOrPinIsLeftOnceTheCallsAreOver) {
  // The child first, before anything secret exists.
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child ends with this process, and a stopped child outlives no
    // hang-up of its process group.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(6);
    signal(SIGHUP, SIG_IGN);
    close(to_child[1]);
    close(from_child[0]);
    Child(p11, to_child[0], from_child[1]).run(GetParam().calls, GetParam().finalize_logged_in);
  }
  ChildGuard guard{pid};
  close(to_child[0]);
  close(from_child[1]);

  Secrets in{};
  Bytes mk, mac, shared;
  make_token(in, &mk, &mac, &shared);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(write_all(to_child[1], &in, sizeof in));
  close(to_child[1]);

  const auto text = [](const char* p) { return Bytes(p, p + kPinLen); };
  // What no call leaves behind once it is over.
  std::vector<Secret> keys = {{"EC private value", bytes_of(in.ec_d), true},
                              {"RSA d", bytes_of(in.rsa_d), true},
                              {"RSA p", bytes_of(in.rsa_p), true},
                              {"RSA q", bytes_of(in.rsa_q), true},
                              {"RSA dp", bytes_of(in.rsa_dp), true},
                              {"RSA dq", bytes_of(in.rsa_dq), true},
                              {"RSA qi", bytes_of(in.rsa_qi), true},
                              {"wrong PIN", text(in.wrong_pin)}};
  add_aes_key(keys, "AES key", bytes_of(in.aes));
  add_aes_key(keys, "ECDH secret", shared);
  // What the token's key cache holds while its user is logged in, and no
  // longer once no session is: the keys as the file holds them, the PINs.
  std::vector<Secret> all = keys;
  all.insert(all.end(), {{"MK", mk}, {"MacK", mac}, {"user PIN", text(in.user_pin)}, {"new user PIN", text(in.new_pin)}});
  // And what is made from the keys: MK's round keys, MacK's HMAC pads.
  const Bytes mk_rounds = aes256_round_keys(mk);
  all.push_back({"MK round keys 2..", Bytes(mk_rounds.begin() + 32, mk_rounds.end())});
  Bytes ipad = mac, opad = mac;
  for (uint8_t& b : ipad) b ^= 0x36;
  for (uint8_t& b : opad) b ^= 0x5C;
  all.insert(all.end(), {{"MacK ^ ipad", ipad}, {"MacK ^ opad", opad}});
  const Bytes canary(std::begin(in.canary), std::end(in.canary));

  Report r;
  for (;;) {
    ASSERT_TRUE(next_report(from_child[0], pid, &r));
    ASSERT_NE(r.stop, Stop::failed) << "the child failed at " << r.step << " with 0x" << std::hex << r.rv;
    if (r.stop == Stop::done) break;
    if (r.stop == Stop::logged_in) {
      const Bytes generated(std::begin(r.generated_aes), std::end(r.generated_aes));
      if (generated != Bytes(generated.size(), 0)) {
        add_aes_key(keys, "generated AES key", generated);
        add_aes_key(all, "generated AES key", generated);
      }
      expect_none(pid, "while logged in", keys, canary);
    } else {
      expect_none(pid, r.stop == Stop::closed ? "after C_Logout and C_CloseSession" : "after C_Finalize", all, canary);
    }
    if (HasFatalFailure() || IsSkipped()) return;
  }
  close(from_child[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  guard.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

INSTANTIATE_TEST_SUITE_P(Calls, KeyResidue, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zt
