// Other local users: no lock the system takes can be opened by a user who
// cannot read the HSM's key records, so none can keep a creation, a change
// or a start-up out (a flock needs nothing but a descriptor). Folders and
// the files no one locks keep their modes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <grp.h>
#include <string>
#include <vector>

#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // "nobody"

// The lock companions under the working directory. The store's own lock
// (objlist.lock, which carries its change stamp) is the store's to test.
std::vector<std::string> lock_companions() {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string p = e.path().string();
    if (e.is_regular_file() && e.path().extension() == ".lock" && e.path().filename() != "objlist.lock") {
      out.push_back(p);
    }
  }
  return out;
}

// The paths another user could open for reading, tried in a child that
// drops to that user; -1 when it could not drop.
int opened_by_another_user(const std::vector<std::string>& paths, std::string* which) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(126);
    for (const std::string& p : paths) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 || errno != EACCES) {
        (void)!write(fds[1], p.data(), p.size());
        (void)!write(fds[1], "\n", 1);
      }
      if (fd >= 0) close(fd);
    }
    _exit(0);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) which->append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return which->empty() ? 0 : 1;
}

// Every lock companion the tool, the core's start-up and a token's store
// made is owner-only, and another user opens none of them (the folders
// open to all, as they are by default).
TEST_F(VelmTool, NoOtherUserCanOpenALockTheSystemTakes) {
  const std::string id = create_token();
  ASSERT_EQ(run_tool({"change", "token_nu", "pin", id, kUserPin, "user-pin-9999"}).status, 0);
  ASSERT_EQ(run_tool({"list", "token"}).status, 0);
  ASSERT_EQ(chmod(".", 0755), 0);
  const std::vector<std::string> locks = lock_companions();
  for (const char* must : {"./HSM.cfg.lock", "./sw_hsm_list.txt.lock", "./SwHsm/TknUser.list.lock",
                           "./SwHsm/HsmAdmin.cfg.lock", "./SwHsm/TknUser.stamp.lock"}) {
    EXPECT_NE(std::find(locks.begin(), locks.end(), must), locks.end()) << must;
  }
  const std::string token_lock = "./SwHsm/" + id + "/TknUser.cfg.lock";
  EXPECT_NE(std::find(locks.begin(), locks.end(), token_lock), locks.end()) << token_lock;
  for (const std::string& l : locks) {
    struct stat st {};
    ASSERT_EQ(::stat(l.c_str(), &st), 0) << l;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << l;
  }
  // The folders and the files no one locks keep their modes.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  for (const char* folder : {"SwHsm", "Store"}) {
    ASSERT_EQ(::stat(folder, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask) << folder;
  }
  ASSERT_EQ(::stat("SwHsm/TknUser.list", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
  if (geteuid() != 0) GTEST_SKIP() << "only root can try the files as another user here";
  std::string opened;
  const int rc = opened_by_another_user(locks, &opened);
  if (rc < 0) GTEST_SKIP() << "cannot drop to user " << kOtherUser << " here";
  EXPECT_EQ(rc, 0) << "another user opened:\n" << opened;
}

// A companion an earlier version made open to all is narrowed at its next
// use; one that root makes for the HSM of another user belongs to that
// user, who goes on using the HSM.
TEST_F(VelmTool, ACompanionIsItsFilesOwners) {
  create_token();
  ASSERT_EQ(chmod("SwHsm/TknUser.list.lock", 0644), 0);
  ASSERT_EQ(run_tool({"list", "token"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat("SwHsm/TknUser.list.lock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() != 0) GTEST_SKIP() << "only root makes files for another user";
  ASSERT_EQ(chmod(".", 0755), 0);
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    ASSERT_EQ(::lchown(e.path().c_str(), kOtherUser, kOtherUser), 0) << e.path();
  }
  ASSERT_EQ(::chown(".", kOtherUser, kOtherUser), 0);
  ASSERT_TRUE(fs::remove("SwHsm/TknUser.list.lock"));
  ASSERT_EQ(run_tool({"list", "token"}).status, 0);  // root remakes it
  ASSERT_EQ(::stat("SwHsm/TknUser.list.lock", &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const ToolRun r = run_tool({"list", "token"}, static_cast<int>(kOtherUser));
  if (r.status == 126 || r.status == 127) GTEST_SKIP() << "the tool cannot run as another user here";
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
}  // namespace zt
