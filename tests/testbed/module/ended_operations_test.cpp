// The module on the secure-element test bed, as clients see it: sessions in
// the middle of an operation when another process resets the device or
// deletes their token. Each step that would go on with it (a single-part
// call after its Init, an update, a final, the rest of a find) answers
// CKR_SESSION_HANDLE_INVALID, and so does every call after it: nothing is
// signed with the old key, nothing en- or decrypted, no old handle handed
// out. Sessions of a token the change left (the first one, when the second
// is deleted) go on with their operations and their results.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/openssl_aes.h"
#include "support/p11_module.h"

namespace zt {
namespace {

CK_BBOOL kTrue = CK_TRUE;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 29 + i);
  return b;
}

const Bytes kAesKey = pattern(32, 1);
const Bytes kIv = pattern(16, 2);
const Bytes kPlain = pattern(96, 3);  // 112 bytes encrypted, with its padding
const Bytes kMessage = pattern(200, 4);

// The keys of one token: an EC P-256 pair and an AES-256 key of known value.
struct Keys {
  CK_OBJECT_HANDLE pub = 0, priv = 0, aes = 0;
};

// What a session of a token has running, and how it would go on.
struct Op {
  const char* name;
  // Begins the operation and takes its first step: CKR_OK.
  std::function<CK_RV(CK_FUNCTION_LIST_3_0*, CK_SESSION_HANDLE, const Keys&)> begin;
  // The steps that go on with it, in order, each checked by `check` when the
  // session stands. The first failure is the answer.
  std::vector<std::function<CK_RV(CK_FUNCTION_LIST_3_0*, CK_SESSION_HANDLE, const Keys&)>> go_on;
};

CK_MECHANISM cbc() {
  static Bytes iv = kIv;
  return CK_MECHANISM{CKM_AES_CBC_PAD, iv.data(), iv.size()};
}

// The bytes every step of the ciphers takes and gives, for the checks of a
// session that stands.
struct Seen {
  Bytes cipher;     // what the encryption gave in all
  Bytes plain;      // what the decryption gave in all
  Bytes signature;  // of the hashed signature
  std::vector<CK_OBJECT_HANDLE> found;
};
Seen g_seen;

CK_RV encrypt_more(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, size_t from, size_t to) {
  Bytes in(kPlain.begin() + from, kPlain.begin() + to);
  Bytes out(in.size() + 16);
  CK_ULONG n = out.size();
  const CK_RV rv = p11->C_EncryptUpdate(s, in.data(), in.size(), out.data(), &n);
  if (rv == CKR_OK) g_seen.cipher.insert(g_seen.cipher.end(), out.begin(), out.begin() + n);
  return rv;
}

CK_RV decrypt_more(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, size_t from, size_t to) {
  const Bytes all = openssl_aes(kAesKey, true, true, true, kIv, kPlain);
  Bytes in(all.begin() + from, all.begin() + to);
  Bytes out(in.size() + 16);
  CK_ULONG n = out.size();
  const CK_RV rv = p11->C_DecryptUpdate(s, in.data(), in.size(), out.data(), &n);
  if (rv == CKR_OK) g_seen.plain.insert(g_seen.plain.end(), out.begin(), out.begin() + n);
  return rv;
}

CK_RV find_more(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  CK_OBJECT_HANDLE h[4];
  CK_ULONG n = 0;
  const CK_RV rv = p11->C_FindObjects(s, h, 1, &n);
  if (rv == CKR_OK) g_seen.found.insert(g_seen.found.end(), h, h + n);
  return rv;
}

