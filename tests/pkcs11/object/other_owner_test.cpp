// The module in an HSM folder a service account owns, with root using it as
// pkcs11-tool would. The objects and keys root writes are the owner's to
// list, read, use and delete (they used to be root's, 0600: the owner could
// neither read nor delete them, nor sign with a key root generated). What the
// owner puts where the token's store lock stands stops no call for ever and
// makes root touch nothing it points to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pkcs11/object/object_fixture.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

class ModuleInAnotherUsersHsm : public P11Test {
 protected:
  void SetUp() override {
    P11Test::SetUp();
    if (HasFatalFailure()) return;
    if (testbed) GTEST_SKIP() << "the test bed keeps no files of the module's";
    if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root; run as root to try it";
    token_ = add_token();
    ASSERT_TRUE(give_tree_to_other_user());
    if (as_other_user([] { return 0; }) != 0) GTEST_SKIP() << "cannot become user " << kOtherUser << " here";
  }
  std::string store_lock() const { return std::string("./Store/") + kP11HsmSn + "/" + token_ + "/objlist.lock"; }
  std::string token_;
};

CK_RV generate_ec_pair(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  Tmpl pub, priv;
  pub.bytes(CKA_EC_PARAMS, curve_oid(NID_X9_62_prime256v1)).text(CKA_ID, "ec").flag(CKA_TOKEN, true);
  pub.flag(CKA_VERIFY, true);
  priv.text(CKA_ID, "ec").flag(CKA_TOKEN, true).flag(CKA_SIGN, true);
  CK_MECHANISM m{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  return p11->C_GenerateKeyPair(s, &m, pub.attrs(), pub.count(), priv.attrs(), priv.count(), &hpub, &hpriv);
}

CK_RV generate_aes(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  Tmpl t;
  t.ulong(CKA_VALUE_LEN, 16).text(CKA_ID, "aes").flag(CKA_TOKEN, true).flag(CKA_ENCRYPT, true).flag(CKA_DECRYPT, true);
  CK_MECHANISM m{CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE h = 0;
  return p11->C_GenerateKey(s, &m, t.attrs(), t.count(), &h);
}

CK_RV write_data(CK_FUNCTION_LIST_3_0* p11, CK_SESSION_HANDLE s) {
  Tmpl t = data_object("root's note", b("written by root"), true);
  CK_OBJECT_HANDLE h = 0;
  return p11->C_CreateObject(s, t.attrs(), t.count(), &h);
}

// Files and folders under `root` that do not belong to the other user.
std::vector<std::string> not_the_owners(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0 || st.st_uid != kOtherUser) {
      out.push_back(e.path().string() + " (user " + std::to_string(st.st_uid) + ")");
    }
  }
  return out;
}

// The owner's use of every object: 0, or the step that failed.
int owners_use(CK_FUNCTION_LIST_3_0* p11) {
  if (p11->C_Initialize(nullptr) != CKR_OK) return 1;
  CK_SESSION_HANDLE s = 0;
  if (p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK) return 2;
  if (p11->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), std::strlen(kP11UserPin)) != CKR_OK) return 3;
  std::vector<CK_OBJECT_HANDLE> all(16);
  CK_ULONG n = 0;
  if (p11->C_FindObjectsInit(s, nullptr, 0) != CKR_OK || p11->C_FindObjects(s, all.data(), all.size(), &n) != CKR_OK ||
      p11->C_FindObjectsFinal(s) != CKR_OK) {
    return 4;
  }
  if (n != 4) return 5;  // the data object, the pair, the AES key
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_OBJECT_CLASS cls = 0;
    CK_ATTRIBUTE a{CKA_CLASS, &cls, sizeof cls};
    if (p11->C_GetAttributeValue(s, all[i], &a, 1) != CKR_OK) return 6;
    uint8_t out[256];
    CK_ULONG len = sizeof out;
    if (cls == CKO_DATA) {
      uint8_t value[64];
      CK_ATTRIBUTE v{CKA_VALUE, value, sizeof value};
      if (p11->C_GetAttributeValue(s, all[i], &v, 1) != CKR_OK ||
          std::string(reinterpret_cast<char*>(value), v.ulValueLen) != "written by root") {
        return 7;
      }
    } else if (cls == CKO_PRIVATE_KEY) {
      uint8_t digest[32] = {1, 2, 3};
      CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
      if (p11->C_SignInit(s, &m, all[i]) != CKR_OK || p11->C_Sign(s, digest, sizeof digest, out, &len) != CKR_OK) {
        return 8;
      }
    } else if (cls == CKO_SECRET_KEY) {
      uint8_t iv[16] = {}, block[16] = {7};
      CK_MECHANISM m{CKM_AES_CBC_PAD, iv, sizeof iv};
      if (p11->C_EncryptInit(s, &m, all[i]) != CKR_OK || p11->C_Encrypt(s, block, sizeof block, out, &len) != CKR_OK) {
        return 9;
      }
    }
  }
  for (CK_ULONG i = 0; i < n; ++i) {
    if (p11->C_DestroyObject(s, all[i]) != CKR_OK) return 10;
  }
  if (p11->C_FindObjectsInit(s, nullptr, 0) != CKR_OK || p11->C_FindObjects(s, all.data(), all.size(), &n) != CKR_OK ||
      p11->C_FindObjectsFinal(s) != CKR_OK || n != 0) {
    return 11;
  }
  return p11->C_Finalize(nullptr) == CKR_OK ? 0 : 12;
}

