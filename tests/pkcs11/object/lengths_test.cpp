// A caller's lengths through the loaded module: every entry point that takes
// a template value, a buffer or a parameter with its length answers its code
// for a length that cannot be true (CK_UNAVAILABLE_INFORMATION, 2^63, 2^32
// over one page, 256 MiB over a few bytes) without reading a byte past the
// buffer it was given, which ends where a PROT_NONE page begins; and the
// longest values an object keeps are taken, one byte more is not.
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <functional>

#include "pkcs11/object/object_fixture.h"

namespace zt {
namespace {

// `n` bytes (of 'A') that end where a page no access is allowed to begins:
// one byte read past them faults.
class Guarded {
 public:
  // Rounds `n` up to whole pages, maps one page more than that, makes the last page PROT_NONE and
  // puts `data_` so the `n` bytes end where that page begins. With a 4096-byte page and n = 16:
  // room = 4096, size_ = 8192, data_ = base_ + 4080, and the 17th byte is the first byte of the
  // guard page.
  explicit Guarded(size_t n) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Whole pages that hold `n` bytes. For example, n = 4097 gives (4097 + 4095) / 4096 * 4096 =
    // 8192, and n = 4096 gives exactly one page.
    const size_t room = (n + page - 1) / page * page;
    size_ = room + page;
    void* m = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, not as a null pointer. The throw ends the test that made
    // the buffer.
    if (m == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<uint8_t*>(m);
    if (mprotect(base_ + room, page, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    // The buffer ends at the guard page rather than starting at the page's start, so an overrun
    // faults at once. Reading before `data_` is not caught.
    data_ = base_ + room - n;
    // Gives the real bytes a defined content, so whatever the module reads within the buffer is
    // the same on every run.
    std::memset(data_, 'A', n);
  }
  // Unmaps the guard page together with the data, since both are one mapping.
  ~Guarded() { munmap(base_, size_); }
  // A copy would unmap the same pages a second time when both are destroyed.
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  // A const Guarded still hands out a writable pointer, because rows such as C_GetAttributeValue
  // have the module write into the buffer.
  uint8_t* data() const { return data_; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// One length a row is called with: `claimed` goes to the entry point as the length, and `real` is
// how many bytes Guarded maps before the guard page.
struct Length {
  const char* name;
  CK_ULONG claimed;
  size_t real;  // bytes really there before the guard page
};
// Read once at static initialisation, so that the "2^32 over a page" row has a whole page of real
// bytes.
const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
// The order of these entries is the order of every Row::want. 2^32 has its low 32 bits all zero,
// so a length cut to 32 bits would read as 0. 256 << 20 is 268435456.
const Length kLengths[] = {
    {"CK_UNAVAILABLE_INFORMATION", CK_UNAVAILABLE_INFORMATION, 16},
    {"2^63", CK_ULONG{1} << 63, 16},
    {"2^32 over a page", CK_ULONG{1} << 32, kPage},
    {"256 MiB over 16 bytes", CK_ULONG{256} << 20, 16},
};

// A length the call must take as given (data that may be that long): the
// row is not run with it.
constexpr CK_RV kTaken = CKR_VENDOR_DEFINED;
// What a find row answers when its search found an object.
constexpr CK_RV kFound = CKR_VENDOR_DEFINED + 1;

// Short names so that the rows' four-entry `want` arrays fit.
constexpr CK_RV kAVI = CKR_ATTRIBUTE_VALUE_INVALID;
constexpr CK_RV kDLR = CKR_DATA_LEN_RANGE;

// The DER OID of P-256.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// Adds to ObjectTest's logged-in session `s` the four objects the rows work on. The first test
// expects exactly four objects at its end, so a row that made an object fails there.
class Lengths : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    // Makes nothing when the base fixture's set-up already failed.
    if (HasFatalFailure()) return;
    Tmpl pub, priv;
    // CKA_ID is "ec". The public key's params are P-256 and its point is read back as a valid
    // point for the rows.
    pub.bytes(CKA_EC_PARAMS, kP256).flag(CKA_VERIFY, true).text(CKA_ID, "ec");
    // CKA_SIGN serves the C_Sign rows and CKA_DERIVE the ECDH C_DeriveKey rows.
    priv.flag(CKA_SIGN, true).flag(CKA_DERIVE, true);
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    ASSERT_EQ(p11->C_GenerateKeyPair(s, &gen, pub.attrs(), pub.count(), priv.attrs(), priv.count(), &ec_pub, &ec_priv),
              CKR_OK);
    // A 16-byte AES key. CKA_DECRYPT is added for the C_DecryptUpdate row.
    Tmpl k = aes_object(Bytes(16, 1));
    k.flag(CKA_DECRYPT, true);
    aes = made(k);
    // The C_GetAttributeValue row checks the length 3 and the bytes "abc" of this object.
    Tmpl d = data_object("abc", b("abc"));
    data = made(d);
  }

  // The template's entries and one more: `type` over `p`, claimed `n` long.
  static std::vector<CK_ATTRIBUTE> with(Tmpl& t, CK_ATTRIBUTE_TYPE type, void* p, CK_ULONG n) {
    // The returned entries point into the buffers that `t` owns, so `t` must outlive any use of
    // the vector.
    const CK_ATTRIBUTE* a = t.attrs();
    std::vector<CK_ATTRIBUTE> v(a, a + t.count());
    v.push_back({type, p, n});
    return v;
  }
  // Taking the template by value lets rows pass temporaries such as cls(CKO_DATA) and keeps their
  // buffers alive until C_CreateObject returns.
  CK_RV create_with(Tmpl t, CK_ATTRIBUTE_TYPE type, void* p, CK_ULONG n) {
    auto v = with(t, type, p, n);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    // The handle is dropped. An object made by mistake is caught by the object count at the end of
    // the first test.
    return p11->C_CreateObject(s, v.data(), v.size(), &h);
  }
  // C_FindObjectsInit's answer, or kFound when the search found an object.
  CK_RV find_with(CK_ATTRIBUTE_TYPE type, void* p, CK_ULONG n) {
    // An empty template, so the attribute under test is the search's only criterion.
    Tmpl none;
    auto v = with(none, type, p, n);
    const CK_RV rv = p11->C_FindObjectsInit(s, v.data(), v.size());
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE h[4];
    // A preset nonzero count means that a C_FindObjects which leaves `count` unset reads as
    // kFound, not as "nothing found".
    CK_ULONG count = 9;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in a function
    // returning void.
    EXPECT_EQ(p11->C_FindObjects(s, h, 4, &count), CKR_OK);
    EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
    // CKR_OK here means the search ran and matched nothing. A row expecting CKR_OK therefore fails
    // if anything matched.
    return count == 0 ? CKR_OK : kFound;
  }
  // Runs `step` only when `init` succeeds, so a failed init answers with its own code, not with
  // the code of a step on an operation that was never started.
  template <class Init, class Step>
  static CK_RV after(Init init, Step step) {
    const CK_RV rv = init();
    return rv == CKR_OK ? step() : rv;
  }

  // Zero until SetUp fills them in.
  CK_OBJECT_HANDLE ec_pub = 0, ec_priv = 0, aes = 0, data = 0;
};

// A template holding only CKA_CLASS.
Tmpl cls(CK_OBJECT_CLASS c) {
  Tmpl t;
  t.ulong(CKA_CLASS, c);
  return t;
}
Tmpl key(CK_OBJECT_CLASS c, CK_KEY_TYPE k) {
  Tmpl t = cls(c);
  t.ulong(CKA_KEY_TYPE, k);
  return t;
}

// Each row calls one entry point with Guarded's pointer and each claimed length, and expects the
// code in the matching `want` slot. A read past the real bytes faults and ends the run.
TEST_F(Lengths, EveryEntryPointAnswersALengthThatCannotBeTrueWithoutReadingPastTheBuffer) {
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  CK_MECHANISM ecdsa_sha{CKM_ECDSA_SHA256, nullptr, 0};
  // The EC public template lacks only CKA_EC_POINT, which the row supplies.
  Tmpl ec_pub_t = key(CKO_PUBLIC_KEY, CKK_EC);
  ec_pub_t.bytes(CKA_EC_PARAMS, kP256);
  // The RSA public template lacks CKA_MODULUS, which the row supplies with the length under test.
  Tmpl rsa_pub_t = key(CKO_PUBLIC_KEY, CKK_RSA);
  rsa_pub_t.bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  // The RSA private template is complete except for CKA_PRIME_1, which the row adds.
  Tmpl rsa_priv_t = key(CKO_PRIVATE_KEY, CKK_RSA);
  rsa_priv_t.bytes(CKA_MODULUS, Bytes(128, 0xC5)).bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  rsa_priv_t.bytes(CKA_PRIVATE_EXPONENT, Bytes(128, 0x11)).bytes(CKA_PRIME_2, Bytes(64, 0x33));
  // A well-formed point, read from the generated key. It is used where the row's length is on
  // another attribute, and as the peer's point in the derive row.
  const Bytes point = attr(ec_pub, CKA_EC_POINT);

  using Call = std::function<CK_RV(uint8_t* p, CK_ULONG n)>;
  // One entry point under test and its expected code for each entry of kLengths.
  struct Row {
    const char* name;
    Call call;
    std::array<CK_RV, std::size(kLengths)> want;  // by kLengths
  };
  // kTaken in a slot skips that length for the row.
  const Row rows[] = {
      // Template values of every class and of the key generators.
      {"C_CreateObject data CKA_VALUE",
       [&](uint8_t* p, CK_ULONG n) { return create_with(cls(CKO_DATA), CKA_VALUE, p, n); }, {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject certificate CKA_VALUE",
       [&](uint8_t* p, CK_ULONG n) { return create_with(cls(CKO_CERTIFICATE), CKA_VALUE, p, n); },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject generic secret CKA_VALUE",
       [&](uint8_t* p, CK_ULONG n) { return create_with(key(CKO_SECRET_KEY, CKK_GENERIC_SECRET), CKA_VALUE, p, n); },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject AES CKA_VALUE",
       [&](uint8_t* p, CK_ULONG n) { return create_with(key(CKO_SECRET_KEY, CKK_AES), CKA_VALUE, p, n); },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject EC private CKA_VALUE",
       [&](uint8_t* p, CK_ULONG n) {
         // The EC params are present, so only the length of CKA_VALUE is in question.
         Tmpl t = key(CKO_PRIVATE_KEY, CKK_EC);
         t.bytes(CKA_EC_PARAMS, kP256);
         return create_with(t, CKA_VALUE, p, n);
       },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject EC public CKA_EC_POINT",
       [&](uint8_t* p, CK_ULONG n) { return create_with(ec_pub_t, CKA_EC_POINT, p, n); }, {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject EC public CKA_EC_PARAMS",
       [&](uint8_t* p, CK_ULONG n) {
         // The point is present, so only the length of CKA_EC_PARAMS is in question.
         Tmpl t = key(CKO_PUBLIC_KEY, CKK_EC);
         t.bytes(CKA_EC_POINT, point);
         return create_with(t, CKA_EC_PARAMS, p, n);
       },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject RSA public CKA_MODULUS",
       [&](uint8_t* p, CK_ULONG n) { return create_with(rsa_pub_t, CKA_MODULUS, p, n); }, {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject RSA private CKA_PRIME_1",
       [&](uint8_t* p, CK_ULONG n) { return create_with(rsa_priv_t, CKA_PRIME_1, p, n); }, {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject CKA_ID",
       [&](uint8_t* p, CK_ULONG n) { return create_with(data_object("x", b("v")), CKA_ID, p, n); },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_CreateObject an attribute not kept (CKA_SUBJECT)",
       [&](uint8_t* p, CK_ULONG n) { return create_with(data_object("x", b("v")), CKA_SUBJECT, p, n); },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_GenerateKey an attribute not kept (CKA_START_DATE)",
       [&](uint8_t* p, CK_ULONG n) {
         Tmpl t;
         // A valid AES key length, so only CKA_START_DATE's length can make the call fail.
         t.ulong(CKA_VALUE_LEN, 16);
         auto v = with(t, CKA_START_DATE, p, n);
         CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
         CK_OBJECT_HANDLE h = 0;
         return p11->C_GenerateKey(s, &m, v.data(), v.size(), &h);
       },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_GenerateKeyPair RSA CKA_PUBLIC_EXPONENT",
       [&](uint8_t* p, CK_ULONG n) {
         Tmpl t;
         // The public template only; the private template is passed as null and 0.
         t.ulong(CKA_MODULUS_BITS, 1024);
         auto v = with(t, CKA_PUBLIC_EXPONENT, p, n);
         CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
         CK_OBJECT_HANDLE h1 = 0, h2 = 0;
         return p11->C_GenerateKeyPair(s, &m, v.data(), v.size(), nullptr, 0, &h1, &h2);
       },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_GenerateKeyPair EC private template CKA_ID",
       [&](uint8_t* p, CK_ULONG n) {
         Tmpl pub, priv;
         pub.bytes(CKA_EC_PARAMS, kP256);
         // The private template holds nothing but the CKA_ID under test.
         auto v = with(priv, CKA_ID, p, n);
         CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
         CK_OBJECT_HANDLE h1 = 0, h2 = 0;
         return p11->C_GenerateKeyPair(s, &m, pub.attrs(), pub.count(), v.data(), v.size(), &h1, &h2);
       },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_DeriveKey template CKA_LABEL",
       [&](uint8_t* p, CK_ULONG n) {
         // A copy, because the derive parameters take a non-const pointer to the peer's point.
         Bytes peer = point;
         CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, peer.size(), peer.data()};
         CK_MECHANISM m{CKM_ECDH1_DERIVE, &params, sizeof params};
         Tmpl t = key(CKO_SECRET_KEY, CKK_GENERIC_SECRET);
         auto v = with(t, CKA_LABEL, p, n);
         CK_OBJECT_HANDLE h = 0;
         return p11->C_DeriveKey(s, &m, ec_priv, v.data(), v.size(), &h);
       },
       {kAVI, kAVI, kAVI, kAVI}},
      {"C_DeriveKey the peer's point",
       [&](uint8_t* p, CK_ULONG n) {
         // Here the claimed length is the peer point's own length, so all four lengths answer
         // CKR_MECHANISM_PARAM_INVALID.
         CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, n, p};
         CK_MECHANISM m{CKM_ECDH1_DERIVE, &params, sizeof params};
         Tmpl t = key(CKO_SECRET_KEY, CKK_GENERIC_SECRET);
         CK_OBJECT_HANDLE h = 0;
         return p11->C_DeriveKey(s, &m, ec_priv, t.attrs(), t.count(), &h);
       },
       {CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID,
        CKR_MECHANISM_PARAM_INVALID}},
      // A find by a value no object has finds nothing; the marker of a failed
      // read is no length.
      {"C_FindObjectsInit CKA_VALUE", [&](uint8_t* p, CK_ULONG n) { return find_with(CKA_VALUE, p, n); },
       {kAVI, CKR_OK, CKR_OK, CKR_OK}},
      {"C_FindObjectsInit CKA_LABEL", [&](uint8_t* p, CK_ULONG n) { return find_with(CKA_LABEL, p, n); },
       {kAVI, CKR_OK, CKR_OK, CKR_OK}},
      {"C_FindObjectsInit an attribute not kept (CKA_SUBJECT)",
       [&](uint8_t* p, CK_ULONG n) { return find_with(CKA_SUBJECT, p, n); }, {kAVI, CKR_OK, CKR_OK, CKR_OK}},
      // Read-out into a buffer claimed that long: only the value is written.
      {"C_GetAttributeValue CKA_VALUE",
       [&](uint8_t* p, CK_ULONG n) {
         CK_ATTRIBUTE a{CKA_VALUE, p, n};
         const CK_RV rv = p11->C_GetAttributeValue(s, data, &a, 1);
         // Success with the wrong length or wrong bytes is turned into CKR_GENERAL_ERROR so the
         // row fails. The module may write only the 3 bytes within the real 16 or more.
         return rv == CKR_OK && (a.ulValueLen != 3 || std::memcmp(p, "abc", 3) != 0) ? CKR_GENERAL_ERROR : rv;
       },
       {CKR_OK, CKR_OK, CKR_OK, CKR_OK}},
      {"C_SetAttributeValue",
       [&](uint8_t* p, CK_ULONG n) {
         CK_ATTRIBUTE a{CKA_LABEL, p, n};
         // Unsupported whatever the length, so the code must come before any read of the label.
         return p11->C_SetAttributeValue(s, data, &a, 1);
       },
       {CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED,
        CKR_FUNCTION_NOT_SUPPORTED}},
      {"C_CopyObject",
       [&](uint8_t* p, CK_ULONG n) {
         CK_ATTRIBUTE a{CKA_LABEL, p, n};
         CK_OBJECT_HANDLE h = 0;
         return p11->C_CopyObject(s, data, &a, 1, &h);
       },
       {CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED, CKR_FUNCTION_NOT_SUPPORTED,
        CKR_FUNCTION_NOT_SUPPORTED}},
      // PINs and the seed.
      {"C_Login", [&](uint8_t* p, CK_ULONG n) { return p11->C_Login(s, CKU_USER, p, n); },
       {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT}},
      {"C_InitPIN", [&](uint8_t* p, CK_ULONG n) { return p11->C_InitPIN(s, p, n); },
       {CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE}},
      {"C_SetPIN",
       [&](uint8_t* p, CK_ULONG n) {
         // The old PIN is the user PIN; the new PIN has the length under test.
         return p11->C_SetPIN(s, p11_bytes(kP11UserPin), std::strlen(kP11UserPin), p, n);
       },
       {CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE, CKR_PIN_LEN_RANGE}},
      {"C_InitToken",
       [&](uint8_t* p, CK_ULONG n) {
         // The 32-byte label PKCS#11 defines for C_InitToken, blank-padded. It is called on slot
         // 0.
         CK_UTF8CHAR label[32];
         std::memset(label, ' ', sizeof label);
         return p11->C_InitToken(0, p, n, label);
       },
       {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT}},
      {"C_SeedRandom", [&](uint8_t* p, CK_ULONG n) { return p11->C_SeedRandom(s, p, n); },
       {CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_SEED_NOT_SUPPORTED,
        CKR_RANDOM_SEED_NOT_SUPPORTED}},
      // Mechanism parameters and data of the crypto entry points.
      {"C_EncryptInit CBC IV",
       [&](uint8_t* p, CK_ULONG n) {
         // The IV is the mechanism parameter, so the claimed length is the parameter length.
         CK_MECHANISM cbc{CKM_AES_CBC_PAD, p, n};
         return p11->C_EncryptInit(s, &cbc, aes);
       },
       {CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_MECHANISM_PARAM_INVALID,
        CKR_MECHANISM_PARAM_INVALID}},
      {"C_Encrypt",
       [&](uint8_t* p, CK_ULONG n) {
         // A null output buffer asks only for the length. 256 MiB is kTaken because data that long
         // may really be given.
         return after([&] { return p11->C_EncryptInit(s, &ecb, aes); },
                      [&] {
                        CK_ULONG out = 0;
                        return p11->C_Encrypt(s, p, n, nullptr, &out);
                      });
       },
       {kDLR, kDLR, kDLR, kTaken}},
      {"C_EncryptUpdate",
       [&](uint8_t* p, CK_ULONG n) {
         return after([&] { return p11->C_EncryptInit(s, &ecb, aes); },
                      [&] {
                        CK_ULONG out = 0;
                        return p11->C_EncryptUpdate(s, p, n, nullptr, &out);
                      });
       },
       {kDLR, kDLR, kDLR, kTaken}},
      {"C_DecryptUpdate",
       [&](uint8_t* p, CK_ULONG n) {
         return after([&] { return p11->C_DecryptInit(s, &ecb, aes); },
                      [&] {
                        CK_ULONG out = 0;
                        return p11->C_DecryptUpdate(s, p, n, nullptr, &out);
                      });
       },
       {CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_ENCRYPTED_DATA_LEN_RANGE, kTaken}},
      {"C_Digest",
       [&](uint8_t* p, CK_ULONG n) {
         // A 32-byte output buffer, enough for SHA-256. The two longer lengths are lengths a
         // digest may take.
         return after([&] { return p11->C_DigestInit(s, &sha); },
                      [&] {
                        uint8_t out[32];
                        CK_ULONG len = sizeof out;
                        return p11->C_Digest(s, p, n, out, &len);
                      });
       },
       {CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, kTaken, kTaken}},
      {"C_DigestUpdate",
       [&](uint8_t* p, CK_ULONG n) {
         return after([&] { return p11->C_DigestInit(s, &sha); }, [&] { return p11->C_DigestUpdate(s, p, n); });
       },
       {CKR_ARGUMENTS_BAD, CKR_ARGUMENTS_BAD, kTaken, kTaken}},
      {"C_Sign CKM_ECDSA",
       [&](uint8_t* p, CK_ULONG n) {
         // Raw CKM_ECDSA signs the given data directly, so every claimed length answers
         // CKR_DATA_LEN_RANGE.
         return after([&] { return p11->C_SignInit(s, &ecdsa, ec_priv); },
                      [&] {
                        CK_ULONG len = 0;
                        return p11->C_Sign(s, p, n, nullptr, &len);
                      });
       },
       {kDLR, kDLR, kDLR, kDLR}},
      {"C_Sign CKM_ECDSA_SHA256",
       [&](uint8_t* p, CK_ULONG n) {
         // CKM_ECDSA_SHA256 hashes its input, so 256 MiB of data is a length it must take.
         return after([&] { return p11->C_SignInit(s, &ecdsa_sha, ec_priv); },
                      [&] {
                        CK_ULONG len = 0;
                        return p11->C_Sign(s, p, n, nullptr, &len);
                      });
       },
       {kDLR, kDLR, kDLR, kTaken}},
      {"C_SignUpdate",
       [&](uint8_t* p, CK_ULONG n) {
         return after([&] { return p11->C_SignInit(s, &ecdsa_sha, ec_priv); },
                      [&] { return p11->C_SignUpdate(s, p, n); });
       },
       {kDLR, kDLR, kTaken, kTaken}},
      {"C_VerifyUpdate",
       [&](uint8_t* p, CK_ULONG n) {
         return after([&] { return p11->C_VerifyInit(s, &ecdsa_sha, ec_pub); },
                      [&] { return p11->C_VerifyUpdate(s, p, n); });
       },
       {kDLR, kDLR, kTaken, kTaken}},
      {"C_Verify the signature",
       [&](uint8_t* p, CK_ULONG n) {
         // The data is a 32-byte zero digest; only the signature's length is under test.
         return after([&] { return p11->C_VerifyInit(s, &ecdsa, ec_pub); },
                      [&] {
                        uint8_t digest[32] = {};
                        return p11->C_Verify(s, digest, sizeof digest, p, n);
                      });
       },
       {CKR_SIGNATURE_LEN_RANGE, CKR_SIGNATURE_LEN_RANGE, CKR_SIGNATURE_LEN_RANGE, CKR_SIGNATURE_LEN_RANGE}},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(kLengths); ++i) {
      const Length& len = kLengths[i];
      // Skipped before a buffer is mapped, so a kTaken length is never passed.
      if (row.want[i] == kTaken) continue;
      SCOPED_TRACE(std::string(row.name) + ", " + len.name);
      // A fresh buffer for each call, so no call sees what an earlier call wrote.
      const Guarded buf(len.real);
      EXPECT_EQ(row.call(buf.data(), len.claimed), row.want[i]);
    }
  }
  // Nothing was made, and the session is as it was.
  Tmpl none;
  // The four objects of SetUp and no others.
  EXPECT_EQ(find(none).size(), 4u);
  // Still logged in as the user in a read/write session, even after the wrong-PIN and PIN-length
  // rows.
  EXPECT_EQ(session_info(s).state, CKS_RW_USER_FUNCTIONS);
}

// The longest values an object keeps are taken and found; one byte more is
// refused at creation and finds nothing.
TEST_F(Lengths, TheLongestValuesAnObjectKeepsAreTakenAndOneByteMoreIsNot) {
  // 1048576 bytes.
  constexpr size_t kValueMax = size_t{1} << 20;
  Bytes big(kValueMax, 0x5C);
  big.front() = 1;
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  Tmpl longest = data_object("longest", big);
  // ASSERT, since the find below compares against this handle.
  ASSERT_EQ(create(longest, &h), CKR_OK);
  Tmpl by_value;
  by_value.bytes(CKA_VALUE, big);
  EXPECT_EQ(find(by_value), std::vector<CK_OBJECT_HANDLE>{h});
  Bytes over = big;
  over.push_back(0x5C);
  Tmpl too_long = data_object("too long", over);
  // 1048577 bytes are refused at creation.
  EXPECT_EQ(create(too_long, &h), kAVI);
  Tmpl by_longer;
  by_longer.bytes(CKA_VALUE, over);
  // A search by a value longer than any kept value finds nothing and is not an error.
  EXPECT_TRUE(find(by_longer).empty());

  // An attribute the module drops is taken as long as a value.
  Tmpl cert;
  cert.ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_LABEL, "c").bytes(CKA_VALUE, b("30"));
  // Copied before the subject is added, so `cert` can take the over-long subject next.
  Tmpl with_subject = cert;
  with_subject.bytes(CKA_SUBJECT, big);
  // A subject the module drops is still checked against the same bound: 1 MiB is taken.
  EXPECT_EQ(create(with_subject, &h), CKR_OK);
  cert.bytes(CKA_SUBJECT, over);
  EXPECT_EQ(create(cert, &h), kAVI);

  // A 4096-bit modulus with the zero byte of a DER integer before it, not
  // two.
  Bytes n(513, 0xC5);
  // 513 bytes: one leading zero and 512 bytes of modulus, which is 4096 bits, as checked below.
  n.front() = 0;
  Tmpl rsa;
  rsa.ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_PUBLIC_EXPONENT, {1, 0, 1});
  Tmpl one_zero = rsa;
  one_zero.bytes(CKA_MODULUS, n);
  ASSERT_EQ(create(one_zero, &h), CKR_OK);
  EXPECT_EQ(attr_ulong(h, CKA_MODULUS_BITS), 4096u);
  // Two leading zeros make 514 bytes, which are refused.
  n.insert(n.begin(), 0);
  rsa.bytes(CKA_MODULUS, n);
  EXPECT_EQ(create(rsa, &h), kAVI);

  // EC parameters longer than the table's room, and IDs and labels one byte
  // longer than the header's fields.
  Tmpl params = key(CKO_PUBLIC_KEY, CKK_EC);
  // 17 bytes of params; the point is valid, so only the params' length is at stake.
  params.bytes(CKA_EC_PARAMS, Bytes(17, 0x06)).bytes(CKA_EC_POINT, attr(ec_pub, CKA_EC_POINT));
  EXPECT_EQ(create(params, &h), kAVI);
  // CKA_ID fits in 16 bytes and CKA_LABEL in 32; each is tried at its maximum and at one byte
  // more.
  for (const auto& [type, max] : {std::pair{CKA_ID, size_t{16}}, std::pair{CKA_LABEL, size_t{32}}}) {
    Tmpl fits = cls(CKO_DATA);
    fits.bytes(CKA_VALUE, b("v")).bytes(type, Bytes(max, 'f'));
    Tmpl longer = cls(CKO_DATA);
    longer.bytes(CKA_VALUE, b("v")).bytes(type, Bytes(max + 1, 'f'));
    // `type` is printed as its number.
    EXPECT_EQ(create(fits, &h), CKR_OK) << type;
    EXPECT_EQ(create(longer, &h), kAVI) << type;
    Tmpl by_longer_field;
    by_longer_field.bytes(type, Bytes(max + 1, 'f'));
    EXPECT_TRUE(find(by_longer_field).empty()) << type;
  }
}


// The longest value the template check takes is stored on either kind of
// object, of every class whose value is kept as given (a secret key's blob
// is as long as the key), and a token's reads back after a restart; one
// byte more is refused before anything is stored.
TEST_F(Lengths, TheLongestValueIsStoredOnTokenAndSessionObjectsAndReadBackAfterARestart) {
  constexpr size_t kValueMax = size_t{1} << 20;
  struct Kind {
    const char* name;
    // Captureless lambdas convert to this function pointer.
    Tmpl (*base)();
  };
  const Kind kinds[] = {
      {"data", [] { return cls(CKO_DATA); }},
      {"certificate", [] { return cls(CKO_CERTIFICATE); }},
      {"generic secret", [] { return key(CKO_SECRET_KEY, CKK_GENERIC_SECRET); }},
  };
  struct Made {
    std::string label;
    Bytes value;
  };
  // Only the token objects are read back after the restart.
  std::vector<Made> token_objects;
  for (const Kind& k : kinds) {
    for (const bool token : {false, true}) {
      // The two last lengths the store once refused for a token object (its
      // file limit counted the header), and the bound itself.
      for (const size_t n : {kValueMax - 127, kValueMax - 1, kValueMax}) {
        // Unique per token flag, length and kind, e.g. "t 1048576 data", so each object is found
        // alone after the restart.
        const std::string label = std::string(token ? "t " : "s ") + std::to_string(n) + " " + k.name;
        SCOPED_TRACE(label);
        Bytes value(n);
        // The byte pattern depends on `i` and `n`, so values of different lengths differ and a
        // shifted read would not match. For n = 1048576, n mod 256 is 0, so value[i] is (i * 131)
        // mod 256.
        for (size_t i = 0; i < n; ++i) value[i] = static_cast<uint8_t>(i * 131 + n);
        Tmpl t = k.base();
        t.flag(CKA_TOKEN, token).text(CKA_LABEL, label).bytes(CKA_VALUE, value);
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        ASSERT_EQ(create(t, &h), CKR_OK);
        // Read back at once, before the restart.
        EXPECT_EQ(attr(h, CKA_VALUE), value);
        if (token) token_objects.push_back({label, value});
      }
      Tmpl over = k.base();
      over.flag(CKA_TOKEN, token).text(CKA_LABEL, "over").bytes(CKA_VALUE, Bytes(kValueMax + 1, 0x5C));
      CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
      // One byte over the bound is refused for both token and session objects.
      EXPECT_EQ(create(over, &h), kAVI) << k.name << (token ? " token" : " session");
    }
  }
  Tmpl by_label;
  by_label.text(CKA_LABEL, "over");
  // None of the six over-long creations left an object behind.
  EXPECT_TRUE(find(by_label).empty());

  // A fresh start reads every token object back from the store.
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  initialize();
  // Replaces the fixture's session, which the finalise closed.
  s = open();
  ASSERT_EQ(login(s), CKR_OK);
  for (const Made& m : token_objects) {
    SCOPED_TRACE(m.label);
    Tmpl t;
    t.text(CKA_LABEL, m.label);
    const std::vector<CK_OBJECT_HANDLE> found = find(t);
    // Exactly one object per label: each was stored once and came back once.
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(attr(found[0], CKA_VALUE), m.value);
  }
}

}  // namespace
}  // namespace zt