const std::vector<Op>& operations() {
  static const std::vector<Op> ops = {
      {"C_Sign after C_SignInit",
       [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys& k) {
         CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
         return p11->C_SignInit(s, &m, k.priv);
       },
       {[](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) {
         Bytes digest = pattern(32, 5);
         Bytes sig(64);
         CK_ULONG n = sig.size();
         return p11->C_Sign(s, digest.data(), digest.size(), sig.data(), &n);
       }}},
      {"C_SignUpdate and C_SignFinal",
       [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys& k) {
         CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
         if (const CK_RV rv = p11->C_SignInit(s, &m, k.priv); rv != CKR_OK) return rv;
         Bytes part(kMessage.begin(), kMessage.begin() + 100);
         return p11->C_SignUpdate(s, part.data(), part.size());
       },
       {[](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) {
          Bytes part(kMessage.begin() + 100, kMessage.end());
          return p11->C_SignUpdate(s, part.data(), part.size());
        },
        [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) {
          Bytes sig(64);
          CK_ULONG n = sig.size();
          const CK_RV rv = p11->C_SignFinal(s, sig.data(), &n);
          if (rv == CKR_OK) g_seen.signature.assign(sig.begin(), sig.begin() + n);
          return rv;
        }}},
      {"C_EncryptUpdate",
       [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys& k) {
         CK_MECHANISM m = cbc();
         if (const CK_RV rv = p11->C_EncryptInit(s, &m, k.aes); rv != CKR_OK) return rv;
         return encrypt_more(p11, s, 0, 32);
       },
       {[](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) { return encrypt_more(p11, s, 32, 96); },
        [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) {
          Bytes out(32);
          CK_ULONG n = out.size();
          const CK_RV rv = p11->C_EncryptFinal(s, out.data(), &n);
          if (rv == CKR_OK) g_seen.cipher.insert(g_seen.cipher.end(), out.begin(), out.begin() + n);
          return rv;
        }}},
      {"C_DecryptUpdate",
       [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys& k) {
         CK_MECHANISM m = cbc();
         if (const CK_RV rv = p11->C_DecryptInit(s, &m, k.aes); rv != CKR_OK) return rv;
         return decrypt_more(p11, s, 0, 32);
       },
       {[](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) { return decrypt_more(p11, s, 32, 112); },
        [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) {
          Bytes out(32);
          CK_ULONG n = out.size();
          const CK_RV rv = p11->C_DecryptFinal(s, out.data(), &n);
          if (rv == CKR_OK) g_seen.plain.insert(g_seen.plain.end(), out.begin(), out.begin() + n);
          return rv;
        }}},
      {"C_FindObjects after C_FindObjectsInit",
       [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) {
         if (const CK_RV rv = p11->C_FindObjectsInit(s, nullptr, 0); rv != CKR_OK) return rv;
         return find_more(p11, s);
       },
       {[](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) { return find_more(p11, s); },
        [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) { return find_more(p11, s); },
        [](CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s, const Keys&) { return p11->C_FindObjectsFinal(s); }}},
  };
  return ops;
}

// A change another process makes: the slot whose token it ends, and the
// slot of a token it leaves (none for a reset, which ends them all).
struct Change {
  const char* name;
  CK_SLOT_ID ended;
  int kept;  // -1: none
  std::vector<std::string> tool_args;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class OperationsOnTestbed : public P11Test, public ::testing::WithParamInterface<Change> {
 protected:
  void SetUp() override {
    setenv("ZEB_TESTBED", SE_TESTBED_PATH, 1);
    P11Test::SetUp();
    add_token();
    add_token();
    initialize();
    g_seen = Seen{};
  }

  CK_SESSION_HANDLE user_session(CK_SLOT_ID slot) {
    const CK_SESSION_HANDLE s = open(slot);
    EXPECT_EQ(login(s), CKR_OK);
    return s;
  }

  Keys make_keys(CK_SLOT_ID slot) {
    const CK_SESSION_HANDLE s = user_session(slot);
    Keys k;
    static CK_BYTE p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    CK_ATTRIBUTE pt[] = {{CKA_EC_PARAMS, p256, sizeof p256}, {CKA_TOKEN, &kTrue, sizeof kTrue}};
    CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &kTrue, sizeof kTrue}};
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    EXPECT_EQ(p11->C_GenerateKeyPair(s, &gen, pt, 2, kt, 1, &k.pub, &k.priv), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    Bytes value = kAesKey;
    CK_ATTRIBUTE at[] = {{CKA_CLASS, &cls, sizeof cls},          {CKA_KEY_TYPE, &type, sizeof type},
                         {CKA_VALUE, value.data(), value.size()}, {CKA_TOKEN, &kTrue, sizeof kTrue},
                         {CKA_ENCRYPT, &kTrue, sizeof kTrue},     {CKA_DECRYPT, &kTrue, sizeof kTrue}};
    EXPECT_EQ(p11->C_CreateObject(s, at, 6, &k.aes), CKR_OK);
    return k;
  }

