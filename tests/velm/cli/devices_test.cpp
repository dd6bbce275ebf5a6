// A file the HSM reads, made a link to a device: root's commands and
// start-ups, and the owner's (uid 65534, whose folder it is), refuse it,
// named, without ever opening the device. Opening one can act on it (a
// watchdog arms, a tape rewinds, a serial line's modem lines change), so
// what stands behind a file is looked at first; a watch on the device (a
// node of the test's own, 1:3 as /dev/null) sees every open of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module_child.h"
#include "support/as_other_user.h"
#include "support/device_node.h"
#include "support/guarded_child.h"
#include "velm_fixture.h"

namespace zt {
namespace {

namespace fs = std::filesystem;

// The files the HSM reads (the token's are Tkn01's).
const char* const kReadFiles[] = {"HSM.cfg",           "VRK_Filepath.cfg",   "sw_hsm_list.txt",
                                  "SwHsm/HsmAdmin.cfg", "SwHsm/TknUser.list", "SwHsm/Tkn01/TknUser.cfg"};

int tool_in_child(int fd, const std::vector<std::string>& args, bool as_owner) {
  if (as_owner && !drop_to_other_user()) return kCannotBecomeOtherUser;
  if (dup2(fd, STDERR_FILENO) < 0) return 125;
  const int out = open("/dev/null", O_WRONLY);
  if (out >= 0) dup2(out, STDOUT_FILENO);
  exec_tool(args);
}

struct Call {
  const char* name;
  std::function<int(int fd, bool as_owner)> run;
};

const Call kCalls[] = {
    {"list hsm", [](int fd, bool o) { return tool_in_child(fd, {"list", "hsm"}, o); }},
    {"list token", [](int fd, bool o) { return tool_in_child(fd, {"list", "token"}, o); }},
    {"C_Initialize",
     [](int fd, bool o) {
       if (o && !drop_to_other_user()) return kCannotBecomeOtherUser;
       return with_module(fd, start_and_list);
     }},
    {"C_Login",
     [](int fd, bool o) {
       if (o && !drop_to_other_user()) return kCannotBecomeOtherUser;
       return with_module(fd, [](CK_FUNCTION_LIST* p11) { return log_in_everywhere(p11, {kUserPin}); });
     }},
};

class Devices : public VelmTool {
 protected:
  void SetUp() override {
    VelmTool::SetUp();
    scratch_ = std::make_unique<ScratchFolder>("dev");
    dev_ = scratch_->path();
  }
  void TearDown() override {
    node_.reset();
    scratch_.reset();
    VelmTool::TearDown();
  }
  std::unique_ptr<ScratchFolder> scratch_;
  fs::path dev_;
  std::unique_ptr<DeviceNode> node_;
};

TEST_F(Devices, AFileLinkedToADeviceIsRefusedUnopened) {
  if (geteuid() != 0) GTEST_SKIP() << "only root makes a device";
  node_ = std::make_unique<DeviceNode>((dev_ / "null").string());
  if (!node_->works()) GTEST_SKIP() << "no device of the test's own can be made and opened here";
  ASSERT_EQ(create_token(), "Tkn01");
  ASSERT_EQ(run_tool({"list", "token"}).status, 0);  // HSM.cfg and every companion there
  ASSERT_TRUE(give_tree_to_other_user());

  for (const char* file : kReadFiles) {
    SCOPED_TRACE(file);
    const std::string path = std::string("./") + file;
    ASSERT_TRUE(fs::exists(path));
    fs::rename(path, path + ".kept");
    fs::create_symlink(node_->path(), path);
    ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    for (const bool as_owner : {false, true}) {
      SCOPED_TRACE(as_owner ? "the owner running" : "root running");
      std::string said;
      for (const Call& call : kCalls) {
        SCOPED_TRACE(call.name);
        const GuardedRun r = run_guarded([&](int fd) { return call.run(fd, as_owner); });
        ASSERT_FALSE(r.hung) << r.text;
        if (r.status == kCannotBecomeOtherUser) GTEST_SKIP() << "cannot drop to user " << kOtherUser << " here";
        ASSERT_NE(r.status, 125) << "the module does not load";
        EXPECT_EQ(node_->opens(), 0) << "the device was opened:\n" << r.text;
        said += r.text;
      }
      EXPECT_NE(said.find(path + " is a symbolic link to a character device, not to a regular file"),
                std::string::npos)
          << said;
    }
    fs::remove(path);
    fs::rename(path + ".kept", path);
  }
}

}  // namespace
}  // namespace zt
