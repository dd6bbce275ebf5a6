// Another local user cannot stop a token's object changes: no file that the
// store locks can be opened by a user who cannot read the token's objects.
// The store's lock used to be made 0644 (and the lock companions of each
// file beside it): any user could open one, hold its flock (which needs
// only read access) and make every change and login wait, then fail.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "swhsm/store/store_fixture.h"

namespace stt {
namespace {

constexpr uid_t kNobody = 65534;

// A process of another user that opens `path` (read-only, all that flock
// needs) and, when told, takes its flock and holds it until it goes.
class OtherUser {
 public:
  explicit OtherUser(const std::string& path) {
    if (pipe(up_) != 0 || pipe(down_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      char c = 's';  // could not become the other user
      if (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        c = fd >= 0 ? 'o' : 'n';
        (void)!write(up_[1], &c, 1);
        if (fd >= 0 && read(down_[0], &c, 1) == 1) {
          c = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'l' : 'b';
          (void)!write(up_[1], &c, 1);
          (void)!read(down_[0], &c, 1);
        }
        _exit(0);
      }
      (void)!write(up_[1], &c, 1);
      _exit(0);
    }
    if (pid_ > 0 && read(up_[0], &state_, 1) != 1) state_ = 's';
  }
  ~OtherUser() {
    for (int i = 0; i < 2; ++i) (void)!write(down_[1], "x", 1);
    int st = 0;
    if (pid_ > 0) waitpid(pid_, &st, 0);
    for (int fd : {up_[0], up_[1], down_[0], down_[1]}) close(fd);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  // Whether the other user could be taken on at all.
  bool ran() const { return state_ != 's'; }
  bool opened() const { return state_ == 'o'; }
  // Takes the lock on the file opened: whether it holds it now.
  bool lock() {
    char c = 'x';
    return write(down_[1], &c, 1) == 1 && read(up_[0], &c, 1) == 1 && c == 'l';
  }

 private:
  int up_[2] = {-1, -1}, down_[2] = {-1, -1};
  pid_t pid_ = -1;
  char state_ = 's';
};

class StoreOtherUser : public StoreWithTwo {
 protected:
  void SetUp() override {
    StoreWithTwo::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root; run as root to try it";
    // The way down to the token's folder open to all, as an HSM's usually is.
    for (const char* d : {".", "./Store", "./Store/HSM0000000000042", "./Store/HSM0000000000042/Tkn01"}) {
      ASSERT_EQ(chmod(d, 0755), 0) << d;
    }
    const OtherUser probe(dir() + "objlist.cfg");
    if (!probe.ran()) GTEST_SKIP() << "cannot become user " << kNobody << " here";
  }
  // A change, a list load (as a login makes it) and a read, none waiting.
  void expect_served() {
    uint32_t i = 0;
    EXPECT_EQ(create("third", "c", &i), STO_OK) << file_error();
    EXPECT_EQ(Sto_DeleteObject(&in_, i), STO_OK) << file_error();
    EXPECT_EQ(load().ObjNum, 2u);
    EXPECT_EQ(object(1), "first");
  }
};

// Every file of the token's folder, the lock companions that earlier
// versions left beside the store's files (0644) included: the store's lock
// cannot be opened; whatever the other user can open and lock stops
// nothing.
TEST_F(StoreOtherUser, NoFileTheStoreLocksCanBeHeldByAnotherUser) {
  for (const char* companion : {"objlist.cfg.lock", "1.obj.lock", "update.pending.lock"}) {
    zt::write_file(dir() + companion, "");
    ASSERT_EQ(chmod((dir() + companion).c_str(), 0644), 0);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir())) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    OtherUser other(e.path().string());
    if (name == "objlist.lock") {
      EXPECT_FALSE(other.opened());
      EXPECT_EQ(zt::file_mode(e.path().string()), 0600u);
    }
    if (other.opened()) {
      EXPECT_TRUE(other.lock());
    }
    expect_served();
  }
}

// The lock file as earlier versions made it, 0644, opened by another user
// before the first change: that change makes it owner-only, and the
// other user's descriptor then holds a lock that guards nothing.
TEST_F(StoreOtherUser, LockFileOfAnEarlierVersionIsMadeOwnerOnly) {
  const std::string lock = dir() + "objlist.lock";
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  struct stat before {};
  ASSERT_EQ(stat(lock.c_str(), &before), 0);
  OtherUser other(lock);
  ASSERT_TRUE(other.opened());
  ASSERT_EQ(restart(), 0u);
  EXPECT_EQ(load().ObjNum, 2u);
  struct stat after {};
  ASSERT_EQ(stat(lock.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_TRUE(other.lock());  // on the file it opened, no longer the lock
  expect_served();
}

}  // namespace
}  // namespace stt