  // One session per operation on the slot's token, each with its operation
  // begun.
  std::vector<CK_SESSION_HANDLE> begin_all(CK_SLOT_ID slot, const Keys& k) {
    std::vector<CK_SESSION_HANDLE> out;
    for (const Op& op : operations()) {
      const CK_SESSION_HANDLE s = user_session(slot);
      EXPECT_EQ(op.begin(p11, s, k), CKR_OK) << op.name;
      out.push_back(s);
    }
    return out;
  }
};

TEST_P(OperationsOnTestbed, EveryStepOfAnOperationOfAnEndedTokenIsRefused) {
  const Change& change = GetParam();
  const Keys ended_keys = make_keys(change.ended);
  const std::vector<CK_SESSION_HANDLE> ended = begin_all(change.ended, ended_keys);
  Keys kept_keys;
  std::vector<CK_SESSION_HANDLE> kept;
  if (change.kept >= 0) {
    kept_keys = make_keys(static_cast<CK_SLOT_ID>(change.kept));
    kept = begin_all(static_cast<CK_SLOT_ID>(change.kept), kept_keys);
  }
  ASSERT_FALSE(HasFailure());
  const Seen before = g_seen;

  ASSERT_EQ(run_velm_tool(change.tool_args), 0);

  const auto& ops = operations();
  for (size_t i = 0; i < ops.size(); ++i) {
    for (const auto& step : ops[i].go_on) {
      EXPECT_EQ(step(p11, ended[i], ended_keys), CKR_SESSION_HANDLE_INVALID) << ops[i].name;
    }
    CK_SESSION_INFO info{};
    EXPECT_EQ(p11->C_GetSessionInfo(ended[i], &info), CKR_SESSION_HANDLE_INVALID) << ops[i].name;
  }
  // Not a byte came out of the ended sessions' steps.
  EXPECT_EQ(g_seen.cipher, before.cipher);
  EXPECT_EQ(g_seen.plain, before.plain);
  EXPECT_EQ(g_seen.found, before.found);

  if (change.kept < 0) return;
  g_seen = before;
  for (size_t i = 0; i < ops.size(); ++i) {
    for (const auto& step : ops[i].go_on) EXPECT_EQ(step(p11, kept[i], kept_keys), CKR_OK) << ops[i].name;
  }
  // The kept token's operations gave what they would have given unbroken:
  // half of the encryption and decryption came before the change, half after
  // it (one per operation above: the ended sessions gave nothing).
  const Bytes want_cipher = openssl_aes(kAesKey, true, true, true, kIv, kPlain);
  EXPECT_EQ(Bytes(g_seen.cipher.end() - static_cast<std::ptrdiff_t>(want_cipher.size()), g_seen.cipher.end()),
            want_cipher);
  EXPECT_EQ(Bytes(g_seen.plain.end() - static_cast<std::ptrdiff_t>(kPlain.size()), g_seen.plain.end()), kPlain);
  // The find handed out every object of the kept token once: its three keys.
  std::vector<CK_OBJECT_HANDLE> found(g_seen.found.end() - 3, g_seen.found.end());
  std::sort(found.begin(), found.end());
  std::vector<CK_OBJECT_HANDLE> want = {kept_keys.pub, kept_keys.priv, kept_keys.aes};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);
  // The signature over the whole message is the kept key's.
  const CK_SESSION_HANDLE v = user_session(static_cast<CK_SLOT_ID>(change.kept));
  CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
  ASSERT_EQ(p11->C_VerifyInit(v, &m, kept_keys.pub), CKR_OK);
  Bytes msg = kMessage;
  EXPECT_EQ(p11->C_Verify(v, msg.data(), msg.size(), g_seen.signature.data(), g_seen.signature.size()), CKR_OK);
}

// The device's first token is never deleted: the second one is.
const Change kChanges[] = {
    {"ResetByTheTool", 0, -1, {"reset"}},
    {"SecondTokenDeleted", 1, 0, {"delete", "token", kP11AdminPin, "Tkn02"}},
};

INSTANTIATE_TEST_SUITE_P(Changes, OperationsOnTestbed, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<Change>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace zt
