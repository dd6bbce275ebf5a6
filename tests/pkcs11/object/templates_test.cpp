// Templates of a hundred thousand entries at every entry point that takes
// one: each answers its own code, and a type given twice, a wrong width or an
// attribute the object does not have is found wherever it stands among them.
#include "pkcs11/object/object_fixture.h"

namespace zt {
namespace {

constexpr size_t kMany = 100000;

// The DER OID of P-256.
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// `n` attributes no object keeps, of types that differ in every byte
// position (i times an odd number is one to one; the top bit, which no
// product of an i this small carries alone, makes them vendor-defined),
// each with a one-byte value.
class Filler {
 public:
  explicit Filler(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const CK_ATTRIBUTE_TYPE type = (CK_ATTRIBUTE_TYPE{i} * 0x9E3779B97F4A7C15ull) | (CK_ATTRIBUTE_TYPE{1} << 63);
      attrs_.push_back({type, &byte_, 1});
    }
  }
  // `front` (first), the unknown attributes, then `back` (both must
  // outlive the template).
  std::vector<CK_ATTRIBUTE> around(Tmpl& front, Tmpl& back) const {
    const CK_ATTRIBUTE* f = front.attrs();
    std::vector<CK_ATTRIBUTE> out(f, f + front.count());
    out.insert(out.end(), attrs_.begin(), attrs_.end());
    const CK_ATTRIBUTE* b = back.attrs();
    out.insert(out.end(), b, b + back.count());
    return out;
  }
  const CK_ATTRIBUTE& at(size_t i) const { return attrs_[i]; }

 private:
  CK_BYTE byte_ = 1;
  std::vector<CK_ATTRIBUTE> attrs_;
};

class LongTemplates : public ObjectTest {
 protected:
  const Filler filler{kMany};
  CK_BBOOL two = 2;
};

TEST_F(LongTemplates, KeyGenerationTakesThemAndFindsWhatIsWrongAnywhere) {
  CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
  Tmpl aes;
  aes.ulong(CKA_VALUE_LEN, 16).flag(CKA_ENCRYPT, true).text(CKA_LABEL, "long");
  Tmpl none, again, bad, repeat_then_bad, bad_then_repeat;
  again.ulong(CKA_VALUE_LEN, 16);
  bad.raw(CKA_SENSITIVE, &two, 1);
  repeat_then_bad.ulong(CKA_VALUE_LEN, 16).raw(CKA_SENSITIVE, &two, 1);
  bad_then_repeat.raw(CKA_SENSITIVE, &two, 1).ulong(CKA_VALUE_LEN, 16);
  auto twice = filler.around(aes, none);
  twice.push_back(filler.at(0));  // the first unknown type again, at the end
  struct Case {
    const char* name;
    std::vector<CK_ATTRIBUTE> attrs;
    CK_RV rv;
  };
  // The first entry that is wrong decides: a repeat before a bad value, and
  // a bad value before a repeat.
  std::vector<Case> cases = {
      {"all different", filler.around(aes, none), CKR_OK},
      {"an unknown type twice", twice, CKR_TEMPLATE_INCONSISTENT},
      {"CKA_VALUE_LEN first and last", filler.around(aes, again), CKR_TEMPLATE_INCONSISTENT},
      {"a CK_BBOOL of 2 at the end", filler.around(aes, bad), CKR_ATTRIBUTE_VALUE_INVALID},
      {"a repeat, then a bad value", filler.around(aes, repeat_then_bad), CKR_TEMPLATE_INCONSISTENT},
      {"a bad value, then a repeat", filler.around(aes, bad_then_repeat), CKR_ATTRIBUTE_VALUE_INVALID},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    ASSERT_EQ(p11->C_GenerateKey(s, &gen, c.attrs.data(), c.attrs.size(), &h), c.rv);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(attr_ulong(h, CKA_VALUE_LEN), 16u);
    }
  }

