// HSM.cfg, the login record every start-up makes, as the tool and the module
// use it: written only when what it holds changes, and only in a folder that
// the path file naming it may lead to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/guarded_child.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

int tool_in_child(int fd, const std::vector<std::string>& args) {
  if (dup2(fd, STDERR_FILENO) < 0) return 125;
  const int out = open("/dev/null", O_WRONLY);
  if (out >= 0) dup2(out, STDOUT_FILENO);
  exec_tool(args);
}

// Root's start-ups: the tool's commands, and the module's.
const std::vector<std::pair<const char*, std::function<int(int fd)>>> kStartUps = {
    {"list hsm", [](int fd) { return tool_in_child(fd, {"list", "hsm"}); }},
    {"list token", [](int fd) { return tool_in_child(fd, {"list", "token"}); }},
    {"C_Initialize", [](int fd) { return with_module(fd, start_and_list); }},
};

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Start-ups that record the HSM it records already leave HSM.cfg as it is:
// the same inode, its time untouched.
TEST_F(VelmTool, StartUpsLeaveAnUnchangedLoginRecordAsItIs) {
  ASSERT_EQ(create_token(), "Tkn01");
  ASSERT_EQ(run_tool({"list", "token"}).status, 0);
  const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "HSM.cfg", long_ago, 0), 0);
  const struct stat was = status_of("HSM.cfg");
  const std::string text = read_file("HSM.cfg");
  for (const auto& [name, run] : kStartUps) {
    SCOPED_TRACE(name);
    const GuardedRun r = run_guarded(run);
    ASSERT_FALSE(r.hung);
    EXPECT_EQ(r.status, 0) << r.text;
    const struct stat now = status_of("HSM.cfg");
    EXPECT_EQ(now.st_ino, was.st_ino);
    EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
    EXPECT_EQ(read_file("HSM.cfg"), text);
  }
}

// Root in a folder of uid 65534 whose VRK_Filepath.cfg (his) names /dev/shm/
// or a folder of root's: every start-up fails, saying the path file's line,
// and nothing is made or changed there (an HSM.cfg there stays); none falls
// back to another folder.
TEST_F(VelmTool, APathFileOfTheOwnersLeadsRootNowhereElse) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand the HSM to another user";
  ASSERT_EQ(create_token(), "Tkn01");
  const ScratchFolder scratch("roots");
  const fs::path& roots = scratch.path();
  write_file((roots / "HSM.cfg").string(), "HSMType=1\nHSMSn=ROOTS\n");
  ASSERT_EQ(chmod((roots / "HSM.cfg").c_str(), 0600), 0);
  const struct stat roots_was = status_of((roots / "HSM.cfg").string());
  ASSERT_EQ(run_tool({"list", "token"}).status, 0);
  const struct stat here_was = status_of("HSM.cfg");
  ASSERT_TRUE(give_tree_to_other_user());

  for (const std::string& folder : {std::string("/dev/shm/"), roots.string() + "/"}) {
    SCOPED_TRACE(folder);
    if (folder == "/dev/shm/" && fs::exists(fs::symlink_status("/dev/shm/HSM.cfg"))) continue;  // another's
    write_file("VRK_Filepath.cfg", "Hsm_login_config_path=" + folder + "\n");
    ASSERT_EQ(lchown("VRK_Filepath.cfg", kOtherUser, kOtherUser), 0);
    const std::string line = "./VRK_Filepath.cfg leads to " + fs::canonical(folder).string() +
                             ", which belongs to uid 0, not to uid 65534 who owns ./VRK_Filepath.cfg: not used";
    for (const auto& [name, run] : kStartUps) {
      SCOPED_TRACE(name);
      const GuardedRun r = run_guarded(run);
      ASSERT_FALSE(r.hung);
      EXPECT_NE(r.status, 0) << r.text;
      EXPECT_NE(r.text.find(line), std::string::npos) << r.text;
      EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(folder) / "HSM.cfg.lock")));
      if (folder == "/dev/shm/") {
        EXPECT_FALSE(fs::exists(fs::symlink_status("/dev/shm/HSM.cfg")));
      }
      EXPECT_EQ(status_of("HSM.cfg").st_ino, here_was.st_ino);  // no fallback to the working folder
    }
  }
  EXPECT_EQ(read_file((roots / "HSM.cfg").string()), "HSMType=1\nHSMSn=ROOTS\n");
  EXPECT_EQ(status_of((roots / "HSM.cfg").string()).st_ino, roots_was.st_ino);
  EXPECT_EQ(dir_entries(roots.string()), std::set<std::string>{"HSM.cfg"});
}

}  // namespace
}  // namespace zt
