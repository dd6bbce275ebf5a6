// A token object read again and again, as a client of the module meets it
// when someone else changes it between two calls: another process that
// destroys it, an operator who damages its file or puts a copy back. Each
// is seen at the next call, however the calls before read it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "pkcs11/object/object_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

std::set<std::string> object_files() {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator("Store")) {
    if (e.path().extension() == ".obj") out.insert("./" + e.path().lexically_normal().string());
  }
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `bytes` written over `path` in place, its modification time given back
// (as `cp` over the file and `touch -r` leave it).
void write_in_place_keeping_mtime(const std::string& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void rename_copy_over(const std::string& path, const std::string& bytes) {
  write_file(path + ".copy", bytes);
  fs::rename(path + ".copy", path);
}

class BetweenCalls : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    if (HasFatalFailure()) return;
    if (testbed) GTEST_SKIP() << "the software store's files";
    const std::set<std::string> before = object_files();
    Tmpl t = data_object("kept", b("the object's value"), true);
    h_ = made(t);
    for (const std::string& f : object_files()) {
      if (before.count(f) == 0) file_ = f;
    }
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

}  // namespace
}  // namespace zt