  // A pair: both templates long, a repeat in either found.
  CK_MECHANISM pair{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  Tmpl pub, priv;
  pub.bytes(CKA_EC_PARAMS, kP256).flag(CKA_VERIFY, true);
  priv.flag(CKA_SIGN, true).flag(CKA_DERIVE, true);
  auto pub_t = filler.around(pub, none);
  auto priv_t = filler.around(priv, none);
  CK_OBJECT_HANDLE hp = 0, hv = 0;
  ASSERT_EQ(p11->C_GenerateKeyPair(s, &pair, pub_t.data(), pub_t.size(), priv_t.data(), priv_t.size(), &hp, &hv),
            CKR_OK);
  EXPECT_EQ(attr_bool(hv, CKA_SIGN), 1);
  for (auto* t : {&pub_t, &priv_t}) {
    t->push_back(filler.at(kMany / 2));
    EXPECT_EQ(p11->C_GenerateKeyPair(s, &pair, pub_t.data(), pub_t.size(), priv_t.data(), priv_t.size(), &hp, &hv),
              CKR_TEMPLATE_INCONSISTENT);
    t->pop_back();
  }

  // A derivation.
  Bytes point = attr(hp, CKA_EC_POINT);
  CK_ECDH1_DERIVE_PARAMS params{CKD_NULL, 0, nullptr, point.size(), point.data()};
  CK_MECHANISM ecdh{CKM_ECDH1_DERIVE, &params, sizeof params};
  Tmpl secret;
  secret.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_GENERIC_SECRET);
  auto derive_t = filler.around(secret, none);
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(p11->C_DeriveKey(s, &ecdh, hv, derive_t.data(), derive_t.size(), &key), CKR_OK);
  EXPECT_EQ(attr_ulong(key, CKA_VALUE_LEN), 32u);
  derive_t.push_back(derive_t[1]);  // CKA_KEY_TYPE again
  EXPECT_EQ(p11->C_DeriveKey(s, &ecdh, hv, derive_t.data(), derive_t.size(), &key), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(LongTemplates, ObjectCallsAnswerThemWithTheirCodes) {
  Tmpl label;
  label.text(CKA_LABEL, "data");
  Tmpl none;
  const auto long_t = filler.around(none, label);
  CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
  // Creation and copying take at most 32 entries.
  auto t = long_t;
  EXPECT_EQ(p11->C_CreateObject(s, t.data(), t.size(), &h), CKR_ARGUMENTS_BAD);
  Tmpl d = data_object("data", b("value"));
  const CK_OBJECT_HANDLE data = made(d);
  EXPECT_EQ(p11->C_CopyObject(s, data, t.data(), t.size(), &h), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11->C_SetAttributeValue(s, data, t.data(), t.size()), CKR_FUNCTION_NOT_SUPPORTED);
  CK_MECHANISM wrap{CKM_AES_KEY_WRAP, nullptr, 0};
  CK_BYTE wrapped[24] = {};
  EXPECT_EQ(p11->C_UnwrapKey(s, &wrap, data, wrapped, sizeof wrapped, t.data(), t.size(), &h),
            CKR_FUNCTION_NOT_SUPPORTED);

  // A read answers the one attribute the object has and marks every other
  // entry unavailable.
  std::vector<char> room(kMany + 8);
  std::vector<CK_ATTRIBUTE> read = long_t;
  for (CK_ATTRIBUTE& a : read) {
    a.pValue = room.data();
    a.ulValueLen = 1;
  }
  read.back().ulValueLen = room.size();
  EXPECT_EQ(p11->C_GetAttributeValue(s, data, read.data(), read.size()), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(std::string(room.data(), read.back().ulValueLen), "data");
  size_t unavailable = 0;
  for (size_t i = 0; i + 1 < read.size(); ++i) unavailable += read[i].ulValueLen == CK_UNAVAILABLE_INFORMATION;
  EXPECT_EQ(unavailable, kMany);

  // A find by attributes no object keeps finds nothing; a wrong width at
  // the end is found.
  EXPECT_EQ(p11->C_FindObjectsInit(s, t.data(), t.size()), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 9;
  EXPECT_EQ(p11->C_FindObjects(s, found, 4, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(p11->C_FindObjectsFinal(s), CKR_OK);
  CK_ULONG cls = CKO_DATA;
  t.push_back({CKA_TOKEN, &cls, sizeof cls});
  EXPECT_EQ(p11->C_FindObjectsInit(s, t.data(), t.size()), CKR_ATTRIBUTE_VALUE_INVALID);
}

}  // namespace
}  // namespace zt
