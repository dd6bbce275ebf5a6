// Every entry point that names an object or a key, in a process out of
// descriptors, on objects that exist: whatever open of the call meets no
// descriptor (EMFILE, ENFILE), and in a host that holds all but none or one
// of its descriptors, the answer says that the call failed
// (CKR_FUNCTION_FAILED, with the file it could not open and "Too many open
// files" on standard error), never that the object or key is not there, and
// the object stays. It used to be CKR_OBJECT_HANDLE_INVALID from
// C_GetAttributeValue, C_GetObjectSize and C_DestroyObject, and
// CKR_KEY_HANDLE_INVALID from the Init calls: a host that takes the first
// from C_DestroyObject as "already gone" keeps the key.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/frame/memory_hsm.h"
#include "pkcs11/frame/standard_returns.h"
#include "support/file_faults.h"
#include "support/guarded_child.h"
#include "support/p11_module.h"
#include "support/sanitizer.h"
#include "support/swapped_folder.h"

namespace zt {
namespace {

// The answers that say a handle names no object, or no key fit for the
// call: never right for the objects the calls name here.
bool says_no_such(CK_RV rv) {
  switch (rv) {
    case CKR_OBJECT_HANDLE_INVALID:
    case CKR_KEY_HANDLE_INVALID:
    case CKR_KEY_FUNCTION_NOT_PERMITTED:
    case CKR_KEY_TYPE_INCONSISTENT:
    case CKR_ATTRIBUTE_TYPE_INVALID:
    case CKR_ATTRIBUTE_SENSITIVE:
    case CKR_USER_NOT_LOGGED_IN:  // the session is the user's
      return true;
    default:
      return false;
  }
}

// The objects the calls name, made in the child.
enum class Obj { data, aes, ec_private, ec_public, session_data };

struct Objects {
  CK_OBJECT_HANDLE data = 0, aes = 0, ec_private = 0, ec_public = 0, session_data = 0;
  CK_OBJECT_HANDLE& of(Obj o) {
    switch (o) {
      case Obj::data:
        return data;
      case Obj::aes:
        return aes;
      case Obj::ec_private:
        return ec_private;
      case Obj::ec_public:
        return ec_public;
      case Obj::session_data:
        break;
    }
    return session_data;
  }
};

// One row: an entry point on one object.
struct Row {
  const char* function;
  Obj object;
  std::function<CK_RV(CK_FUNCTION_LIST_3_0*, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> call;
};

CK_BYTE kP256[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// The peer's point of the derivations: the key pair's own public point
// (DER octet string), read when the pair is made.
CK_BYTE g_peer[80];
CK_ULONG g_peer_len = 0;

std::vector<Row> rows() {
  static CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  static CK_MECHANISM ecdsa{CKM_ECDSA_SHA256, nullptr, 0};
  const auto read_label = [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    char label[64];
    CK_ATTRIBUTE t{CKA_LABEL, label, sizeof label};
    return f->C_GetAttributeValue(s, h, &t, 1);
  };
  const auto size = [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    CK_ULONG n = 0;
    return f->C_GetObjectSize(s, h, &n);
  };
  const auto destroy = [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    return f->C_DestroyObject(s, h);
  };
  const auto point = [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
    CK_BYTE q[80];
    CK_ATTRIBUTE t{CKA_EC_POINT, q, sizeof q};
    return f->C_GetAttributeValue(s, h, &t, 1);
  };
  return {
      {"C_GetAttributeValue", Obj::data, read_label},
      {"C_GetAttributeValue", Obj::aes, read_label},
      {"C_GetAttributeValue", Obj::ec_private, read_label},
      {"C_GetAttributeValue", Obj::ec_public, point},
      {"C_GetAttributeValue", Obj::session_data, read_label},
      {"C_GetObjectSize", Obj::data, size},
      {"C_GetObjectSize", Obj::ec_private, size},
      {"C_EncryptInit", Obj::aes,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return f->C_EncryptInit(s, &ecb, h); }},
      {"C_DecryptInit", Obj::aes,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return f->C_DecryptInit(s, &ecb, h); }},
      {"C_SignInit", Obj::ec_private,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return f->C_SignInit(s, &ecdsa, h); }},
      {"C_VerifyInit", Obj::ec_public,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return f->C_VerifyInit(s, &ecdsa, h); }},
      {"C_DeriveKey", Obj::ec_private,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         CK_ECDH1_DERIVE_PARAMS p{CKD_NULL, 0, nullptr, g_peer_len, g_peer};
         CK_MECHANISM m{CKM_ECDH1_DERIVE, &p, sizeof p};
         CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
         CK_KEY_TYPE type = CKK_GENERIC_SECRET;
         CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}};
         CK_OBJECT_HANDLE out = 0;
         return f->C_DeriveKey(s, &m, h, t, 2, &out);
       }},
      // The entry points that name an object or a key and do no work: they
      // say so, whatever the descriptors.
      {"C_CopyObject", Obj::data,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         char label[] = "copy";
         CK_ATTRIBUTE t{CKA_LABEL, label, 4};
         CK_OBJECT_HANDLE out = 0;
         return f->C_CopyObject(s, h, &t, 1, &out);
       }},
      {"C_SetAttributeValue", Obj::data,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         char label[] = "renamed";
         CK_ATTRIBUTE t{CKA_LABEL, label, 7};
         return f->C_SetAttributeValue(s, h, &t, 1);
       }},
      {"C_DigestKey", Obj::aes,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) { return f->C_DigestKey(s, h); }},
      {"C_SignRecoverInit", Obj::ec_private,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         return f->C_SignRecoverInit(s, &ecdsa, h);
       }},
      {"C_VerifyRecoverInit", Obj::ec_public,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         return f->C_VerifyRecoverInit(s, &ecdsa, h);
       }},
      {"C_WrapKey", Obj::aes,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         CK_MECHANISM wrap{CKM_AES_KEY_WRAP, nullptr, 0};
         CK_BYTE out[64];
         CK_ULONG n = sizeof out;
         return f->C_WrapKey(s, &wrap, h, h, out, &n);
       }},
      {"C_UnwrapKey", Obj::aes,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         CK_MECHANISM wrap{CKM_AES_KEY_WRAP, nullptr, 0};
         CK_BYTE in[24] = {};
         CK_OBJECT_HANDLE out = 0;
         return f->C_UnwrapKey(s, &wrap, h, in, sizeof in, nullptr, 0, &out);
       }},
      {"C_MessageEncryptInit", Obj::aes,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         return f->C_MessageEncryptInit(s, &ecb, h);
       }},
      {"C_MessageSignInit", Obj::ec_private,
       [](CK_FUNCTION_LIST_3_0* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h) {
         return f->C_MessageSignInit(s, &ecdsa, h);
       }},
      {"C_DestroyObject", Obj::data, destroy},
      {"C_DestroyObject", Obj::aes, destroy},
      {"C_DestroyObject", Obj::ec_private, destroy},
      {"C_DestroyObject", Obj::session_data, destroy},
  };
}

