// A token object whose file is damaged, as a client of the module meets
// it: every call that reads the object answers one code, CKR_DEVICE_ERROR,
// whatever the damage, and names the file once on standard error. The code
// used to follow the damage (a cut file CKR_ARGUMENTS_BAD, an emptied one
// CKR_OBJECT_HANDLE_INVALID, random bytes CKR_DEVICE_ERROR), and a call
// could name the file twice.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>

#include "pkcs11/object/object_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

std::set<std::string> object_files() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator("Store")) {
    if (e.path().extension() == ".obj") out.insert(e.path().lexically_normal().string());
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DamagedObjects : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    if (testbed) GTEST_SKIP() << "the software store's files";
  }
  // A token object made from `t` and the file that holds it.
  CK_OBJECT_HANDLE make_token_object(Tmpl& t, std::string* file) {
    const std::set<std::string> before = object_files();
    const CK_OBJECT_HANDLE h = made(t);
    for (const std::string& f : object_files()) {
      if (before.count(f) == 0) *file = "./" + f;
    }
    return h;
  }
};

TEST_F(DamagedObjects, EveryReadAnswersOneCodeAndNamesTheFileOnce) {
  std::string data_file, key_file;
  Tmpl data = data_object("kept", b("the object's value"), true);
  const CK_OBJECT_HANDLE h = make_token_object(data, &data_file);
  const Pkey k = ec_key("P-256");
  Tmpl priv = ec_private(bn_padded(k.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32), NID_X9_62_prime256v1, true);
  const CK_OBJECT_HANDLE key = make_token_object(priv, &key_file);
  ASSERT_FALSE(data_file.empty());
  ASSERT_FALSE(key_file.empty());
  const std::string good_data = read_file(data_file), good_key = read_file(key_file);
  std::mt19937 rng(11);
  std::string random(good_data.size(), '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> damage;
  } damages[] = {
      {"emptied", [](const std::string&) { return std::string(); }},
      {"cut inside its header", [](const std::string& g) { return g.substr(0, 60); }},
      {"cut before its tag", [](const std::string& g) { return g.substr(0, g.size() - 1); }},
      {"random", [&](const std::string& g) { return random.substr(0, g.size()); }},
  };
  CK_BYTE value[64];
  CK_ATTRIBUTE read_value{CKA_VALUE, value, sizeof value};
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  Tmpl by_value;
  by_value.ulong(CKA_CLASS, CKO_DATA).bytes(CKA_VALUE, b("the object's value"));
  const struct {
    const char* name;
    const std::string* file;
    std::function<CK_RV()> call;
  } calls[] = {
      {"C_GetAttributeValue", &data_file, [&] { return p11->C_GetAttributeValue(s, h, &read_value, 1); }},
      {"C_FindObjectsInit over values", &data_file,
       [&] {
         const CK_RV rv = p11->C_FindObjectsInit(s, by_value.attrs(), by_value.count());
         if (rv == CKR_OK) (void)p11->C_FindObjectsFinal(s);
         return rv;
       }},
      {"C_SignInit", &key_file, [&] { return p11->C_SignInit(s, &ecdsa, key); }},
      {"C_DestroyObject", &data_file, [&] { return p11->C_DestroyObject(s, h); }},
  };
  for (const auto& d : damages) {
    for (const auto& c : calls) {
      SCOPED_TRACE(std::string(d.name) + ", " + c.name);
      const std::string good = c.file == &data_file ? good_data : good_key;
      const std::string bad = d.damage(good);
      write_file(*c.file, bad);
      testing::internal::CaptureStderr();
      EXPECT_EQ(c.call(), CKR_DEVICE_ERROR);
      const std::string said = testing::internal::GetCapturedStderr();
      EXPECT_EQ(count(said, c.file->substr(2)), 1u) << said;
      EXPECT_NE(said.find(*c.file + " is damaged: its " + std::to_string(bad.size()) +
                          " bytes do not pass the object's integrity check"),
                std::string::npos)
          << said;
      EXPECT_EQ(read_file(*c.file), bad);
      write_file(*c.file, good);
    }
  }
  // Whole again, each reads.
  CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
  EXPECT_EQ(p11->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
  EXPECT_EQ(p11->C_SignInit(s, &ecdsa, key), CKR_OK);
}

// The same object read again and again, as a client meets it when someone
// else changes it between two calls: each change is seen at the next call,
// however the calls before read it.
class BetweenCalls : public DamagedObjects {
 protected:
  void SetUp() override {
    DamagedObjects::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    Tmpl t = data_object("kept", b("the object's value"), true);
    h_ = make_token_object(t, &file_);
    ASSERT_FALSE(file_.empty());
    ASSERT_EQ(attr(h_, CKA_VALUE), b("the object's value"));
    ASSERT_EQ(attr(h_, CKA_VALUE), b("the object's value"));
  }
  CK_OBJECT_HANDLE h_ = CK_INVALID_HANDLE;
  std::string file_;
};

// Another process, with the module of its own, destroys the object: the
// next read here finds no object.
TEST_F(BetweenCalls, AnotherProcesssDestroyIsSeenAtTheNextCall) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The module as its parent left it is not the child's: started afresh.
    if (p11->C_Initialize(nullptr) != CKR_OK) _exit(10);
    CK_SESSION_HANDLE s2 = 0;
    if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s2) != CKR_OK) _exit(11);
    if (p11->C_Login(s2, CKU_USER, p11_bytes(kP11UserPin), sizeof kP11UserPin - 1) != CKR_OK) _exit(12);
    Tmpl t;
    t.text(CKA_LABEL, "kept");
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(s2, t.attrs(), t.count()) != CKR_OK || p11->C_FindObjects(s2, &found, 1, &n) != CKR_OK ||
        n != 1) {
      _exit(13);
    }
    if (p11->C_DestroyObject(s2, found) != CKR_OK) _exit(14);
    _exit(p11->C_Finalize(nullptr) == CKR_OK ? 0 : 15);
  }
  int st = -1;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
  ASSERT_FALSE(fs::exists(file_));
  CK_RV rv = CKR_OK;
  EXPECT_TRUE(attr(h_, CKA_VALUE, &rv).empty());
  EXPECT_EQ(rv, CKR_OBJECT_HANDLE_INVALID);
}