TEST_F(ModuleInAnotherUsersHsm, ObjectsAndKeysRootWritesAreTheOwners) {
  initialize();
  const CK_SESSION_HANDLE s = open();
  ASSERT_EQ(login(s), CKR_OK);
  ASSERT_EQ(write_data(p11, s), CKR_OK);
  ASSERT_EQ(generate_ec_pair(p11, s), CKR_OK);
  ASSERT_EQ(generate_aes(p11, s), CKR_OK);
  ASSERT_EQ(p11->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(not_the_owners("./Store"), std::vector<std::string>{});
  EXPECT_EQ(as_other_user([&] { return owners_use(p11); }), 0)
      << "1 start-up, 2 session, 3 login, 4-5 listing, 6-7 reading, 8 signing, 9 encrypting, 10-11 deleting";
}

// Root's start-up, login and object write through the module, with its
// standard error in `err_file`: each call "ok" or "failed", a line each;
// with `read_back`, the object then found and read back.
std::string roots_write(CK_FUNCTION_LIST_3_0* p11, const std::string& err_file, bool read_back) {
  const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err < 0 || dup2(err, 2) < 0) return "no standard error";
  std::string said;
  const auto step = [&](const char* call, CK_RV rv) { said += std::string(call) + (rv == CKR_OK ? " ok\n" : " failed\n"); };
  step("C_Initialize", p11->C_Initialize(nullptr));
  CK_SESSION_HANDLE s = 0;
  step("C_OpenSession", p11->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s));
  const CK_RV login = p11->C_Login(s, CKU_USER, p11_bytes(kP11UserPin), std::strlen(kP11UserPin));
  step("C_Login", login);
  if (login != CKR_OK) return said;
  step("C_CreateObject", write_data(p11, s));
  if (read_back) {
    Tmpl find;
    find.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true);
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG n = 0;
    uint8_t value[64];
    CK_ATTRIBUTE v{CKA_VALUE, value, sizeof value};
    step("C_FindObjects", p11->C_FindObjectsInit(s, find.attrs(), find.count()) == CKR_OK &&
                                  p11->C_FindObjects(s, &h, 1, &n) == CKR_OK && n == 1 &&
                                  p11->C_FindObjectsFinal(s) == CKR_OK
                              ? CKR_OK
                              : CKR_GENERAL_ERROR);
    step("C_GetAttributeValue", p11->C_GetAttributeValue(s, h, &v, 1) == CKR_OK &&
                                        std::string(reinterpret_cast<char*>(value), v.ulValueLen) == "written by root"
                                    ? CKR_OK
                                    : CKR_GENERAL_ERROR);
  }
  std::fflush(stderr);
  return said;
}