// The module in the child: a session logged in again from a fresh start
// (nothing kept from the call before), the objects, and what the module
// wrote on standard error (a file of its own in memory).
class Client {
 public:
  Client(CK_FUNCTION_LIST_3_0* p11, int report) : p11_(p11), report_(report) {
    err_ = memfd_create("module-stderr", MFD_CLOEXEC);
    if (err_ >= 0) dup2(err_, 2);
  }

  // "" or what failed; the objects made (token ones once, or again when
  // one was destroyed).
  std::string restart() {
    (void)p11_->C_Finalize(nullptr);
    if (CK_RV rv = p11_->C_Initialize(nullptr); rv != CKR_OK) return "C_Initialize: " + hex(rv);
    if (CK_RV rv = p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_); rv != CKR_OK) {
      return "C_OpenSession: " + hex(rv);
    }
    if (CK_RV rv = p11_->C_Login(s_, CKU_USER, p11_bytes(kP11UserPin), std::strlen(kP11UserPin)); rv != CKR_OK) {
      return "C_Login: " + hex(rv);
    }
    std::string e = make(o_.data, true);
    if (e.empty()) e = make(o_.session_data, false);
    if (e.empty() && o_.aes == 0) e = make_aes();
    if (e.empty() && o_.ec_private == 0) e = make_ec();
    return e;
  }

  CK_SESSION_HANDLE session() const { return s_; }
  Objects& objects() { return o_; }

  // Whether the object is still there (read with descriptors to spare).
  CK_RV look_at(CK_OBJECT_HANDLE h) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
    return p11_->C_GetAttributeValue(s_, h, &t, 1);
  }

  // What the module wrote on standard error since the last look.
  std::string said() {
    std::string text;
    if (err_ < 0) return text;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(err_, buf, sizeof buf, at)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      at += n;
    }
    (void)!ftruncate(err_, 0);
    (void)lseek(err_, 0, SEEK_SET);
    return text;
  }

  void tell(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(report_, text.data(), text.size());
  }

  static std::string hex(CK_RV rv) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", rv);
    return b;
  }

 private:
  std::string make(CK_OBJECT_HANDLE& h, bool token) {
    if (token && h != 0) return "";
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL on = token ? CK_TRUE : CK_FALSE;
    char label[] = "kept", value[] = "a value";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &on, sizeof on},
                        {CKA_LABEL, label, 4},
                        {CKA_VALUE, value, 7}};
    const CK_RV rv = p11_->C_CreateObject(s_, t, 4, &h);
    return rv == CKR_OK ? "" : "C_CreateObject: " + hex(rv);
  }
  std::string make_aes() {
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_AES;
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG len = 16;
    char label[] = "kept";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes}, {CKA_VALUE_LEN, &len, sizeof len},
                        {CKA_LABEL, label, 4},         {CKA_ENCRYPT, &yes, sizeof yes},
                        {CKA_DECRYPT, &yes, sizeof yes}};
    const CK_RV rv = p11_->C_GenerateKey(s_, &gen, t, 7, &o_.aes);
    return rv == CKR_OK ? "" : "C_GenerateKey: " + hex(rv);
  }
  std::string make_ec() {
    CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    char label[] = "kept";
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_EC_PARAMS, kP256, sizeof kP256},
                          {CKA_LABEL, label, 4},         {CKA_VERIFY, &yes, sizeof yes}};
    CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, label, 4},
                           {CKA_SIGN, &yes, sizeof yes},  {CKA_DERIVE, &yes, sizeof yes}};
    CK_RV rv = p11_->C_GenerateKeyPair(s_, &gen, pub, 4, priv, 4, &o_.ec_public, &o_.ec_private);
    if (rv != CKR_OK) return "C_GenerateKeyPair: " + hex(rv);
    CK_ATTRIBUTE q{CKA_EC_POINT, g_peer, sizeof g_peer};
    rv = p11_->C_GetAttributeValue(s_, o_.ec_public, &q, 1);
    g_peer_len = q.ulValueLen;
    return rv == CKR_OK ? "" : "C_GetAttributeValue of the point: " + hex(rv);
  }

  CK_FUNCTION_LIST_3_0* p11_;
  int report_;
  int err_ = -1;
  CK_SESSION_HANDLE s_ = 0;
  Objects o_;
};