// The file damaged by hand between two reads, in place with its times kept
// or by a copy renamed over it: CKR_DEVICE_ERROR, the file named once; put
// back from a backup, the object reads again.
TEST_F(BetweenCalls, DamageByHandIsSeenAtTheNextCallAndABackupReadsAgain) {
  const std::string good = read_file(file_);
  std::string bad = good;
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x01);
  const struct {
    const char* name;
    std::function<void(const std::string&)> put;
  } ways[] = {
      {"in place, times kept", [&](const std::string& bytes) { write_in_place_keeping_mtime(file_, bytes); }},
      {"a copy renamed over it", [&](const std::string& bytes) { rename_copy_over(file_, bytes); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    w.put(bad);
    CK_BYTE value[64];
    CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
    testing::internal::CaptureStderr();
    EXPECT_EQ(p11->C_GetAttributeValue(s, h_, &a, 1), CKR_DEVICE_ERROR);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(said, file_.substr(2)), 1u) << said;
    EXPECT_NE(said.find(file_ + " is damaged"), std::string::npos) << said;
    w.put(good);
    EXPECT_EQ(attr(h_, CKA_VALUE), b("the object's value"));
    EXPECT_EQ(attr(h_, CKA_VALUE), b("the object's value"));
  }
}

// A change record of the store that cannot be read (a folder in place of
// update.pending): the login names it and goes on, the token's objects
// read, and a change of them is refused, named. The login used to fail with
// a bare CKR_FUNCTION_FAILED.
TEST_F(DamagedObjects, UnreadableRecordIsNamedAtTheLogin) {
  Tmpl data = data_object("kept", b("the object's value"), true);
  const CK_OBJECT_HANDLE h = made(data);
  ASSERT_EQ(p11->C_Logout(s), CKR_OK);
  const std::string record = "./Store/" + std::string(kP11HsmSn) + "/Tkn01/update.pending";
  ASSERT_TRUE(fs::create_directory(record));
  testing::internal::CaptureStderr();
  EXPECT_EQ(login(s), CKR_OK);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(said, record + " cannot be read: Is a directory"), 1u) << said;
  CK_BYTE value[64];
  CK_ATTRIBUTE a{CKA_VALUE, value, sizeof value};
  EXPECT_EQ(p11->C_GetAttributeValue(s, h, &a, 1), CKR_OK);
  testing::internal::CaptureStderr();
  CK_OBJECT_HANDLE other = CK_INVALID_HANDLE;
  Tmpl more = data_object("more", b("more"), true);
  EXPECT_NE(create(more, &other), CKR_OK);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(record + " cannot be read"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(record));
}

}  // namespace
}  // namespace zt