// The owner puts a link or a FIFO where the token's store lock stands. Root's
// start-up, login and object write then end (a watchdog of a few seconds),
// the lock is named, and nothing a link points to is made or changed.
TEST_F(ModuleInAnotherUsersHsm, LockReplacedByALinkOrAFifoStopsNoCallAndTouchesNothing) {
  const std::string absent = dir.path() + ".absent";
  const std::string foreign = dir.path() + ".foreign";
  const std::string err_file = dir.path() + ".err";
  const std::string lock = store_lock();
  const struct {
    const char* name;
    std::function<int()> put;  // as the folder's owner
    const char* stands;
  } cases[] = {
      {"a link to a path that does not exist", [&] { return ::symlink(absent.c_str(), lock.c_str()); },
       "a symbolic link"},
      {"a link to a root-owned file", [&] { return ::symlink(foreign.c_str(), lock.c_str()); }, "a symbolic link"},
      {"a FIFO", [&] { return ::mkfifo(lock.c_str(), 0600); }, "a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(foreign, "12345678");
    ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
    ASSERT_EQ(as_other_user([&] {
      (void)::unlink(lock.c_str());
      return c.put();
    }),
              0);
    const GuardedRun run = run_guarded_text([&] { return roots_write(p11, err_file, false); });
    const std::string told = read_file(err_file);
    std::remove(err_file.c_str());
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    // The login, which loads the token's objects, fails, naming the lock.
    EXPECT_EQ(run.text, "C_Initialize ok\nC_OpenSession ok\nC_Login failed\n");
    EXPECT_NE(told.find(lock + " is not a regular file: " + c.stands + " stands there"), std::string::npos) << told;
    struct stat st {};
    EXPECT_NE(lstat(absent.c_str(), &st), 0);
    EXPECT_EQ(read_file(foreign), "12345678");
    ASSERT_EQ(stat(foreign.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), std::string(c.stands) == "a FIFO");
    fs::remove(lock);
    fs::remove(foreign);
  }
}


// What a folder holds, each entry by its path below it: kind, mode, owner
// and a hash of its bytes.
std::vector<std::string> tree(const std::string& top) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    out.push_back(fs::relative(e.path(), top).string() + " " + std::to_string(st.st_mode) + " " +
                  std::to_string(st.st_uid) + " " +
                  (S_ISREG(st.st_mode) ? std::to_string(std::hash<std::string>{}(read_file(e.path()))) : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The owner moves the token's store folder away and links its place to a
// folder: to root's backup copy of it, root's login (which loads the
// token's objects) fails, the link named, and the backup stays as it was
// (root's object write used to add an object to it and rewrite its list);
// to a folder of the owner's own, root writes an object there and reads it
// back.
TEST_F(ModuleInAnotherUsersHsm, ATokenStoreLinkedToRootsFolderIsRefusedAndToTheOwnersIsServed) {
  const std::string store = std::string("./Store/") + kP11HsmSn + "/" + token_;
  const std::string backup = dir.path() + ".backup";
  const std::string owners = dir.path() + ".owners";
  const std::string err_file = dir.path() + ".err";
  fs::copy(store, backup, fs::copy_options::recursive);
  for (const auto& e : fs::recursive_directory_iterator(backup)) ASSERT_EQ(lchown(e.path().c_str(), 0, 0), 0);
  ASSERT_EQ(lchown(backup.c_str(), 0, 0), 0);
  const std::vector<std::string> backed_up = tree(backup);
  for (const bool roots : {true, false}) {
    SCOPED_TRACE(roots ? "to root's backup" : "to the owner's folder");
    const std::string target = roots ? backup : owners;
    ASSERT_EQ(as_other_user([&] {
                if (roots) return ::rename(store.c_str(), (dir.path() + ".away").c_str()) == 0 &&
                                      ::symlink(target.c_str(), store.c_str()) == 0
                                      ? 0
                                      : 1;
                return ::rename(store.c_str(), owners.c_str()) == 0 && ::symlink(target.c_str(), store.c_str()) == 0
                           ? 0
                           : 1;
              }),
              0);
    const GuardedRun run = run_guarded_text([&] { return roots_write(p11, err_file, true); });
    const std::string told = read_file(err_file);
    std::remove(err_file.c_str());
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.status, 0);
    if (roots) {
      EXPECT_EQ(run.text, "C_Initialize ok\nC_OpenSession ok\nC_Login failed\n");
      EXPECT_NE(told.find(store + " leads to " + backup + ", which belongs to uid 0, not to uid 65534 who owns ./Store/" +
                          kP11HsmSn + ": not used"),
                std::string::npos)
          << told;
      EXPECT_EQ(tree(backup), backed_up);
      ASSERT_EQ(unlink(store.c_str()), 0);
      ASSERT_EQ(rename((dir.path() + ".away").c_str(), store.c_str()), 0);
    } else {
      EXPECT_EQ(run.text,
                "C_Initialize ok\nC_OpenSession ok\nC_Login ok\nC_CreateObject ok\nC_FindObjects ok\nC_GetAttributeValue "
                "ok\n")
          << told;
      EXPECT_EQ(not_the_owners(owners), std::vector<std::string>{});
      ASSERT_EQ(unlink(store.c_str()), 0);
      ASSERT_EQ(rename(owners.c_str(), store.c_str()), 0);
    }
  }
  fs::remove_all(backup);
}

}  // namespace
}  // namespace zt