// What went wrong with one call's answer `rv` under the fault `where`,
// the object named having been there: "" when nothing.
// The calls that met the fault and said so (CKR_FUNCTION_FAILED), counted:
// a test none of whose calls met it has tested nothing.
unsigned g_met = 0;

std::string judge(Client& c, const Row& row, const std::string& where, CK_RV rv, const std::string& said) {
  std::string wrong;
  if (rv == CKR_FUNCTION_FAILED) ++g_met;
  const std::string what = std::string(row.function) + " (object " + std::to_string(static_cast<int>(row.object)) +
                           "), " + where + ": answered " + Client::hex(rv);
  if (says_no_such(rv)) wrong += what + ", as though the object were not there\n";
  if (!StandardReturns::get().allows(row.function, rv)) wrong += what + ", not a code of the function\n";
  if (rv == CKR_FUNCTION_FAILED && said.find("Too many open files") == std::string::npos) {
    wrong += what + " with no line naming the cause: " + said + "\n";
  }
  CK_OBJECT_HANDLE& h = c.objects().of(row.object);
  const CK_RV there = c.look_at(h);
  const bool destroyed = std::string(row.function) == "C_DestroyObject" && rv == CKR_OK;
  if (destroyed) {
    if (there != CKR_OBJECT_HANDLE_INVALID) wrong += what + ", and the object is still there\n";
    // Made again at the next start.
    if (row.object == Obj::ec_private) c.objects().ec_public = 0;
    h = 0;
  } else if (there != CKR_OK) {
    wrong += what + ", and the object is gone (" + Client::hex(there) + ")\n";
  }
  return wrong;
}

class ObjectsOutOfDescriptors : public MemoryHsmTest {
 protected:
  void SetUp() override {
    MemoryHsmTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(make_token(), "Tkn01");
  }

