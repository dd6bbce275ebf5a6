// The device's own records with something else in their place: a link (to
// nowhere, or to a file elsewhere), a FIFO or a folder where the token
// files' stamp or the record of a change under way should be. Nothing
// waits for ever, nothing outside the HSM is made or written, what stands
// there stays as it is, and it is named. Each call runs in a child under a
// watchdog, its standard error and file error reported.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "support/guarded_child.h"
#include "swhsm/device/keycache_fixture.h"

namespace swt {
namespace {

namespace fs = std::filesystem;

const char* const kStamp = "./SwHsm/TknUser.stamp";
const char* const kPending = "./SwHsm/TknUser.pending";

// A folder beside the working directory holding a file of someone else's.
class Elsewhere {
 public:
  Elsewhere() {
    char tmpl[] = "/tmp/zeb-elsewhere-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    foreign = dir / "foreign";
    nothing = dir / "nothing";
    zt::write_file(foreign, kBytes);
    (void)chmod(foreign.c_str(), 0644);
  }
  ~Elsewhere() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void expect_untouched() const {
    EXPECT_FALSE(fs::exists(fs::symlink_status(nothing))) << "made through a link to nowhere";
    EXPECT_EQ(zt::read_file(foreign), kBytes);
    EXPECT_EQ(zt::file_mode(foreign), 0644u);
  }
  static constexpr char kBytes[] = "Change=delete\nTknID=Tkn01\nEnd=1\n";
  fs::path dir, foreign, nothing;
};

struct Stranger {
  const char* what;
  std::function<void(const Elsewhere&, const char* path)> put;
  const char* named;  // after the path
};
const Stranger kStrangers[] = {
    {"a link to nowhere", [](const Elsewhere& e, const char* p) { fs::create_symlink(e.nothing, p); },
     " is a symbolic link, not a file the HSM made"},
    {"a link to a file elsewhere", [](const Elsewhere& e, const char* p) { fs::create_symlink(e.foreign, p); },
     " is a symbolic link, not a file the HSM made"},
    {"a FIFO", [](const Elsewhere&, const char* p) { ASSERT_EQ(mkfifo(p, 0600), 0); },
     " is a FIFO, not a file the HSM made"},
    {"a folder", [](const Elsewhere&, const char* p) { fs::create_directory(p); },
     " is a folder, not a file the HSM made"},
};

// Standard error and the file error of a call in the child, to `fd`.
int report(int fd, uint32_t rc) {
  char text[1024];
  const size_t n = oxlu_file_error(text, sizeof text);
  if (rc != 0) (void)!write(fd, text, n);
  return rc == 0 ? 0 : 1;
}

using StampPlace = KeyCache;

// A token file written with something else at the stamp: the write goes
// on (no reader can trust what is not a stamp), the thing stays, named,
// and the session sees the new keys: another token's, which it refuses.
TEST_F(StampPlace, SomethingElseAtTheStampStaysNamedAndHidesNoChange) {
  const Elsewhere e;
  for (const Stranger& s : kStrangers) {
    SCOPED_TRACE(s.what);
    fs::remove_all(kStamp);
    s.put(e, kStamp);
    const fs::file_type stood = fs::symlink_status(kStamp).type();
    const Bytes before = mac_key();
    const zt::GuardedRun r = zt::run_guarded([&](int fd) {
      dup2(fd, STDERR_FILENO);
      TKN_USER_CFG c{};
      uint32_t rc = _swdev_GetTokenUserCFG(id_.c_str(), &c);
      reverse_keys(c);
      if (rc == 0) rc = _swdev_SetTokenUserCFG(id_.c_str(), &c);
      return report(fd, rc);
    });
    ASSERT_FALSE(r.hung) << "still running after the watchdog's seconds";
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_NE(r.text.find(std::string(kStamp) + s.named), std::string::npos) << r.text;
    EXPECT_EQ(fs::symlink_status(kStamp).type(), stood);
    e.expect_untouched();
    expect_refused();
    // The token's own keys back (by another process: this one names the
    // stamp's stranger to none of its children): the session serves again.
    in_child(reverse_keys);
    EXPECT_EQ(mac_key(), before);
  }
}

// A token's folder with a file in its place: the write of its record fails
// and names the folder.
TEST_F(StampPlace, AFileWhereATokensFolderShouldBeIsNamed) {
  TKN_USER_CFG c{};
  ASSERT_EQ(_swdev_GetTokenUserCFG(id_.c_str(), &c), 0u);
  const std::string folder = "./SwHsm/" + id_;
  fs::remove_all(folder);
  zt::write_file(folder, "not a folder");
  oxlu_clear_file_error();
  EXPECT_NE(_swdev_SetTokenUserCFG(id_.c_str(), &c), 0u);
  char text[1024];
  const std::string why(text, oxlu_file_error(text, sizeof text));
  EXPECT_EQ(why, "cannot open " + folder + ": Not a directory");
  EXPECT_EQ(zt::read_file(folder), "not a folder");
}

// A token creation with something else where its change record goes: refused
// at once and named, nothing made.
TEST_F(Device, SomethingElseWhereTheChangeRecordGoesRefusesTheChange) {
  const Elsewhere e;
  for (const Stranger& s : kStrangers) {
    SCOPED_TRACE(s.what);
    fs::remove_all(kPending);
    s.put(e, kPending);
    const fs::file_type stood = fs::symlink_status(kPending).type();
    const zt::GuardedRun r = zt::run_guarded([&](int fd) {
      dup2(fd, STDERR_FILENO);
      ZEB_DEVICE_HANDLE a = admin_session();
      uint8_t id[16] = {}, sn[16] = {};
      return report(fd, SWD_CreateToken(a, id, sn));
    });
    ASSERT_FALSE(r.hung) << "still running after the watchdog's seconds";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.text.find(std::string(kPending) + s.named), std::string::npos) << r.text;
    EXPECT_EQ(fs::symlink_status(kPending).type(), stood);
    EXPECT_FALSE(fs::exists("./SwHsm/Tkn01")) << "a token made";
    e.expect_untouched();
  }
}

}  // namespace
}  // namespace swt