  // Runs `body` in a child: each line it tells that starts with "wrong"
  // fails the test; it must tell of at least one case.
  void in_child(const std::function<void(Client&)>& body) {
    const GuardedRun r = run_guarded(
        [&](int fd) {
          Client c(p11_, fd);
          g_met = 0;
          body(c);
          (void)p11_->C_Finalize(nullptr);
          c.tell("met " + std::to_string(g_met));
          return 0;
        },
        240);
    EXPECT_FALSE(r.hung) << r.text.substr(r.text.size() > 2000 ? r.text.size() - 2000 : 0);
    EXPECT_EQ(r.status, 0) << r.text.substr(r.text.size() > 2000 ? r.text.size() - 2000 : 0);
    EXPECT_NE(r.text.find("case "), std::string::npos) << r.text;
    unsigned met = 0;
    if (const size_t m = r.text.rfind("met "); m != std::string::npos) met = std::stoul(r.text.substr(m + 4));
    EXPECT_GT(met, 0u) << "no call met the fault";
    const size_t at = r.text.find("wrong");
    EXPECT_EQ(at, std::string::npos) << r.text.substr(at, 4000);
  }

};

// From each open of the call on, every open fails: EMFILE from odd places,
// ENFILE from even ones (the module lets go of what it keeps and tries once
// more, in vain). A fresh start before each try, so that the call opens
// what it reads rather than reading through what an earlier call kept.
TEST_F(ObjectsOutOfDescriptors, EachEntryPointFromEachOfItsOpensOn) {
  in_child([](Client& c) {
    for (const Row& row : rows()) {
      for (unsigned k = 1;; ++k) {
        if (std::string e = c.restart(); !e.empty()) {
          c.tell("wrong start: " + e);
          return;
        }
        const int err = k % 2 == 1 ? EMFILE : ENFILE;
        const std::string where = "open " + std::to_string(k) + " on, " + std::strerror(err);
        c.tell(std::string("case ") + row.function + " " + where);
        (void)c.said();
        CK_RV rv;
        unsigned opens;
        {
          const OpensFail fault(k, err);
          rv = row.call(P11Module::get().list(), c.session(), c.objects().of(row.object));
          opens = OpensFail::count();
        }
        if (std::string w = judge(c, row, where, rv, c.said()); !w.empty()) c.tell("wrong " + w);
        if (opens < k) break;  // no open left to fail
        if (k > 64) {
          c.tell(std::string("wrong ") + row.function + " opens without end");
          break;
        }
      }
    }
  });
}

// A process under a small descriptor limit (RLIMIT_NOFILE of 8 to 16, the
// module started under it, and 64) whose host holds every descriptor but
// none, or one: each entry point on each of its objects, what the call
// reads kept from a read before it or not.
TEST_F(ObjectsOutOfDescriptors, EachEntryPointInAHostThatHoldsAllButOne) {
  if (kTypeChecksWantDescriptors) GTEST_SKIP() << "the sanitizer's type checks want descriptors of their own";
  in_child([](Client& c) {
    rlimit was{};
    if (getrlimit(RLIMIT_NOFILE, &was) != 0) return c.tell("wrong getrlimit");
    unsigned started = 0;
    for (const rlim_t limit : {rlim_t{8}, rlim_t{10}, rlim_t{12}, rlim_t{16}, rlim_t{64}}) {
      for (const Row& row : rows()) {
        for (const bool fresh : {true, false}) {
          for (const int free : {0, 1}) {
            const rlimit low{limit, was.rlim_max};
            if (setrlimit(RLIMIT_NOFILE, &low) != 0) return c.tell("wrong setrlimit");
            // A limit too small for the start-up itself is not this test's.
            if (std::string e = c.restart(); !e.empty()) {
              (void)setrlimit(RLIMIT_NOFILE, &was);
              if (std::string e2 = c.restart(); !e2.empty()) return c.tell("wrong start: " + e2);
              continue;
            }
            ++started;
            if (!fresh) {
              // What the call reads is kept from a read before it.
              char label[16];
              CK_ATTRIBUTE t{CKA_LABEL, label, sizeof label};
              (void)P11Module::get().list()->C_GetAttributeValue(c.session(), c.objects().of(row.object), &t, 1);
            }
            const std::string where = "limit " + std::to_string(limit) + ", " + std::to_string(free) +
                                      " descriptors free" + (fresh ? "" : ", reads kept");
            c.tell(std::string("case ") + row.function + " " + where);
            (void)c.said();
            std::vector<int> held;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
            for (int i = 0; i < free && !held.empty(); ++i) {
              close(held.back());
              held.pop_back();
            }
            const CK_RV rv = row.call(P11Module::get().list(), c.session(), c.objects().of(row.object));
            for (const int fd : held) close(fd);
            if (std::string w = judge(c, row, where, rv, c.said()); !w.empty()) c.tell("wrong " + w);
            (void)setrlimit(RLIMIT_NOFILE, &was);
          }
        }
      }
    }
    if (started == 0) c.tell("wrong: no limit let the module start");
  });
}

}  // namespace
}  // namespace zt
